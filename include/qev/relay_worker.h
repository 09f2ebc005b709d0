// A relay worker's own state: everything the packet path writes lives here,
// one per worker thread, so that no two workers share a written cache line
// and none takes a lock. What the worker reads of the tables it reads
// through the relay view (relay_view.h); it never sees the context.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "qev/broadcast_bounds.h"
#include "qev/counters.h"
#include "qev/wire_types.h"

struct relay_view;
struct qsbr_domain;
struct qsbr_reader;
struct control_queue;
struct interest_notes;
struct worker_path;  // the view path's scratch: sender memory, junk budget, fan-out, tx queue, rx batch

// What a worker knows of the supernode, copied once before it starts.
struct worker_config {
    unsigned workers = 1;  // how many relay beside it
    mac_address own_mac{};
    std::array<char, 20> version_text{};
    int64_t start_time = 0;
    std::array<char, 20> federation_name{};  // the federation's community name
    broadcast_bounds broadcast{};      // this worker's part of the supernode's bounds
    int64_t (*clock_seconds)() = nullptr;  // nullptr: the system's
};

struct alignas(64) relay_worker {
    unsigned index = 0;
    int sock4 = -1;  // its main sockets, one per family (-1: none)
    int sock6 = -1;
    int wake_fd = -1;  // its own eventfd: stop
    worker_config config{};
    sn_counters counters{};

    const relay_view* view = nullptr;
    qsbr_domain* qsbr = nullptr;
    qsbr_reader* reader = nullptr;

    control_queue* queue = nullptr;  // to the control thread
    int control_wake_fd = -1;        // written after something was queued
    interest_notes* notes = nullptr;  // to the control thread: who uses our edges (nullptr: none kept)

    worker_path* path = nullptr;  // owned: worker_path_create / worker_path_destroy
};

// What the management port, the metrics and the status line show: the
// control thread's counters and those of `n` workers added up (the two
// times the latest of them), read while the workers run.
sn_counters counters_total(const sn_counters& control, const relay_worker* workers, std::size_t n);
