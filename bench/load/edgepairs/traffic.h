// edgepairs: the streaming phase. Each thread owns a slice of the pairs and
// of the idle edges' sockets: it sends for its senders, keeps its edges
// registered and reads every socket of theirs, so no edge's state is shared
// between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "edges.h"
#include "registry.h"

// One-way latencies: 1 us buckets up to 64 ms, 1 ms buckets up to 10 s.
struct latency_hist {
    std::vector<uint64_t> fine = std::vector<uint64_t>(65536);
    std::vector<uint64_t> coarse = std::vector<uint64_t>(10000);
    uint64_t beyond = 0;
    uint64_t count = 0;
};
void hist_add(latency_hist& h, int64_t ns);
void hist_merge(latency_hist& into, const latency_hist& from);
// The q-quantile in microseconds (0 without samples).
double hist_quantile_us(const latency_hist& h, double q);

struct traffic_tally {
    uint64_t sent = 0;      // frames given a sequence number (open loop: also those the kernel refused)
    uint64_t received = 0;  // distinct frames that arrived
    uint64_t bad = 0;
    const char* bad_first = nullptr;
    uint64_t duplicates = 0;
    uint64_t late = 0;   // arrived behind a later one of their flow
    uint64_t stale = 0;  // too late to tell (see flows.h)
    uint64_t stalls = 0;  // full windows given up as lost
    uint64_t send_errors = 0;
    uint64_t refused = 0;  // open loop: frames the kernel refused (no server socket), counted lost
    uint64_t blocked = 0;  // open loop: sends put off for a full socket buffer
    double send_seconds = 0;
    // The longest time no frame arrived at any edge while the senders sent,
    // and when it began (since the start of the phase).
    int64_t gap_ns = 0;
    int64_t gap_at_ns = 0;
    // Per pair of the slice: the longest time its receiver went without
    // its sender's frames (to the end of sending).
    std::vector<int64_t> flow_gaps_ns;
    latency_hist latency;
    reg_tally reg;
};

// How many frames each pair's sender sent in all, published when its
// thread stops sending (NOT_YET until then), so that every thread knows
// when its receivers have everything they are going to get.
constexpr uint64_t NOT_YET = ~uint64_t{0};
struct sent_totals {
    std::vector<std::atomic<uint64_t>> per_pair;
    explicit sent_totals(int pairs) : per_pair(static_cast<std::size_t>(pairs)) {
        for (auto& n : per_pair) n.store(NOT_YET);
    }
};

// What the threads share: the registry (each edge's state touched only by
// the thread of its socket), the phase's start, the last arrival of a frame
// at any edge, the totals.
struct run_shared {
    registry& reg;
    sent_totals totals;
    int64_t start_ns = 0;
    std::atomic<int64_t> last_frame_ns{0};
    run_shared(registry& r, int pairs, int64_t start) : reg(r), totals(pairs), start_ns(start), last_frame_ns(start) {}
};

// Thread `thread` of `threads` streams for pairs [first_pair, end_pair) until
// s.seconds have passed, then reads what is still arriving: until the
// slice's edges have every frame sent to them, or no frame came for 1 s (5 s
// at most).
void run_slice(edge_set& set, const run_settings& s, int thread, int first_pair, int end_pair, run_shared& shared,
               traffic_tally& out);
