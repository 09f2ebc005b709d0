// Sender memory and the budget of unknown senders under load.
#include "qev/sender_memory.h"

#include <time.h>

#include <cstring>
#include <utility>

#include "qev/log.h"
#include "qev/table.h"

namespace {

// Remembers which community a sender's address last matched and limits the time spent on senders
// that match none. sender_remember fills a two-way table that sender_recall reads, and an entry
// counts only while its generation equals ctx.community_generation. junk_walk_begin and
// junk_walk_end bracket one walk and charge its duration to ctx.junk, while junk_note_shed counts
// what was dropped.
constexpr int64_t SHED_LOG_INTERVAL_NS = 10'000'000'000;

bool same_sock(const wire_sock& a, const wire_sock& b) {
    return a.family == b.family && a.port == b.port && a.addr == b.addr;
}

// Mixes address, port and family into a set number below SENDER_MEMORY_SETS; callers double it
// because each set has two adjacent ways.
std::size_t set_of(const wire_sock& s) {
    uint64_t a0 = 0;
    uint64_t a1 = 0;
    std::memcpy(&a0, s.addr.data(), 8);
    std::memcpy(&a1, s.addr.data() + 8, 8);
    uint64_t h = (a0 * 0x9E3779B97F4A7C15ull) ^ (a1 * 0xC2B2AE3D27D4EB4Full) ^
                 ((static_cast<uint64_t>(s.port) << 8 | s.family) * 0x165667B19E3779F9ull);
    h ^= h >> 31;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h % SENDER_MEMORY_SETS);
}

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t budget_now(const junk_budget& b) {
    return b.clock_ns ? b.clock_ns() : monotonic_ns();
}

}  // namespace

const std::array<char, 20>* sender_memory_recall(sender_memory& m, const wire_sock& sock, uint64_t generation) {
    sender_slot* set = &m.slots[set_of(sock) * 2];
    for (int way = 0; way < 2; ++way) {
        sender_slot& s = set[way];
        if (!s.used || s.generation != generation || !same_sock(s.sock, sock)) continue;
        if (way == 1) std::swap(set[0], set[1]);
        return &set[0].community;
    }
    return nullptr;
}

void sender_memory_remember(sender_memory& m, const wire_sock& sock, const std::array<char, 20>& community,
                            uint64_t generation) {
    sender_slot* set = &m.slots[set_of(sock) * 2];
    // The sender's own slot if it has one (recall put it first), else the
    // least recently used way makes room.
    if (!(set[0].used && same_sock(set[0].sock, sock))) set[1] = set[0];
    set[0].sock = sock;
    set[0].community = community;
    set[0].generation = generation;
    set[0].used = true;
}

namespace {

// The set of a supernode's address; keyed with the process's secret, as
// the tables are.
supernode_slot* supernode_set(sender_memory& m, const wire_sock& sock) {
    const std::size_t set = keyed_hash(&sock, sizeof sock) % SUPERNODE_MEMORY_SETS;
    return &m.supernodes[set * SUPERNODE_MEMORY_WAYS];
}

// Moves set[way] to the front, the ways before it one back.
void to_front(supernode_slot* set, std::size_t way) {
    if (way == 0) return;
    const supernode_slot hit = set[way];
    for (std::size_t i = way; i > 0; --i) set[i] = set[i - 1];
    set[0] = hit;
}

}  // namespace

supernode_recall supernode_memory_recall(sender_memory& m, const wire_sock& sock, uint64_t generation) {
    supernode_recall r;
    supernode_slot* set = supernode_set(m, sock);
    for (std::size_t way = 0; way < SUPERNODE_MEMORY_WAYS; ++way) {
        const supernode_slot& s = set[way];
        if (s.count == 0 || s.generation != generation || !same_sock(s.sock, sock)) continue;
        to_front(set, way);
        r.count = set[0].count;
        r.communities = set[0].communities;
        break;
    }
    return r;
}

void supernode_memory_remember(sender_memory& m, const wire_sock& sock, const std::array<char, 20>& community,
                               uint64_t generation) {
    supernode_slot* set = supernode_set(m, sock);
    // Its own way if it has one, else the least recently used one.
    std::size_t way = SUPERNODE_MEMORY_WAYS - 1;
    for (std::size_t i = 0; i < SUPERNODE_MEMORY_WAYS; ++i)
        if (set[i].count != 0 && same_sock(set[i].sock, sock)) {
            way = i;
            break;
        }
    to_front(set, way);
    supernode_slot& s = set[0];
    if (s.count == 0 || s.generation != generation || !same_sock(s.sock, sock)) {
        s.sock = sock;
        s.generation = generation;
        s.count = 0;
    }
    // The community moves to the front; the least recent falls off when full.
    std::size_t at = 0;
    while (at < s.count && s.communities[at] != community) ++at;
    if (at == s.count) {
        if (s.count < SUPERNODE_COMMUNITIES) ++s.count;
        at = s.count - 1;
    }
    for (std::size_t i = at; i > 0; --i) s.communities[i] = s.communities[i - 1];
    s.communities[0] = community;
}

int64_t junk_budget_begin(junk_budget& b) {
    const int64_t now = budget_now(b);
    if (now - b.window_start >= b.window_ns || now < b.window_start) {
        b.window_start = now;
        b.used_ns = 0;
    }
    return b.used_ns < b.share_ns ? now : -1;
}

void junk_budget_end(junk_budget& b, int64_t start) {
    const int64_t spent = budget_now(b) - start;
    if (spent > 0) b.used_ns += spent;
}

void junk_budget_note_shed(junk_budget& b, sn_counters& counters) {
    ++counters.drops[static_cast<std::size_t>(drop_reason::junk_shed)];
    ++b.shed_since_log;
    const int64_t now = budget_now(b);
    if (b.last_log_ns != INT64_MIN && now - b.last_log_ns < SHED_LOG_INTERVAL_NS) return;
    qlog(LOG_WARNING,
         "loop behind: shed %llu datagrams from senders of no known community (their share of "
         "trial decryption was used up)",
         static_cast<unsigned long long>(b.shed_since_log));
    b.shed_since_log = 0;
    b.last_log_ns = now;
}
