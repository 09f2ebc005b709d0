// The hostile side of a soak: generators for every kind of bad datagram,
// and senders that spread them over many source addresses of 127.0.0.0/8
// (and, where the supernode listens on ::1 too, over many ports of ::1),
// holding back whenever a receive queue of the supernode fills so that the
// kernel drops nothing the honest edges send.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "soak.h"
#include "test_edge.h"

enum class hostile_kind : uint8_t {
    random_bytes,     // every length from 0 to 2,100 in turn
    flipped,          // a well-formed message of any type with bytes flipped
    truncated,        // a well-formed message cut at every length in turn
    oversize_counts,  // token sizes and supernode counts past what fits
    wrong_version,
    low_ttl,          // hop count 0 or 1
    replay,           // an honest edge's datagram, resent from elsewhere
    looks_encrypted,  // random bytes whose header fails the plain test
    registration_flood,  // new MACs, new communities, bogus users
    // Through addresses that are not the sender's own (spoofed.h):
    fanout_registration,     // many MACs registered from a victim's socket
    fanout_broadcast,        // broadcasts and multicasts in that community
    spoofed_join,            // REGISTER_SUPERs in the federation from ports of a victim
    forwarded_registration,  // a member's registrations (flags 0x60) for new MACs
    peer_info_flood,         // a member's PEER_INFOs nobody asked for
    log_lines,               // TTL-0 PINGs, unknown types, REGISTERs to a multicast MAC
};
constexpr std::size_t HOSTILE_KIND_COUNT = static_cast<std::size_t>(hostile_kind::log_lines) + 1;
const char* hostile_kind_name(hostile_kind k);
// The kinds of a mix: "all", or "classic" (the kinds before the spoofed ones).
std::vector<hostile_kind> hostile_mix(bool with_spoofed);
// The kinds that the spoofed world makes (spoofed_datagram).
bool is_spoofed_kind(hostile_kind k);

struct spoof_world;

// What one generator needs: its random source, the served communities'
// static keys, the honest datagrams to replay, and counters that step the
// lengths and the flood's new names.
struct hostile_gen {
    std::mt19937_64 rng;
    capture_ring* capture = nullptr;
    edge_keys secret_keys;  // the community with encrypted headers
    edge_keys users_keys;   // the community with users
    std::array<uint64_t, HOSTILE_KIND_COUNT> step{};
    uint64_t flood_id = 0;

    hostile_gen(uint64_t seed, capture_ring* ring);
};

// The next datagram of kind `k`, not a spoofed kind.
std::vector<uint8_t> hostile_datagram(hostile_gen& g, hostile_kind k);

struct hostile_config {
    uint16_t sn_port = 0;
    uint16_t sn_port6 = 0;  // the supernode's port on ::1; 0: IPv4 only
    uint64_t limit = 0;  // datagrams in all threads together
    std::chrono::steady_clock::time_point deadline{};
    unsigned threads = 1;
    unsigned sockets_per_thread = 64;
    uint64_t queue_limit = 0;  // bytes waiting at the supernode before the senders hold back
    capture_ring* capture = nullptr;
    std::vector<hostile_kind> mix;   // the kinds sent, in turn
    spoof_world* world = nullptr;    // needed when the mix has spoofed kinds
};

struct hostile_counts {
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> bytes{0};  // of everything sent
    std::atomic<uint64_t> send_errors{0};
    std::atomic<uint64_t> holds{0};    // times a sender waited for the supernode's queue
    std::atomic<uint64_t> sources{0};  // distinct source addresses used
    std::atomic<uint64_t> sent_v6{0};     // of `sent`, over IPv6
    std::atomic<uint64_t> sources_v6{0};  // of `sources`, ports of ::1
    std::array<std::atomic<uint64_t>, HOSTILE_KIND_COUNT> by_kind{};
};

// One sender thread's work; returns when the limit, the deadline or `stop`
// is reached.
void hostile_run(const hostile_config& cfg, hostile_counts& counts, unsigned thread_index,
                 const std::atomic<bool>& stop);
