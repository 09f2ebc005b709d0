// What a relay worker hands to the control thread: datagrams that change
// control state (registrations with the supernode, their answers, PEER_INFO,
// the first datagram of a community whose header mode is not fixed yet,
// whatever the worker cannot decide), copied with what the worker's intake
// learned about them, since the worker's receive slot, sender storage and
// view are its own.
//
// One ring per worker, one producer (the worker) and one consumer (the
// control thread); bounded, so that a flood costs a fixed amount of memory
// and a full ring drops the datagram (control_queue_full). The sequence of
// each item lets the worker tell whether a community still has datagrams
// waiting here: while it does, that community's further datagrams from the
// worker follow through the ring, so that no flow is reordered.
//
// The ring is two counters, each written by one side only: `pushed` by the
// producer, `popped` by the consumer, every item's sequence is the value of
// `pushed` after it went in (from 1). The consumer pops an item only once it
// has handled it, relays and table changes included, so a community whose
// last queued item has a sequence above `popped` still has something being
// handled or waiting. Each side keeps the other's counter as it last read
// it, on its own cache line, and reads the shared one again only when that
// copy says full (producer) or empty (consumer), or a community looks to
// be waiting (producer).
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qev/counters.h"
#include "qev/timestamp.h"
#include "qev/wire_types.h"

// Per worker; a power of two. About 2.3 MB of items: under a hostile flood
// of what only the control thread handles, on a loaded machine, 512 dropped
// honest registrations and frames that had to follow them.
constexpr std::size_t CONTROL_QUEUE_ITEMS = 1024;
static_assert((CONTROL_QUEUE_ITEMS & (CONTROL_QUEUE_ITEMS - 1)) == 0);

// Slots of the order rule's table: community keys hash into it, and a slot
// holds the sequence of the last item queued for any key in it. Two
// communities in one slot wait for each other: more datagrams follow the
// queue than need to, none is reordered.
constexpr std::size_t CONTROL_ORDER_SLOTS = 64;
static_assert((CONTROL_ORDER_SLOTS & (CONTROL_ORDER_SLOTS - 1)) == 0);

struct control_item {
    int64_t now = 0;
    int socket = -1;  // the worker's socket it arrived on; replies leave through it
    socklen_t sender_len = 0;
    sockaddr_storage sender{};
    // The community's key for the order rule (the worker's view record of
    // it); nullptr: none. Only compared, never read through: the record may
    // be gone by the time the control thread sees the item.
    const void* order_key = nullptr;
    // What the worker's intake learned. Plain headers are taken in again
    // from the start; an encrypted one is in plain form already and resumes
    // with the community found by name.
    bool encrypted = false;
    std::array<char, 20> community{};
    int key_used = 0;  // key_used_kind
    time_stamp stamp = 0;
    std::array<uint8_t, 16> trailer_check{};
    uint64_t checked_digest = 0;
    uint32_t checked_len = 0;
    uint32_t len = 0;
    uint8_t data[MAX_DATAGRAM];
};

struct control_queue {
    // The producer's line: its count and its copy of the consumer's, and the
    // order rule's table, which only the producer reads and writes.
    alignas(64) std::atomic<uint64_t> pushed{0};
    mutable uint64_t popped_seen = 0;
    std::array<uint64_t, CONTROL_ORDER_SLOTS> last_queued{};
    // The consumer's line.
    alignas(64) std::atomic<uint64_t> popped{0};
    uint64_t pushed_seen = 0;
    alignas(64) std::array<control_item, CONTROL_QUEUE_ITEMS> items;
};

// The order rule's slot of a community key.
inline std::size_t control_queue_order_slot(const void* key) {
    // Records are at least 8-byte aligned; a multiplicative hash spreads the
    // rest over the table.
    const auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) >> 3;
    return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ULL) >> 58) & (CONTROL_ORDER_SLOTS - 1);
}

// ---- the producer (the worker) ----

// Room kept for datagrams that follow their community's queued ones (the
// order rule): a flood of what only the control thread handles fills at
// most the rest, so that the frames of its community, which must follow
// it, are not all dropped behind it.
constexpr std::size_t CONTROL_QUEUE_FOLLOW_ROOM = CONTROL_QUEUE_ITEMS / 4;
enum class control_room : uint8_t {
    whole,  // a datagram that follows its community's queued ones
    fresh,  // one the control thread is to handle: all but the room kept
};

// The free item that the next commit hands over, to be filled in place; nullptr
// when the ring has no room of that kind left (the datagram is dropped then:
// control_queue_full).
control_item* control_queue_reserve(control_queue& q, control_room room = control_room::whole);
// Hands over the item reserve gave, under the order rule's key of its
// community (nullptr: none).
void control_queue_commit(control_queue& q, const void* order_key);
// Copies `item` (its first item.len data bytes) into the ring and hands it
// over under item.order_key; false when the ring is full: the caller drops
// the datagram and counts it under control_queue_full.
bool control_queue_push(control_queue& q, const control_item& item);
// control_queue_push, and a full ring's drop counted in `counters`.
bool control_queue_hand_over(control_queue& q, const control_item& item, sn_counters& counters);
// Whether the community of `community_key` has an item queued by this
// producer that the control thread has not finished: its further datagrams
// must then follow through the ring. Producer only.
bool control_queue_community_waiting(const control_queue& q, const void* community_key);
// Items handed over so far (the producer compares it across a batch to know
// whether to wake the control thread).
inline uint64_t control_queue_pushed(const control_queue& q) { return q.pushed.load(std::memory_order_relaxed); }

// ---- the consumer (the control thread) ----

// The i-th oldest item not yet popped (0: the oldest), or nullptr.
const control_item* control_queue_at(control_queue& q, std::size_t i);
inline const control_item* control_queue_front(control_queue& q) { return control_queue_at(q, 0); }
// Done with the `n` oldest items: their sequences count as consumed from
// now on, and their room is the producer's again.
void control_queue_pop(control_queue& q, std::size_t n = 1);

// ---- the wake-up ----

// The control thread's eventfd (non-blocking), or -1 (errno set).
int control_wake_open();
// After a batch that queued something: wakes the control thread's wait.
void control_wake(int fd);
// Takes the wake-ups so far, so that the next wait blocks again.
void control_wake_clear(int fd);
