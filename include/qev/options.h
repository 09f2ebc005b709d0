// Options of the supernode: the command line, the configuration file and the
// help texts.
#pragma once

#include <getopt.h>

#include <cstdio>

#include "qev/sn_context.h"

// Short options as getopt_long sees them.
constexpr const char* OPTION_SHORT_STRING = "p:l:t:a:c:F:vhMV:m:";

// Codes of the long options that have no short letter; above every
// character code so they never collide with one.
constexpr int OPTION_LONG_HELP = 256;
constexpr int OPTION_MANAGEMENT_PASSWORD = 257;
constexpr int OPTION_MAX_COMMUNITIES = 258;
constexpr int OPTION_MAX_EDGES = 259;
constexpr int OPTION_MAX_COMMUNITY_EDGES = 260;
constexpr int OPTION_MAX_SUPERNODES = 261;
constexpr int OPTION_CHECK_CONFIG = 262;

// Results of set_option.
constexpr int OPTION_ACCEPTED = 0;
constexpr int OPTION_SHORT_HELP = 1;  // a rejected -l
constexpr int OPTION_QUICK_HELP = 2;  // -h, a rejected -a, an unknown code
constexpr int OPTION_LONG_HELP_TEXT = 3;  // --help

// One line of a configuration file as the reader takes it apart, in place:
// trimmed of blanks and quotes, the option up to the first blank or '=',
// the value (nullptr when there is none) up to the next blank. false for a
// line the reader skips (shorter than two characters, or a comment).
bool split_config_line(char* line, char*& option_token, char*& value_token);

// The long options as getopt_long gets them, ended by an all-zero entry.
const struct option* supernode_long_options();

// Applies one option code (as getopt_long returns it) with its argument
// (nullptr when it has none); returns 0 to 3 as above.
int set_option(sn_context& ctx, int optkey, const char* value);

// Reads the options of the command line until the first option that
// getopt_long rejects or the end; a result other than 0 of any option ends
// the program with its help text. Returns 0.
int load_options_from_cmdline(sn_context& ctx, int argc, char** argv);

// Reads options from a configuration file, one per line, written as on the
// command line. Returns -1 when the file cannot be opened, else 0.
int load_options_from_file(sn_context& ctx, const char* path);

// Chooses between configuration file and command line at start-up; ends the
// program with the short help when no usable file was given. Returns 0.
int read_startup_options(sn_context& ctx, int argc, char** argv);

// The warnings about test-only settings that start-up logs after the options.
void log_startup_warnings(const sn_context& ctx);

// Writes the help text of a result code: 1 short help, 2 quick reference,
// 3 long help, each after the banner; nothing for other codes.
void write_help(FILE* out, int code);

// Returns for 0; for 1 to 3 prints the help text to standard output and ends
// the program with the given exit status.
void print_help_and_exit(int code, int status);

// Called after -F has given the federation its new name.
void federation_renamed(sn_context& ctx);
