// The hosts whose addresses the hostile side spoofs: UDP sockets on
// loopback addresses of the namespace (127.0.0.2 and up) that stand for
// them, and the tally of everything the supernode sends them, by message
// type. Whatever arrives there is what a datagram from an unproven source
// made the supernode send to someone else: the amplification.
#pragma once

#include <poll.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "federation_support.h"

// Key pairs that headers toward a victim may be encrypted with (the
// federation's, an encrypted community's), so that their type can be read:
// the static pair of `name` ("*fed" for a federation), keyed as the
// supernode keys it.
federation_keys static_pair_of(const std::string& name);

// The message type of a datagram: its header's type when the header is
// plain or decrypts under one of `keys`, VICTIM_UNREADABLE otherwise.
constexpr std::size_t VICTIM_UNREADABLE = 32;
std::size_t victim_message_type(const uint8_t* d, std::size_t len, const std::vector<federation_keys>& keys);

// Counts by message type (0..31, and VICTIM_UNREADABLE); safe to add to
// from one thread while others read.
struct victim_tally {
    std::array<std::atomic<uint64_t>, VICTIM_UNREADABLE + 1> datagrams{};
    std::array<std::atomic<uint64_t>, VICTIM_UNREADABLE + 1> bytes{};
    std::atomic<uint64_t> kernel_drops{0};  // datagrams the victims' buffers had no room for
    std::atomic<uint64_t> largest{0};       // the longest datagram counted

    void count(std::size_t type, std::size_t len);
    uint64_t total_datagrams() const;
    uint64_t total_bytes() const;
};

// A plain copy of a tally, for differences between two moments.
struct victim_counts {
    std::array<uint64_t, VICTIM_UNREADABLE + 1> datagrams{};
    std::array<uint64_t, VICTIM_UNREADABLE + 1> bytes{};
    uint64_t kernel_drops = 0;
    uint64_t largest = 0;  // not a difference: the larger of the two
    uint64_t total_datagrams() const;
    uint64_t total_bytes() const;
};
victim_counts snapshot(const victim_tally& t);
victim_counts operator-(const victim_counts& a, const victim_counts& b);
// "TYPE:datagrams/bytes,..." for every type that received something, the
// types by their protocol names.
std::string victim_types_text(const victim_counts& c);
const char* message_type_name(std::size_t type);

// The spoofed hosts' sockets, each bound to an address of 127.0.0.0/8 on an
// ephemeral port, with a large receive buffer and the kernel's drop count
// turned on. Not copyable (it owns the sockets).
struct victim_set {
    std::vector<int> fds;
    std::vector<uint16_t> ports;
    std::vector<uint32_t> drops_seen;  // the kernel's count per socket at the last look
    std::vector<pollfd> polled;

    victim_set() = default;
    victim_set(const victim_set&) = delete;
    victim_set& operator=(const victim_set&) = delete;
    ~victim_set();

    // A new socket on `address` (host order); its index, or -1 when it
    // cannot be bound.
    int add(uint32_t address);
    // Waits up to `timeout_ms` for a datagram at any socket, then reads what
    // is waiting at the sockets that have one (a bounded number each),
    // counting it and the kernel's new drops; returns how many were read.
    std::size_t drain(const std::vector<federation_keys>& keys, victim_tally& tally, int timeout_ms = 0);

private:
    std::size_t read_socket(std::size_t i, const std::vector<federation_keys>& keys, victim_tally& tally);
};
