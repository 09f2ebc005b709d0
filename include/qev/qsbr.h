// Reclamation by quiescent states: when may the one writer free a record
// that reader threads may still be looking at?
//
// Readers (the relay workers) read published records without any lock and
// without announcing each read. Each reader instead declares, now and then,
// a quiescent point: a place in its loop where it holds no pointer to a
// published record (the end of a drain batch). The writer (the control
// thread) unpublishes a record, retires it with the function that frees it,
// and frees it once every reader that was online has passed a quiescent
// point since: its grace period is then over. A reader about to block in a
// wait goes offline first (it holds nothing while it sleeps, and must not
// hold up the writer) and comes back online after.
//
// Written by hand on std::atomic rather than taken from a library: every
// ordering it relies on is an atomic operation that ThreadSanitizer sees, so
// the sanitizer run checks the readers against the writer. A library whose
// barriers are inline assembly and whose grace periods run in uninstrumented
// code would be invisible to it, and its every use would be a false report
// or a suppression. It needs no fences either (the sanitizer does not model
// stand-alone fences): coming online orders itself against the writer with
// a read-modify-write of the epoch counter, which the writer also updates
// with one at every retirement.
//
// The scheme: a global epoch that the writer advances at each retirement,
// the epoch each retired record was retired at, and per reader the last
// epoch it saw at a quiescent point (0 while offline). A record retired at
// epoch E may go when every reader shows either 0 or at least E.
//
// Memory is bounded: the retired records wait in a ring of QSBR_RETIRED_MAX
// entries inside the domain (no allocation). When the ring is full the
// writer waits, there and then, for the oldest record's grace period to end
// (which takes at most one drain batch of each online worker) and frees what
// it may before it takes the new one.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr std::size_t QSBR_MAX_READERS = 64;
constexpr std::size_t QSBR_RETIRED_MAX = 4096;

// One reader's state, on a cache line of its own: the reader writes it once
// per batch, the writer reads it when it reclaims.
struct alignas(64) qsbr_reader {
    std::atomic<uint64_t> seen{0};  // the epoch seen at the last quiescent point; 0 = offline
    std::atomic<bool> in_use{false};
};

struct qsbr_retired {
    void* object = nullptr;
    void (*free_fn)(void*) = nullptr;
    uint64_t epoch = 0;  // the epoch the record was retired at
};

struct qsbr_domain {
    // Starts above the two values a reader's `seen` may hold that are no
    // epoch: 0 (offline) and 1 (coming online).
    alignas(64) std::atomic<uint64_t> epoch{2};
    std::atomic<std::size_t> readers_used{0};  // slots ever taken: the writer looks at these
    std::array<qsbr_reader, QSBR_MAX_READERS> readers{};

    // The writer's alone.
    std::array<qsbr_retired, QSBR_RETIRED_MAX> retired{};
    std::size_t retired_head = 0;  // the oldest retired record
    std::size_t retired_count = 0;
    uint64_t freed = 0;  // records freed so far
};

// ---- readers (each from its own thread) ----

// Takes a reader slot and comes online. nullptr when every slot is taken.
qsbr_reader* qsbr_register(qsbr_domain& d);
// Goes offline and gives the slot back. The thread holds no published record.
void qsbr_unregister(qsbr_reader* r);

// A quiescent point: the thread holds no pointer to a published record.
// Two plain memory operations, no fence: the acquire load makes everything
// the writer unpublished before advancing the epoch visible to what the
// reader loads next, the release store hands the reader's earlier reads to
// the writer that sees it.
inline void qsbr_quiescent(const qsbr_domain& d, qsbr_reader* r) {
    r->seen.store(d.epoch.load(std::memory_order_acquire), std::memory_order_release);
}

// Before a blocking wait: the thread holds no published record until it
// comes back online.
inline void qsbr_offline(qsbr_reader* r) { r->seen.store(0, std::memory_order_release); }
// After the wait, before the thread reads published records again.
void qsbr_online(qsbr_domain& d, qsbr_reader* r);

// ---- the writer (one thread) ----

// Hands over a record that is no longer published (the pointer to it has
// been replaced, with release order, where readers load it); free_fn(object)
// runs once no reader can hold it, in the writer's thread; it may retire
// further records (the parts of the one it frees). Waits for a grace period
// first when the ring of retired records is full.
void qsbr_retire(qsbr_domain& d, void* object, void (*free_fn)(void*));
// Frees the retired records whose grace period is over, oldest first;
// returns how many. Cheap when there is nothing to do: the writer calls it
// once a pass of its loop.
std::size_t qsbr_reclaim(qsbr_domain& d);
// Waits until every record retired so far is freed: every online reader has
// passed a quiescent point (or gone offline) since. With no readers left it
// frees everything at once (the end of the run).
void qsbr_synchronize(qsbr_domain& d);
// Records retired and not yet freed.
inline std::size_t qsbr_pending(const qsbr_domain& d) { return d.retired_count; }
