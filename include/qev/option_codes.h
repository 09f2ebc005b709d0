// The codes of the supernode's options and of the option reader's
// results, and the table of the settings that have a long option only:
// shared by the option reader and the help texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qev/sn_context.h"
#include "qev/socket_group.h"
#include "qev/wire.h"

// Short options as getopt_long sees them.
constexpr const char* OPTION_SHORT_STRING = "p:l:t:a:c:F:vhMV:m:";

// The settings with a long option only (each also a configuration-file
// line) that follow the specified ones, one row each, in the order of their
// lines in the long help: the long option table, the parser and the long
// help all read this table. A row with a field is a bound: a whole number
// from `least` to `most`, anything else keeps the setting and shows the
// quick reference; its default is its field's initialiser (sn_context.h).
// A row without a field is a case of set_option of its own.
struct setting_option {
    const char* name;      // the long option, without its dashes
    const char* argument;  // what the long help shows after the name; "": the option takes none
    const char* help;      // the long help's description; a bound's ends before ", defaults to <n>"
    std::size_t sn_limits::*limit = nullptr;          // a table bound (ctx.limits), or
    uint32_t broadcast_bounds::*broadcast = nullptr;  // a bound on broadcast copies (ctx.broadcast)
    std::size_t least = 0;
    std::size_t most = 0;
    std::size_t sn_threads::*threads = nullptr;  // or a count of threads (ctx.threads)
    std::size_t sn_sockets::*sockets = nullptr;  // or a setting of the main sockets (ctx.sockets)
};

constexpr setting_option SETTING_OPTIONS[] = {
    {"max-communities", " <n>", "most communities created on demand held", &sn_limits::max_communities, nullptr,
     1, SIZE_MAX},
    {"max-edges", " <n>", "most edges of all communities held", &sn_limits::max_edges, nullptr, 1, SIZE_MAX},
    {"max-community-edges", " <n>", "most edges of one community held", &sn_limits::max_community_edges, nullptr,
     1, SIZE_MAX},
    {"max-supernodes", " <n>", "most federated supernodes held", &sn_limits::max_supernodes, nullptr, 1,
     SIZE_MAX},
    {"max-remote-edges", " <n>", "most associations of edges behind other supernodes held",
     &sn_limits::max_remote_edges, nullptr, 1, SIZE_MAX},
    {"check-config", "", "reads the options and the community list, reports, and ends"},
    {"listen6", " [<ip6>]:<port>", "also listen on IPv6, the port defaulting to -p's"},
    {"max-broadcast-copies-per-address", " <n>", "most copies of a broadcast toward one address, 0 for no bound",
     nullptr, &broadcast_bounds::copies_per_address, 0, UINT32_MAX},
    {"max-broadcast-bytes-per-address", " <n>",
     "most bytes of broadcasts toward one address a second, 0 for no bound", nullptr,
     &broadcast_bounds::bytes_per_address, 0, UINT32_MAX},
    {"max-broadcast-copies-per-community", " <n>",
     "most broadcast copies of one community a second, 0 for no bound", nullptr,
     &broadcast_bounds::copies_per_community, 0, UINT32_MAX},
    // An ACK has room for no more.
    {"max-ack-supernodes", " <n>", "most supernodes one ACK lists (1 to 44)", &sn_limits::max_ack_supernodes,
     nullptr, 1, SN_LIST_MAX_ENTRIES},
    // A count that also takes a word: "auto" is a case of set_option.
    {"workers", " <n>", "threads that relay, 1 to 64, or auto: one per CPU the process may run on, at most 16",
     nullptr, nullptr, 1, SOCKET_GROUP_MAX, &sn_threads::workers},
    // SO_RCVBUF takes an int.
    {"rcvbuf", " <bytes>", "receive buffer asked for each main socket, 0 for the system's default", nullptr,
     nullptr, 0, INT32_MAX, nullptr, &sn_sockets::rcvbuf},
    {"snapshot-file", " <path>", "keeps the state across an orderly restart in this file, read and removed at start"},
    {"federation-forward", " news|all",
     "registrations passed on to the federation: news (new edges to all, refreshes to the supernodes using them; "
     "the default) or all"},
    {"xdp", " <if>[,...]", "relays plain-header frames between known edges in the kernel on these interfaces"},
    // A new setting: one row above this line.
};
constexpr std::size_t SETTING_OPTION_COUNT = sizeof SETTING_OPTIONS / sizeof SETTING_OPTIONS[0];
static_assert(SOCKET_GROUP_MAX == 64 && WORKERS_AUTO_MAX == 16, "the help of --workers names both");

// Codes of the long options that have no short letter; above every
// character code so they never collide with one. The rows of
// SETTING_OPTIONS take one code each from OPTION_SETTING_FIRST on, in table
// order.
constexpr int OPTION_LONG_HELP = 256;
constexpr int OPTION_MANAGEMENT_PASSWORD = 257;
constexpr int OPTION_SETTING_FIRST = 258;

// The option code of the row named `name`; -1 when there is none.
constexpr int setting_code(std::string_view name) {
    for (std::size_t row = 0; row < SETTING_OPTION_COUNT; ++row)
        if (SETTING_OPTIONS[row].name == name) return OPTION_SETTING_FIRST + static_cast<int>(row);
    return -1;
}

// The row that an option code names; nullptr for any other code.
constexpr const setting_option* setting_of(int code) {
    const int row = code - OPTION_SETTING_FIRST;
    return row >= 0 && row < static_cast<int>(SETTING_OPTION_COUNT) ? &SETTING_OPTIONS[row] : nullptr;
}

// The rows that set_option handles on their own.
constexpr int OPTION_CHECK_CONFIG = setting_code("check-config");
constexpr int OPTION_LISTEN6 = setting_code("listen6");
constexpr int OPTION_WORKERS = setting_code("workers");
constexpr int OPTION_SNAPSHOT_FILE = setting_code("snapshot-file");
constexpr int OPTION_FEDERATION_FORWARD = setting_code("federation-forward");
constexpr int OPTION_XDP = setting_code("xdp");
static_assert(OPTION_CHECK_CONFIG > 0 && OPTION_LISTEN6 > 0 && OPTION_WORKERS > 0 && OPTION_SNAPSHOT_FILE > 0 &&
                  OPTION_FEDERATION_FORWARD > 0 && OPTION_XDP > 0,
              "rows of SETTING_OPTIONS");

// Results of set_option.
constexpr int OPTION_ACCEPTED = 0;
constexpr int OPTION_SHORT_HELP = 1;  // a rejected -l
constexpr int OPTION_QUICK_HELP = 2;  // -h, a rejected -a, an unknown code
constexpr int OPTION_LONG_HELP_TEXT = 3;  // --help
