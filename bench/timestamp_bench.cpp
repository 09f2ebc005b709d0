// What the time stamps cost a relayed frame in a community with encrypted
// headers: the sender's stamp verified against its last one (which makes a
// stamp of ours to read the clock), and a fresh stamp to seal the relayed
// copy. Run with one thread and with several: each thread verifies a sender
// of its own, as workers do for the flows they are given, and all of them
// share the one generator.
#include <benchmark/benchmark.h>

#include "qev/sn_context.h"
#include "qev/timestamp.h"

namespace {

// The cell as the sender's record holds it, on a cache line of its own.
struct alignas(64) sender_record {
    decltype(peer_entry::last_time_stamp) last;
};

void BM_stamps_per_relayed_frame(benchmark::State& state) {
    sender_record sender;
    sender.last = initial_peer_time_stamp();
    // The sender's stamps: newer each time, within our clock's frame.
    time_stamp stamp = make_time_stamp();
    int64_t refused = 0;
    for (auto _ : state) {
        stamp += 0x10;
        if (!time_stamp_verify_and_update(&sender.last, 1, stamp)) ++refused;
        benchmark::DoNotOptimize(make_time_stamp());
    }
    state.counters["refused"] = static_cast<double>(refused);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_stamps_per_relayed_frame)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace
