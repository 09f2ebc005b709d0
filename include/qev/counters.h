// The counters of the datagram path: what the management port's `packetstats`,
// `traffic` and `drops` show and the metrics export.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "qev/drops.h"

// What a datagram that the relay sent in full was, one counter each. The
// `fwd` and `broadcast` of sn_counters mix them (a broadcast copy, a
// registration passed on and a frame for an unknown edge all count as
// broadcast), so that no sum over them means anything. Frames to edges
// registered here, unicast or a broadcast copy each; an edge's REGISTER to
// its peer here; and what goes to federated supernodes, by why it goes
// there (once per supernode sent to).
enum class relayed : uint8_t {
    frame_unicast,
    frame_broadcast,
    peer_registration,
    to_supernode_registration,  // an edge's REGISTER_SUPER
    to_supernode_query,         // a QUERY_PEER about an edge not known here
    to_supernode_unknown,       // a frame or REGISTER for a destination not known here
    to_supernode_broadcast,     // the federation's copy of a broadcast frame
    to_supernode_remote_edge,   // a frame or REGISTER for an edge behind that supernode
    none,                       // not one of them: counted nowhere
};
constexpr std::size_t RELAYED_COUNT = static_cast<std::size_t>(relayed::none);
using relayed_counters = std::array<uint64_t, RELAYED_COUNT>;

struct sn_counters {
    uint32_t errors = 0;
    uint32_t reg_super = 0;
    uint32_t reg_super_naks = 0;
    uint32_t fwd = 0;
    uint32_t broadcast = 0;
    int64_t last_fwd = 0;
    int64_t last_reg_super = 0;
    drop_counters drops{};
    relayed_counters relayed{};
};
