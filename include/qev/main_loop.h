// The main loop with its table of periodic work, and the reordering of
// communities. (Start-up's sockets: socket_group.h.)
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "qev/sn_context.h"

// The process-wide run flag that sn_context::keep_running points to.
extern std::atomic<int> sn_run_flag;

constexpr int MAIN_LOOP_WAIT_SECONDS = 10;
constexpr int REORDER_INTERVAL_SECONDS = 90;

// What the loop hands each datagram of the management socket to: len bytes
// of data, terminated at data[len]. Start-up passes the supernode's console
// (process_mgmt), so that the loop itself knows nothing of management.
using mgmt_datagram_fn = int (*)(sn_context& ctx, const struct sockaddr* sender, socklen_t sender_len,
                                 const uint8_t* data, std::size_t len, int64_t now);

// What the loop asks of management besides each datagram: the share of a
// pass it may spend (relay_behind when a main socket had more waiting than
// one batch), set before the pass's requests, and afterwards the slices of
// the long replies under way, true while some remain. Either may be nullptr.
struct mgmt_loop_hooks {
    mgmt_datagram_fn datagram = nullptr;
    void (*begin_pass)(sn_context& ctx, bool relay_behind) = nullptr;
    bool (*continue_replies)(sn_context& ctx, int64_t now) = nullptr;
};

// Requests taken from the management socket in one pass, at most.
constexpr unsigned MGMT_DATAGRAMS_PER_PASS = 32;

// Runs until the run flag goes to 0, then releases everything; returns 0.
int run_main_loop(sn_context& ctx, const mgmt_loop_hooks& management);
// The same with a handler of datagrams only.
int run_main_loop(sn_context& ctx, mgmt_datagram_fn management);

// ---- the periodic work ----
//
// Every job of the loop's periodic work has its timer here, in one table:
// the jobs themselves only do their work, and the loop decides when. A job
// is due once `interval` whole seconds have passed since its last run; the
// timers start at 0, so every job runs in the first pass. A job that could
// not do its work (the resolver's lock was taken) returns false: its timer
// stays, and the next pass tries again.
struct periodic_job {
    const char* name;
    int64_t interval;
    int64_t last_run;
    bool (*run)(sn_context& ctx, int64_t now);
};

// In the order they run: the federation's refresh, whose timer is also that
// of the purge of silent supernodes it starts; the start of a round of the
// purge of edges and communities (its slices run one a pass, after the
// jobs); the reordering of the communities, which waits for such a round to
// end; the resolver's results.
constexpr std::size_t PERIODIC_JOB_COUNT = 4;
using periodic_table = std::array<periodic_job, PERIODIC_JOB_COUNT>;

// The loop's table with every timer at 0.
periodic_table main_loop_jobs();

// Runs every job that is due at now, in table order, and sets the timer of
// each that did its work to now.
void run_due_jobs(sn_context& ctx, std::span<periodic_job> jobs, int64_t now);

// How long the loop may wait for datagrams after a pass at now: until the
// nearest job is due, at most MAIN_LOOP_WAIT_SECONDS, and 0 while other work
// is due now (the slices of long management replies). Timers and clock are
// in whole seconds, so a job already due (one that could not do its work)
// waits for the next second: the loop never spins on it.
int64_t periodic_wait_seconds(std::span<const periodic_job> jobs, int64_t now, bool work_due);

// Stable sort of the communities by decrypt hits, busiest first, and reset
// of the hit counts (every 90 seconds, from the loop's table).
int reorder_communities(sn_context& ctx);

// Asks the supernode to stop: clears the run flag and wakes the loop. This
// is all that management needs of the loop.
void request_stop(sn_context& ctx);
