// The codes of the supernode's options and of the option reader's
// results, and the table of the settings that bound the tables: shared by
// the option reader and the help texts.
#pragma once

#include <cstddef>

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
constexpr int OPTION_LISTEN6 = 263;
constexpr int OPTION_MAX_REMOTE_EDGES = 268;
constexpr int OPTION_MAX_BROADCAST_COPIES_PER_ADDRESS = 264;
constexpr int OPTION_MAX_BROADCAST_BYTES_PER_ADDRESS = 265;
constexpr int OPTION_MAX_BROADCAST_COPIES_PER_COMMUNITY = 266;
constexpr int OPTION_MAX_ACK_SUPERNODES = 269;

// Results of set_option.
constexpr int OPTION_ACCEPTED = 0;
constexpr int OPTION_SHORT_HELP = 1;  // a rejected -l
constexpr int OPTION_QUICK_HELP = 2;  // -h, a rejected -a, an unknown code
constexpr int OPTION_LONG_HELP_TEXT = 3;  // --help

// The settings that bound the tables, one line each, with their defaults.
struct limit_option {
    int code;
    const char* name;
    const char* what;
    std::size_t sn_limits::*field;
};

constexpr limit_option LIMIT_OPTIONS[] = {
    {OPTION_MAX_COMMUNITIES, "max-communities", "communities created on demand", &sn_limits::max_communities},
    {OPTION_MAX_EDGES, "max-edges", "edges of all communities", &sn_limits::max_edges},
    {OPTION_MAX_COMMUNITY_EDGES, "max-community-edges", "edges of one community",
     &sn_limits::max_community_edges},
    {OPTION_MAX_SUPERNODES, "max-supernodes", "federated supernodes", &sn_limits::max_supernodes},
    {OPTION_MAX_REMOTE_EDGES, "max-remote-edges", "associations of edges behind other supernodes",
     &sn_limits::max_remote_edges},
};

// The bounds on broadcast copies, one line each, with their defaults; 0 is
// no bound.
struct broadcast_option {
    int code;
    const char* name;
    const char* what;
    uint32_t broadcast_bounds::*field;
};

constexpr broadcast_option BROADCAST_OPTIONS[] = {
    {OPTION_MAX_BROADCAST_COPIES_PER_ADDRESS, "max-broadcast-copies-per-address",
     "copies of a broadcast toward one address", &broadcast_bounds::copies_per_address},
    {OPTION_MAX_BROADCAST_BYTES_PER_ADDRESS, "max-broadcast-bytes-per-address",
     "bytes of broadcasts toward one address a second", &broadcast_bounds::bytes_per_address},
    {OPTION_MAX_BROADCAST_COPIES_PER_COMMUNITY, "max-broadcast-copies-per-community",
     "broadcast copies of one community a second", &broadcast_bounds::copies_per_community},
};
