// The token buckets and queues of the registrations passed on to each
// federated supernode (forward_pacing.h says why and how much).
#include "qev/forward_pacing.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "qev/federation.h"
#include "qev/send.h"
#include "qev/wire.h"

// Every forwarded registration fits a block: its header, cookie, MAC, an
// IPv6 socket, address and prefix, description, the largest token, the key
// time and a user's trailer.
static_assert(COMMON_HEADER_SIZE + 4 + 6 + 20 + 4 + 1 + DESC_SIZE + 4 + AUTH_TOKEN_CAPACITY + 4 + 16 <=
                  FORWARD_BLOCK_BYTES,
              "a forwarded registration fits a block of the pool");

namespace {

constexpr uint32_t NO_BLOCK = UINT32_MAX;

// One supernode's bucket (as credit of time: a forward costs cost_ns, the
// bucket holds burst_ns) and its queue of pool blocks, oldest first.
struct pace_entry {
    wire_sock to{};
    int64_t credit_ns = 0;
    int64_t credit_at = 0;
    std::unique_ptr<uint32_t[]> ring;  // FORWARD_QUEUE_MAX blocks, made when it first waits
    uint32_t head = 0;
    uint32_t count = 0;
    bool waiting = false;  // in forward_pacer::waiting
};
struct pace_key {
    std::string_view operator()(const pace_entry& e) const {
        return std::string_view(reinterpret_cast<const char*>(&e.to), sizeof e.to);
    }
};

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

struct forward_pacer {
    int64_t (*clock_ns)() = nullptr;
    int64_t cost_ns = 1'000'000'000 / FORWARD_PACE_RATE;
    int64_t burst_ns = FORWARD_PACE_BURST * (1'000'000'000 / FORWARD_PACE_RATE);
    table<pace_entry, pace_key> entries;
    std::vector<pace_entry*> waiting;
    // The pool: made when a forward first has to wait, kept afterwards.
    std::unique_ptr<uint8_t[]> bytes;
    std::unique_ptr<uint16_t[]> lens;
    std::unique_ptr<uint32_t[]> refs;
    std::vector<uint32_t> free_blocks;
    forward_pacing_counts counts;

    int64_t now() const { return clock_ns ? clock_ns() : monotonic_ns(); }
};

namespace {

void free_pacer(forward_pacer* p) { delete p; }

forward_pacer* pacer_of(sn_context& ctx) {
    if (!ctx.pacing) ctx.pacing = module_state<forward_pacer>(new (std::nothrow) forward_pacer(), free_pacer);
    return ctx.pacing.get();
}

bool make_pool(forward_pacer& p) {
    if (p.bytes) return true;
    p.bytes.reset(new (std::nothrow) uint8_t[FORWARD_POOL_BLOCKS * FORWARD_BLOCK_BYTES]);
    p.lens.reset(new (std::nothrow) uint16_t[FORWARD_POOL_BLOCKS]());
    p.refs.reset(new (std::nothrow) uint32_t[FORWARD_POOL_BLOCKS]());
    if (!p.bytes || !p.lens || !p.refs) {
        p.bytes.reset();
        return false;
    }
    p.free_blocks.reserve(FORWARD_POOL_BLOCKS);
    for (uint32_t b = FORWARD_POOL_BLOCKS; b > 0; --b) p.free_blocks.push_back(b - 1);
    return true;
}

const uint8_t* block_data(const forward_pacer& p, uint32_t b) { return p.bytes.get() + std::size_t{b} * FORWARD_BLOCK_BYTES; }

void release_block(forward_pacer& p, uint32_t b) {
    if (--p.refs[b] == 0) p.free_blocks.push_back(b);
}

// The bucket refilled up to now.
void refill(const forward_pacer& p, pace_entry& e, int64_t now) {
    if (now > e.credit_at) e.credit_ns = std::min(p.burst_ns, e.credit_ns + (now - e.credit_at));
    e.credit_at = now;
}

pace_entry* entry_of(forward_pacer& p, const wire_sock& to, int64_t now) {
    const std::string_view key(reinterpret_cast<const char*>(&to), sizeof to);
    if (pace_entry* e = p.entries.find(key)) return e;
    return p.entries.add([&](pace_entry& e) {
        e.to = to;
        e.credit_ns = p.burst_ns;
        e.credit_at = now;
    });
}

// The oldest forward of e's queue, taken off it.
uint32_t pop(pace_entry& e) {
    const uint32_t b = e.ring[e.head];
    e.head = static_cast<uint32_t>((e.head + 1) % FORWARD_QUEUE_MAX);
    --e.count;
    return b;
}

// A queued forward's turn: to its supernode if that is still in use there.
void send_queued(sn_context& ctx, forward_pacer& p, const pace_entry& e, uint32_t b) {
    const peer_entry* sn = ctx.federation ? supernode_at(ctx.federation->edges, e.to) : nullptr;
    if (sn && supernode_in_use(*sn))
        send_forward_to_supernode(ctx, *sn, block_data(p, b), p.lens[b]);
    else
        ++p.counts.abandoned;
    release_block(p, b);
}

// Puts f at the end of e's queue (copying its bytes into the pool the first
// time); false when it cannot wait: no memory, or the pool is used up.
bool enqueue(sn_context& ctx, forward_pacer& p, pace_entry& e, paced_forward& f) {
    if (!e.ring) e.ring.reset(new (std::nothrow) uint32_t[FORWARD_QUEUE_MAX]);
    if (!e.ring || f.len > FORWARD_BLOCK_BYTES || !make_pool(p)) return false;
    if (f.block == NO_BLOCK) {
        if (p.free_blocks.empty()) return false;
        f.block = p.free_blocks.back();
        p.free_blocks.pop_back();
        std::memcpy(p.bytes.get() + std::size_t{f.block} * FORWARD_BLOCK_BYTES, f.data, f.len);
        p.lens[f.block] = static_cast<uint16_t>(f.len);
    }
    if (e.count == FORWARD_QUEUE_MAX) {
        // Its oldest goes now, out of pace, to make room.
        ++p.counts.unpaced;
        send_queued(ctx, p, e, pop(e));
    }
    e.ring[(e.head + e.count) % FORWARD_QUEUE_MAX] = f.block;
    ++e.count;
    ++p.refs[f.block];
    ++p.counts.paced;
    if (!e.waiting) {
        e.waiting = true;
        p.waiting.push_back(&e);
    }
    return true;
}

}  // namespace

void pace_forward(sn_context& ctx, const peer_entry& sn, paced_forward& f) {
    forward_pacer* p = pacer_of(ctx);
    const int64_t now = p ? p->now() : 0;
    pace_entry* e = p ? entry_of(*p, sn.sockaddr, now) : nullptr;
    if (!e) {
        send_forward_to_supernode(ctx, sn, f.data, f.len);  // without memory, unpaced as before
        return;
    }
    refill(*p, *e, now);
    if (e->count == 0 && e->credit_ns >= p->cost_ns) {
        e->credit_ns -= p->cost_ns;
        send_forward_to_supernode(ctx, sn, f.data, f.len);
        return;
    }
    if (enqueue(ctx, *p, *e, f)) return;
    ++p->counts.unpaced;
    send_forward_to_supernode(ctx, sn, f.data, f.len);
}

bool forward_pacing_pass(sn_context& ctx) {
    forward_pacer* p = ctx.pacing.get();
    if (!p || p->waiting.empty()) return false;
    const int64_t now = p->now();
    // Bounded: each queue sends at most what its bucket holds.
    for (std::size_t i = 0; i < p->waiting.size();) {
        pace_entry& e = *p->waiting[i];
        refill(*p, e, now);
        while (e.count > 0 && e.credit_ns >= p->cost_ns) {
            e.credit_ns -= p->cost_ns;
            send_queued(ctx, *p, e, pop(e));
        }
        if (e.count > 0) {
            ++i;
            continue;
        }
        e.waiting = false;
        p->waiting[i] = p->waiting.back();
        p->waiting.pop_back();
    }
    return !p->waiting.empty();
}

bool forward_pacing_waiting(const sn_context& ctx) {
    return ctx.pacing && !ctx.pacing->waiting.empty();
}

void forward_pacing_forget(sn_context& ctx) {
    forward_pacer* p = ctx.pacing.get();
    if (!p) return;
    const int64_t now = p->now();
    p->entries.erase_if([&](pace_entry& e) {
        if (e.waiting) return false;
        refill(*p, e, now);
        return e.credit_ns >= p->burst_ns;
    });
}

const forward_pacing_counts& forward_pacing_counted(const sn_context& ctx) {
    static const forward_pacing_counts none{};
    return ctx.pacing ? ctx.pacing->counts : none;
}

void forward_pacing_configure(sn_context& ctx, int64_t (*clock_ns)(), int64_t rate, int64_t burst) {
    forward_pacer* p = pacer_of(ctx);
    if (!p || rate <= 0 || burst <= 0) return;
    p->clock_ns = clock_ns;
    p->cost_ns = 1'000'000'000 / rate;
    p->burst_ns = burst * p->cost_ns;
    for (pace_entry& e : p->entries) {
        e.credit_ns = p->burst_ns;
        e.credit_at = p->now();
    }
}
