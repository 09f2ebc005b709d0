// Notes from a relay worker to the control thread: a federated supernode
// sent a datagram for one of our edges that the worker delivered (a unicast
// PACKET or REGISTER) or answered (a QUERY_PEER), which makes that
// supernode interested in the edge (forward_news.h).
//
// One ring per worker, written by the worker alone and read by the control
// thread alone, so neither takes a lock; a full ring drops the note
// (counted). The worker notes one (community, edge, supernode) at most once
// every INTEREST_NOTE_AGAIN seconds, remembered in a direct-mapped table of
// its own, so that a stream of frames costs a hash and a compare each and
// leaves a note now and then. Nothing is allocated after the start.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qev/wire_types.h"

constexpr std::size_t INTEREST_NOTE_RING = 1'024;     // notes waiting per worker
constexpr std::size_t INTEREST_NOTE_MEMO = 4'096;     // notes remembered per worker
constexpr int64_t INTEREST_NOTE_AGAIN = 30;           // seconds before the same note goes again
constexpr std::size_t INTEREST_NOTES_PER_PASS = 256;  // notes the control thread takes per pass and worker

struct interest_note {
    std::array<char, 20> community{};
    mac_address edge{};
    mac_address sn{};
};

struct interest_notes {
    alignas(64) std::atomic<uint32_t> head{0};  // the next slot the worker writes
    alignas(64) std::atomic<uint32_t> tail{0};  // the next slot the control thread reads
    alignas(64) interest_note ring[INTEREST_NOTE_RING];
    // The worker's alone.
    struct remembered {
        uint64_t key = 0;
        int64_t at = 0;
    };
    remembered memo[INTEREST_NOTE_MEMO];
    uint64_t dropped = 0;
};

// The worker's side: notes the supernode's interest unless noted lately.
// Whether a note was queued.
bool interest_note_post(interest_notes& n, const std::array<char, 20>& community, const mac_address& edge,
                        const mac_address& sn, int64_t now);

// The control thread's side: takes up to `max` notes, oldest first; how
// many it took.
template <class F>
std::size_t interest_notes_take(interest_notes& n, std::size_t max, F&& take) {
    uint32_t tail = n.tail.load(std::memory_order_relaxed);
    const uint32_t head = n.head.load(std::memory_order_acquire);
    std::size_t taken = 0;
    for (; tail != head && taken < max; ++tail, ++taken) take(n.ring[tail % INTEREST_NOTE_RING]);
    n.tail.store(tail, std::memory_order_release);
    return taken;
}
