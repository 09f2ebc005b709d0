// Why a datagram of the main port was dropped. Each reason has its own
// counter, so that an operator can tell a misconfigured edge (unknown
// community, rejected stamps) from an attack (no matching keys, unknown
// supernode, caps reached, junk shed).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

enum class drop_reason : uint8_t {
    short_datagram,        // too short for a common header
    plain_header_refused,  // plain header to a community that uses encrypted ones
    no_matching_keys,      // seemingly encrypted, and no community's keys fit
    bad_common_header,     // wrong version
    static_key_refused,    // static key where a community with users needs its dynamic one
    unknown_supernode,     // flagged as from a supernode we are not federated with
    expired_ttl,
    unknown_type,
    unknown_community,
    wrong_community,       // a type not meant for this kind of community
    wrong_sender,          // a type only federated supernodes may send
    rejected_stamp,        // replayed, or out of the clock's frame
    unallowed_community,   // a registration for a community that may not be created
    user_proof_failed,     // a user's registration without the right trailer
    from_self,             // our own registration come back
    too_large,             // too large to relay with the sender's address added
    own_address,           // a supernode record for one of our own addresses
    unusable_address,      // a supernode entry naming no unicast destination we can send to
    cap_reached,           // a table is full
    remote_edge_cap,       // an association beyond --max-remote-edges or its sender's share
    unsolicited_peer_info, // a PEER_INFO that answers no query pending here
    junk_shed,             // unknown senders' share of a busy loop used up
    broadcast_limited,     // a broadcast copy over its address's bounds (one a copy)
    broadcast_shed,        // edges a broadcast did not reach: its community's share used up (one an edge)
    wrong_cookie,          // a REGISTER_SUPER_ACK answering no REGISTER_SUPER of ours
    stale_cookie,          // one answering the REGISTER_SUPER a forced refresh replaced
};

constexpr std::size_t DROP_REASON_COUNT = static_cast<std::size_t>(drop_reason::stale_cookie) + 1;

using drop_counters = std::array<uint64_t, DROP_REASON_COUNT>;

// The reason as the management port names it ("short_datagram", ...).
const char* drop_reason_name(drop_reason reason);
