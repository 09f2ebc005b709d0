// edgepairs: the streaming phase. Each thread owns a slice of the pairs:
// it sends for their senders and reads every socket of theirs, so no edge's
// state is shared between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "edges.h"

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
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t bad = 0;
    const char* bad_first = nullptr;
    uint64_t gaps = 0;    // sequence numbers skipped at a receiver
    uint64_t stalls = 0;  // full windows given up as lost
    uint64_t send_errors = 0;
    double send_seconds = 0;
    latency_hist latency;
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

// Streams for pairs [first_pair, end_pair) until s.seconds have passed, then
// reads what is still arriving: until the slice's edges have every frame
// sent to them, or nothing came for 1 s (5 s at most).
void run_slice(edge_set& set, const run_settings& s, int first_pair, int end_pair, sent_totals& totals,
               traffic_tally& out);
