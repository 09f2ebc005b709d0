// The relay workers' threads: N of them beside the control thread, each on
// its own main socket per address family, draining it in batches through
// the view path (worker_path.h) and handing the rest to the control thread
// through its queue (control_queue.h). Nothing here sees the supernode's
// tables: the control thread gives each worker what it needs when it
// starts them (worker_pool_setup), and the workers read the rest from the
// relay view.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qev/relay_worker.h"

struct qsbr_domain;
struct relay_view;

// What the control thread gives the workers when it starts them.
struct worker_pool_setup {
    std::size_t count = 1;       // 1 to SOCKET_GROUP_MAX
    const int* sock4 = nullptr;  // worker K serves sock4[K]; nullptr: no socket of the family
    const int* sock6 = nullptr;
    // Copied into every worker, with the broadcast bounds per second
    // divided among them (the copies of one frame are one worker's).
    worker_config config{};
    // Cleared by whoever stops the supernode; a worker's fatal receive error
    // clears it too, and wakes the control thread.
    std::atomic<int>* keep_running = nullptr;
    qsbr_domain* qsbr = nullptr;  // nullptr: no published view to read
    const relay_view* view = nullptr;
};

struct worker_slot;

struct worker_pool {
    std::size_t count = 0;     // workers running
    int control_wake_fd = -1;  // what every worker writes after queueing for the control thread
    relay_worker* workers = nullptr;  // count of them, side by side (counters_total reads them so)
    worker_slot* slots = nullptr;     // their threads
};

// Each worker's part of a broadcast bound: at least 1, and 0 (no bound) stays 0.
uint32_t worker_share(uint32_t bound, std::size_t workers);

// Starts setup.count workers, each named `qev-worker-K`, with its queue to
// the control thread and its own eventfd. false when one could not be
// started (logged): none runs then.
bool worker_pool_start(worker_pool& pool, const worker_pool_setup& setup);
// Stops every worker: each is woken through its own eventfd (one shared
// eventfd taken by the first to wake would let another sleep on), and all
// are joined; then their queues and eventfds go. Items still queued are
// dropped with them.
void worker_pool_stop(worker_pool& pool);

