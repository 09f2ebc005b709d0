// Reclamation by quiescent states (see the header for the scheme).
#include "qev/qsbr.h"

#include <chrono>
#include <limits>
#include <thread>

namespace {

// What a reader's `seen` holds between announcing itself and reading the
// epoch: online, at an epoch older than any the writer retires at.
constexpr uint64_t COMING_ONLINE = 1;

// Raises d.readers_used to at least n.
void cover_slot(qsbr_domain& d, std::size_t n) {
    std::size_t used = d.readers_used.load(std::memory_order_relaxed);
    while (used < n && !d.readers_used.compare_exchange_weak(used, n, std::memory_order_release,
                                                             std::memory_order_relaxed)) {
    }
}

// The oldest epoch an online reader may still hold records of; the maximum
// when none is online.
uint64_t oldest_online_epoch(const qsbr_domain& d) {
    uint64_t oldest = std::numeric_limits<uint64_t>::max();
    const std::size_t used = d.readers_used.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < used; ++i) {
        const uint64_t seen = d.readers[i].seen.load(std::memory_order_acquire);
        if (seen != 0 && seen < oldest) oldest = seen;
    }
    return oldest;
}

// Between two looks at the readers while the writer has to wait for them:
// a few yields (a worker's batch is short), then short sleeps, so that a
// reader on the same core gets to run.
void pause_writer(unsigned round) {
    if (round < 16)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

}  // namespace

qsbr_reader* qsbr_register(qsbr_domain& d) {
    for (std::size_t i = 0; i < QSBR_MAX_READERS; ++i) {
        qsbr_reader& r = d.readers[i];
        bool expected = false;
        if (!r.in_use.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                              std::memory_order_relaxed))
            continue;
        // Before coming online, so that a writer that sees us online (by
        // the epoch's read-modify-write) also sees the slot.
        cover_slot(d, i + 1);
        qsbr_online(d, &r);
        return &r;
    }
    return nullptr;
}

void qsbr_unregister(qsbr_reader* r) {
    qsbr_offline(r);
    r->in_use.store(false, std::memory_order_release);
}

// Coming online must not race with a writer that has just unpublished a
// record and looks at the readers: either the writer sees this reader
// online, or the reader sees what the writer published. Both sides update
// the epoch with a read-modify-write, which orders them: if ours comes
// first, the writer's acquires it and sees COMING_ONLINE (or the epoch
// stored after it, which is older than the writer's new one); if the
// writer's comes first, ours acquires it, and every pointer the writer
// replaced before it is seen replaced.
void qsbr_online(qsbr_domain& d, qsbr_reader* r) {
    r->seen.store(COMING_ONLINE, std::memory_order_relaxed);
    const uint64_t now = d.epoch.fetch_add(0, std::memory_order_acq_rel);
    r->seen.store(now, std::memory_order_release);
}

std::size_t qsbr_reclaim(qsbr_domain& d) {
    if (d.retired_count == 0) return 0;
    const uint64_t oldest = oldest_online_epoch(d);
    std::size_t freed = 0;
    while (d.retired_count > 0 && d.retired[d.retired_head].epoch <= oldest) {
        // Out of the ring before it is freed: a free function may retire
        // what the record pointed to, and finds the ring consistent. What it
        // retires gets a newer epoch than any reader showed above, so this
        // pass leaves it.
        const qsbr_retired head = d.retired[d.retired_head];
        d.retired[d.retired_head] = qsbr_retired{};
        d.retired_head = (d.retired_head + 1) % QSBR_RETIRED_MAX;
        --d.retired_count;
        ++d.freed;
        ++freed;
        head.free_fn(head.object);
    }
    return freed;
}

void qsbr_retire(qsbr_domain& d, void* object, void (*free_fn)(void*)) {
    for (unsigned round = 0; d.retired_count == QSBR_RETIRED_MAX; ++round) {
        if (qsbr_reclaim(d) == 0) pause_writer(round);
    }
    const uint64_t epoch = d.epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
    const std::size_t tail = (d.retired_head + d.retired_count) % QSBR_RETIRED_MAX;
    d.retired[tail] = qsbr_retired{object, free_fn, epoch};
    ++d.retired_count;
}

void qsbr_synchronize(qsbr_domain& d) {
    for (unsigned round = 0; d.retired_count > 0; ++round) {
        if (qsbr_reclaim(d) == 0) pause_writer(round);
    }
}
