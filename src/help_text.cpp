// The help texts: the short help, the quick reference and the long help,
// each after the banner.
#include "qev/help_text.h"

#include <cstdlib>

#include "qev/option_codes.h"
#include "qev/sn_context.h"

#if defined(_WIN32)
// The first platform macro that matches picks the name, and each branch must yield a string
// literal because write_help passes it to a %s.
#define QEV_PLATFORM_NAME "Windows"
#elif defined(__APPLE__)
#define QEV_PLATFORM_NAME "macOS"
#elif defined(__linux__)
#define QEV_PLATFORM_NAME "Linux"
#elif defined(__FreeBSD__)
#define QEV_PLATFORM_NAME "FreeBSD"
#else
// The fallback keeps the macro defined on every other system, so the banner still compiles there.
#define QEV_PLATFORM_NAME "Unix"
#endif

namespace {

// Shown in the long help in place of the built-in management password,
// which must never be printed.
constexpr const char* MGMT_PASSWORD_HINT = "(set at build time)";

// Written with fputs, not as a format, so a percent sign in this text would print as it stands and
// must not be doubled.
const char* const SHORT_HELP_TEXT =
    "   basic usage:  supernode <config file> (see supernode.conf)\n"
    "\n"
    "            or   supernode [optional parameters, at least one] \n"
    "                      \n"
    " technically, all parameters are optional, but the supernode executable\n"
    " requires at least one parameter to run, .e.g. -v or -f, as otherwise this\n"
    " short help text is displayed\n"
    "\n"
    "  -h    shows a quick reference including all available options\n"
    " --help gives a detailed parameter description\n"
    "   man  files for qev, edge, and superndode contain in-depth information\n"
    "\n";

// Fixed text that takes nothing from LIMIT_OPTIONS or the default constants, so a change to an
// option has to be made here by hand as well as in write_long_help.
const char* const QUICK_HELP_TEXT =
    " general usage:  supernode <config file> (see supernode.conf)\n"
    "\n"
    "            or   supernode [-p [<local bind ip address>:]<local port>] \n"
    "                           [-F <federation name>] \n"
    " options for under-        [-l <supernode host:port>] \n"
    " lying connection          [-m <mac address>] [-M] [-V <version text>] \n"
    "\n"
    " overlay network           [-c <community list file>] \n"
    " configuration             [-a <net ip>-<net ip>/<cidr suffix>] \n"
    "\n"
    " local options             [-t <management port>] \n"
    "                           [--management-password <pw>] [-v] \n"
    "\n"
    " meaning of the            [-M]  disable MAC and IP address spoofing protection\n"
    " flag options              [-v]  make more verbose, repeat as required\n"
    "                           \n"
    " technically, all parameters are optional, but the supernode executable\n"
    " requires at least one parameter to run, .e.g. -v or -f, as otherwise a\n"
    " short help text is displayed\n"
    "\n"
    "  -h    shows this quick reference including all available options\n"
    " --help gives a detailed parameter description\n"
    "   man  files for qev, edge, and superndode contain in-depth information\n"
    "\n";

// The lines of the settings of SETTING_OPTIONS, in table order; a bound's
// with its default.
void write_setting_help(FILE* out) {
    const sn_limits limits;
    const broadcast_bounds broadcast;
    const sn_threads threads;
    const sn_sockets sockets;
    for (const setting_option& o : SETTING_OPTIONS) {
        std::fprintf(out, " --%s%s | %s", o.name, o.argument, o.help);
        if (o.limit) std::fprintf(out, ", defaults to %zu", limits.*o.limit);
        if (o.broadcast) std::fprintf(out, ", defaults to %u", static_cast<unsigned>(broadcast.*o.broadcast));
        if (o.threads) std::fprintf(out, ", defaults to %zu", threads.*o.threads);
        if (o.sockets) std::fprintf(out, ", defaults to %zu", sockets.*o.sockets);
        std::fputs("\n", out);
    }
}

void write_long_help(FILE* out) {
    std::fputs(" general usage:  supernode <config file> (see supernode.conf)\n"
               "\n"
               "            or   supernode [optional parameters, at least one]\n"
               "\n", out);
    std::fputs(" OPTIONS FOR THE UNDERLYING NETWORK CONNECTION\n", out);
    std::fputs(" ---------------------------------------------\n"
               "\n", out);
    std::fprintf(out,
                 " -p [<ip>:]<port>  | fixed local UDP port (defaults to %u) and optionally\n"
                 "                   | bind to specified local IP address only ('any' by default)\n",
                 static_cast<unsigned>(DEFAULT_MAIN_PORT));
    std::fprintf(out,
                 " -F <fed name>     | name of the supernode's federation, defaults to\n"
                 "                   | '%s'\n",
                 DEFAULT_FEDERATION_NAME);
    std::fputs(" -l <host:port>    | ip address or name, and port of known supernode\n", out);
    std::fputs(" -m <mac>          | fixed MAC address for the supernode, e.g.\n"
               "                   | '-m 10:20:30:40:50:60', random otherwise\n", out);
    std::fputs(" -M                | disable MAC and IP address spoofing protection for all\n"
               "                   | non-username-password-authenticating communities\n", out);
    std::fputs(" -V <version text> | sends a custom supernode version string of max 19 letters \n"
               "                   | length to edges, visible in their management port output\n", out);
    std::fputs("\n", out);
    std::fputs(" TAP DEVICE AND OVERLAY NETWORK CONFIGURATION\n", out);
    std::fputs(" --------------------------------------------\n"
               "\n", out);
    std::fputs(" -c <path>         | file containing the allowed communities\n", out);
    std::fputs(" -a <net-net/n>    | subnet range for auto ip address service, e.g.\n"
               "                   | '-a 192.168.0.0-192.168.255.0/24', defaults\n"
               "                   | to '10.128.255.0-10.255.255.0/24'\n", out);
    std::fputs("\n", out);
    std::fputs(" LOCAL OPTIONS\n", out);
    std::fputs(" -------------\n"
               "\n", out);
    std::fprintf(out,
                 " -t <port>         | management UDP port, for multiple supernodes on a machine,\n"
                 "                   | defaults to %u\n",
                 static_cast<unsigned>(DEFAULT_MGMT_PORT));
    std::fprintf(out,
                 " --management_...  | management port password, defaults to '%s'\n"
                 " ...password <pw>  | \n",
                 MGMT_PASSWORD_HINT);
    std::fputs(" -v                | make more verbose, repeat as required\n", out);
    write_setting_help(out);
    // Not a row of the table: the word is looked for before the options are
    // read, so that it never takes part in getopt's abbreviations.
    std::fputs(" --version | prints the version and the package's version, and ends\n", out);
    std::fputs("\n"
               " technically, all parameters are optional, but the supernode executable\n"
               " requires at least one parameter to run, .e.g. -v or -f, as otherwise a\n"
               " short help text is displayed\n"
               "\n"
               "  -h    shows a quick reference including all available options\n"
               " --help gives this detailed parameter description\n"
               "   man  files for qev, edge, and superndode contain in-depth information\n"
               "\n", out);
}

}  // namespace

