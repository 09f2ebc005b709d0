// What trial decryption knows of senders: which community's keys last
// decrypted each sender's datagrams, so that its next datagram tries that
// community first, and how much of a busy loop senders without such a
// memory may take, so that a flood of undecryptable datagrams cannot crowd
// out edges already known.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "qev/counters.h"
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

// A federated supernode passes on the registrations and frames of many
// communities, all from the one socket, so one remembered community would
// rarely be the one of its next datagram: each gets the few communities it
// was last found in, the most recent first. Only senders at the address of
// a supernode in use are remembered here, so edges never evict them.
constexpr std::size_t SUPERNODE_COMMUNITIES = 4;
struct supernode_slot {
    wire_sock sock{};
    uint8_t count = 0;  // communities held, 0: free
    uint64_t generation = 0;
    std::array<std::array<char, 20>, SUPERNODE_COMMUNITIES> communities{};
};
// The communities of one supernode as recalled, the most recent first.
struct supernode_recall {
    std::size_t count = 0;
    std::array<std::array<char, 20>, SUPERNODE_COMMUNITIES> communities{};
};

// Two ways per set, the most recently used first. Supernodes eight ways
// per set, the most recently used first: with the 1040 records that
// --max-supernodes' default and the dormant ones allow, about 5 of the 256
// sets would hold more than 8, and their least recent supernode forgets.
constexpr std::size_t SENDER_MEMORY_SETS = 2048;
constexpr std::size_t SUPERNODE_MEMORY_SETS = 256;
constexpr std::size_t SUPERNODE_MEMORY_WAYS = 8;
struct sender_memory {
    std::array<sender_slot, SENDER_MEMORY_SETS * 2> slots{};
    std::array<supernode_slot, SUPERNODE_MEMORY_SETS * SUPERNODE_MEMORY_WAYS> supernodes{};
};

// Time that senders without a remembered community may spend on trial
// decryption while the loop is behind: at most `share_ns` of every
// `window_ns`. The clock is injectable for tests.
struct junk_budget {
    int64_t (*clock_ns)() = nullptr;  // nullptr: the monotonic clock
    int64_t window_ns = 100'000'000;
    int64_t share_ns = 10'000'000;
    int64_t window_start = 0;
    int64_t used_ns = 0;
    uint64_t shed_since_log = 0;
    int64_t last_log_ns = INT64_MIN;
};

// The name of the community whose keys last decrypted a datagram of
// `sock`, if remembered at this generation; otherwise nullptr. A hit moves
// to the front of its set.
const std::array<char, 20>* sender_memory_recall(sender_memory& m, const wire_sock& sock, uint64_t generation);
// Remembers that `community`'s keys decrypted a datagram of `sock`.
void sender_memory_remember(sender_memory& m, const wire_sock& sock, const std::array<char, 20>& community,
                            uint64_t generation);

// The communities remembered for the supernode at `sock`, at this
// generation (none otherwise); a hit moves to the front of its set.
supernode_recall supernode_memory_recall(sender_memory& m, const wire_sock& sock, uint64_t generation);
// Remembers that `community`'s keys decrypted a datagram of the supernode
// at `sock`: it goes first, the least recent of SUPERNODE_COMMUNITIES gives
// way.
void supernode_memory_remember(sender_memory& m, const wire_sock& sock, const std::array<char, 20>& community,
                               uint64_t generation);

// Before a trial walk for a sender without a remembered community while the
// loop is behind: the walk's start on the budget's clock, or -1 when the
// window's share is used up and the datagram is to be shed.
int64_t junk_budget_begin(junk_budget& b);
// Charges the walk begun at `start` to the window.
void junk_budget_end(junk_budget& b, int64_t start);
// Counts a shed datagram (junk_shed) and says so in the log, at most every
// 10 seconds.
void junk_budget_note_shed(junk_budget& b, sn_counters& counters);
