// What trial decryption knows of senders: which community's keys last
// decrypted each sender's datagrams, so that its next datagram tries that
// community first, and how much of a busy loop senders without such a
// memory may take, so that a flood of undecryptable datagrams cannot crowd
// out edges already known.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "qev/sn_context.h"
#include "qev/wire_types.h"

// One remembered sender. The community is kept by name and looked up again
// on recall, so a slot can never lead to a record that was freed; the
// generation makes every slot stale at once when records are removed.
struct sender_slot {
    wire_sock sock{};
    std::array<char, 20> community{};
    uint64_t generation = 0;
    bool used = false;
};

// Two ways per set, the most recently used first.
constexpr std::size_t SENDER_MEMORY_SETS = 2048;
struct sender_memory {
    std::array<sender_slot, SENDER_MEMORY_SETS * 2> slots{};
};

// The community whose keys last decrypted a datagram of `sock`, if it still
// exists and nothing was removed since; otherwise nullptr.
community_entry* sender_recall(sn_context& ctx, const wire_sock& sock);
// Remembers that `comm`'s keys decrypted a datagram of `sock`.
void sender_remember(sn_context& ctx, const wire_sock& sock, const community_entry& comm);
// Forgets every sender; the memory is allocated again on the next
// remembered one.
void sender_memory_release(sn_context& ctx);

// The loop is behind when datagrams were already waiting after the one in hand.
bool loop_behind(const sn_context& ctx);

// Before a trial walk for a sender without a remembered community while the
// loop is behind: the walk's start on the budget's clock, or -1 when the
// window's share is used up and the datagram is to be shed.
int64_t junk_walk_begin(sn_context& ctx);
// Charges the walk begun at `start` to the window.
void junk_walk_end(sn_context& ctx, int64_t start);
// Counts a shed datagram and says so in the log, at most every 10 seconds.
void junk_note_shed(sn_context& ctx);
