// The codes of the supernode's options and of the option reader's
// results, and the table of the settings that bound the tables: shared by
// the option reader and the help texts.
#pragma once

#include <cstddef>

#include "qev/sn_context.h"

// Short options as getopt_long sees them.
constexpr const char* OPTION_SHORT_STRING = "p:l:t:a:c:F:vhMV:m:";

// The settings that bound the tables, one row each, made from QEV_LIMITS
// (sn_context.h) in its order: the parser, the long option table and the
// long help all read this table.
struct limit_option {
    const char* name;  // the long option, without its dashes
    std::size_t sn_limits::*field;
    std::size_t least;
    std::size_t most;
    const char* help;  // the long help's description, before ", defaults to <n>"
};

constexpr limit_option LIMIT_OPTIONS[] = {
#define QEV_LIMIT_OPTION(field, option, initial, least, most, help) {option, &sn_limits::field, least, most, help},
    QEV_LIMITS(QEV_LIMIT_OPTION)
#undef QEV_LIMIT_OPTION
};
constexpr std::size_t LIMIT_OPTION_COUNT = sizeof LIMIT_OPTIONS / sizeof LIMIT_OPTIONS[0];

// Codes of the long options that have no short letter; above every
// character code so they never collide with one. The rows of LIMIT_OPTIONS
// take one code each from OPTION_LIMIT_FIRST on, in table order; a long
// option of its own takes the next code after the last one here.
constexpr int OPTION_LONG_HELP = 256;
constexpr int OPTION_MANAGEMENT_PASSWORD = 257;
constexpr int OPTION_LIMIT_FIRST = 258;
constexpr int OPTION_CHECK_CONFIG = OPTION_LIMIT_FIRST + static_cast<int>(LIMIT_OPTION_COUNT);
constexpr int OPTION_LISTEN6 = OPTION_CHECK_CONFIG + 1;

// The row of LIMIT_OPTIONS that an option code names; nullptr for any other code.
constexpr const limit_option* limit_option_of(int code) {
    const int row = code - OPTION_LIMIT_FIRST;
    return row >= 0 && row < static_cast<int>(LIMIT_OPTION_COUNT) ? &LIMIT_OPTIONS[row] : nullptr;
}

// The option code of the bound kept in `field`.
constexpr int limit_option_code(std::size_t sn_limits::*field) {
    for (std::size_t row = 0; row < LIMIT_OPTION_COUNT; ++row)
        if (LIMIT_OPTIONS[row].field == field) return OPTION_LIMIT_FIRST + static_cast<int>(row);
    return -1;
}

// Results of set_option.
constexpr int OPTION_ACCEPTED = 0;
constexpr int OPTION_SHORT_HELP = 1;  // a rejected -l
constexpr int OPTION_QUICK_HELP = 2;  // -h, a rejected -a, an unknown code
constexpr int OPTION_LONG_HELP_TEXT = 3;  // --help
