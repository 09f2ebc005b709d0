// The hash family over a frame-sized message: the checksum of every
// encrypted header runs hash64 over the whole datagram.
#include <benchmark/benchmark.h>

#include <vector>

#include "qev/hash.h"

namespace {

std::vector<uint8_t> message(std::size_t n) {
    std::vector<uint8_t> m(n);
    // The content is fixed, so runs can be compared. 37 is odd, so the bytes pass through all 256
    // values before they repeat: m[0] is 11, m[1] is 48 and m[7] is 14, because 270 wraps.
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 37 + 11);
    return m;
}

void BM_hash64(benchmark::State& state) {
    const auto m = message(static_cast<std::size_t>(state.range(0)));
    // The message is built ahead of the loop, so only the hash is timed. DoNotOptimize keeps the
    // compiler from dropping a call whose result goes nowhere.
    for (auto _ : state) benchmark::DoNotOptimize(hash64(m.data(), static_cast<uint32_t>(m.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_hash64)->Arg(38)->Arg(1062);

void BM_hash128(benchmark::State& state) {
    const auto m = message(static_cast<std::size_t>(state.range(0)));
    uint8_t out[16];
    for (auto _ : state) {
        hash128(out, m.data(), static_cast<uint32_t>(m.size()));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_hash128)->Arg(1062);

void BM_hash256(benchmark::State& state) {
    const auto m = message(static_cast<std::size_t>(state.range(0)));
    uint8_t out[32];
    for (auto _ : state) {
        hash256(out, m.data(), static_cast<uint32_t>(m.size()));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_hash256)->Arg(1062);

// A checksum over a header in scratch and the payload where it lies.
void BM_hash64_in_two_pieces(benchmark::State& state) {
    // Same size as the larger BM_hash64 run, so the two timings show what feeding in pieces costs:
    // 38 bytes, then the other 1024.
    const auto m = message(1062);
    for (auto _ : state) {
        // Each iteration starts from a new state, so its set-up is part of the timed work.
        hash64_state s;
        hash64_feed(s, m.data(), 38);
        hash64_feed(s, m.data() + 38, static_cast<uint32_t>(m.size() - 38));
        benchmark::DoNotOptimize(hash64_finish(s));
    }
}
BENCHMARK(BM_hash64_in_two_pieces);

// A relayed frame's checksum beside the received one's: two heads of
// different lengths before the same payload, one pass or two.
void BM_hash64_two_messages(benchmark::State& state) {
    const bool one_pass = state.range(0) != 0;
    const auto m = message(1062);
    for (auto _ : state) {
        hash64_state received;
        hash64_state relayed;
        hash64_feed(received, m.data(), 38);
        hash64_feed(relayed, m.data() + 100, 46);
        if (one_pass) {
            hash64_feed2(received, relayed, m.data() + 38, static_cast<uint32_t>(m.size() - 38));
        } else {
            hash64_feed(received, m.data() + 38, static_cast<uint32_t>(m.size() - 38));
            hash64_feed(relayed, m.data() + 38, static_cast<uint32_t>(m.size() - 38));
        }
        benchmark::DoNotOptimize(hash64_finish(received));
        benchmark::DoNotOptimize(hash64_finish(relayed));
    }
}
BENCHMARK(BM_hash64_two_messages)->ArgName("one_pass")->Arg(0)->Arg(1);

}  // namespace
