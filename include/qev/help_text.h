// The help texts of the supernode.
#pragma once

#include <cstdio>

// Writes the help text of a result code: 1 short help, 2 quick reference,
// 3 long help, each after the banner; nothing for other codes.
void write_help(FILE* out, int code);

// Returns for 0; for 1 to 3 prints the help text to standard output and ends
// the program with the given exit status.
void print_help_and_exit(int code, int status);
