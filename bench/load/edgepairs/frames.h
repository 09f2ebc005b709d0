// edgepairs: the frames the senders stream and the checks every arrival
// passes. The payload starts with the pair, a sequence number and the send
// time (steady clock, ns), then a fill pattern that depends on the pair and
// the sequence, so that a stale or misplaced payload shows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "edges.h"

constexpr std::size_t PAYLOAD_META = 4 + 8 + 8;
// The largest payload a relayed frame can carry, with the sender's IPv4
// or its (larger) IPv6 socket in its header.
constexpr std::size_t MAX_PAYLOAD = MAX_DATAGRAM - RELAYED_PACKET_HEAD;
constexpr std::size_t MAX_PAYLOAD_IPV6 = MAX_DATAGRAM - RELAYED_PACKET_HEAD_IPV6;

int64_t steady_ns();

// Builds pair's frame number `seq` in buf (encrypted as the community
// wants); its length.
std::size_t build_frame(const edge_set& set, int pair, uint64_t seq, std::size_t payload, uint8_t* buf);

struct arrival {
    enum kind_t { frame, ack, nak, re_register, bad } kind = bad;
    const char* reason = nullptr;  // for bad
    // A frame's
    int sender_pair = -1;
    uint64_t seq = 0;
    int64_t sent_ns = 0;
    // An ACK's or NAK's
    uint32_t cookie = 0;
    mac_address sn_mac{};  // an ACK's: the supernode's MAC
    wire_sock sock{};      // an ACK's: the address the supernode sees the edge at
};

// What a datagram that edge `receiver` got is (-1: a socket of edges that
// only register, where a frame is out of place). A frame passes every check
// but the sequence, which is the caller's; an answer to a registration is
// decoded for the caller to match.
arrival check_arrival(const edge_set& set, int receiver, std::size_t payload, uint8_t* buf, std::size_t len);