void write_help(FILE* out, int code) {
    // The range test relies on the help codes being numbered in a row from short to long. Any
    // other code returns before the banner, so nothing is written.
    if (code < OPTION_SHORT_HELP || code > OPTION_LONG_HELP_TEXT) return;
    std::fputs("\n", out);
    // The date and time are literals joined at compile time, and they tell when this source file
    // was last compiled, not when the program was linked.
    std::fprintf(out, "Welcome to qev v.%s for %s\nBuilt on %s\n\n", QEV_VERSION_TEXT,
                 QEV_PLATFORM_NAME, __DATE__ " " __TIME__);
    switch (code) {
        case OPTION_SHORT_HELP:
            std::fputs(SHORT_HELP_TEXT, out);
            break;
        case OPTION_QUICK_HELP:
            std::fputs(QUICK_HELP_TEXT, out);
            break;
        // After the range test this takes the long help code, and would also take any new code
        // numbered between the short and long ones.
        default:
            write_long_help(out);
            break;
    }
}

// Returns normally for a code that is not a help code, so a caller may pass any option code and
// carry on; for a help code it does not return.
void print_help_and_exit(int code, int status) {
    // Repeats the test of write_help because that function returns silently on other codes, and
    // without it here the process would end with nothing printed.
    if (code < OPTION_SHORT_HELP || code > OPTION_LONG_HELP_TEXT) return;
    write_help(stdout, code);
    // std::exit flushes stdout and runs the exit handlers, but does not destroy the local objects
    // of the calling functions.
    std::exit(status);
}
