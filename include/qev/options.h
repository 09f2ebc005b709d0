// Options of the supernode: the command line, the configuration file and the
// help texts.
#pragma once

#include <getopt.h>

#include <cstdio>

#include "qev/help_text.h"
#include "qev/option_codes.h"
#include "qev/sn_context.h"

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

// Logs an error for each placeholder secret of the packaged configuration
// (federation name, management password) still in force, and returns how
// many there are: a start refuses them, a configuration check fails on them.
// The lines never show a secret.
unsigned refuse_placeholder_secrets(const sn_context& ctx);

// Called after -F has given the federation its new name.
void federation_renamed(sn_context& ctx);
