// Cost of the snapshot per edge at 10^4 to 10^6 edges (20 to a community,
// on-demand ones, every edge with an address, a token and a stamp): its
// size, taking it (encoding the tables), writing it to a file (with the
// fsyncs), and restoring it into a fresh state (check and merge, the
// tables' hooks and the relay view included). The fresh state is made
// outside the timed part.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qev/federation.h"
#include "qev/log.h"
#include "qev/sn_context.h"
#include "qev/state_snapshot.h"

namespace {

constexpr int64_t NOW = 1700000000;
constexpr std::size_t EDGES_PER_COMMUNITY = 20;

void make_state(sn_context& ctx) {
    traceLevel = -1;
    make_ready_context(ctx);
    ctx.limits.max_edges = ctx.limits.max_community_edges = 4000000;
    ctx.limits.max_communities = 4000000;
}

void fill(sn_context& ctx, std::size_t edges) {
    community_entry* comm = nullptr;
    for (std::size_t n = 0; n < edges; ++n) {
        if (n % EDGES_PER_COMMUNITY == 0) {
            char name[COMMUNITY_NAME_SIZE];
            std::snprintf(name, sizeof name, "room%u", static_cast<unsigned>(n / EDGES_PER_COMMUNITY));
            comm = ctx.communities.add([&](community_entry& c) {
                set_community_name(c.community, name);
                c.purgeable = 1;
                c.header_mode = HEADER_MODE_PLAIN;
                c.subnet = ipv4_net{0x0a000000u + static_cast<uint32_t>(n / EDGES_PER_COMMUNITY) * 256u, 24};
            });
        }
        const auto i = static_cast<uint32_t>(n);
        comm->edges.add([&](peer_entry& e) {
            e.mac = {0x02, 0, static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                     static_cast<uint8_t>(i)};
            e.purgeable = 1;
            e.sockaddr.family = SOCK_FAMILY_IPV4;
            e.sockaddr.transport = SOCK_TRANSPORT_UDP;
            e.sockaddr.port = static_cast<uint16_t>(1024 + i % 60000);
            e.sockaddr.addr = {127, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), 1};
            e.announced_sockaddr.family = SOCK_FAMILY_NONE;
            e.tunnel_ip = ipv4_net{comm->subnet.net_ip + 1 + i % static_cast<uint32_t>(EDGES_PER_COMMUNITY), 24};
            e.auth.scheme = AUTH_FIXED_TOKEN;
            e.auth.token_size = 16;
            e.last_seen = NOW - 1;
            e.last_time_stamp = static_cast<time_stamp>(NOW) << 32;
        });
    }
}

struct source {
    sn_context ctx;
    explicit source(std::size_t edges) {
        make_state(ctx);
        fill(ctx, edges);
    }
    ~source() { sn_context_term(ctx); }
};

void per_edge(benchmark::State& state, std::size_t edges, std::size_t bytes) {
    const double total = static_cast<double>(edges) * static_cast<double>(state.iterations());
    state.counters["s_per_edge"] = benchmark::Counter(total, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["bytes_per_edge"] = static_cast<double>(bytes) / static_cast<double>(edges);
}

void BM_SnapshotTake(benchmark::State& state) {
    const auto edges = static_cast<std::size_t>(state.range(0));
    source s(edges);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::vector<uint8_t> out;
        snapshot_encode(s.ctx, NOW, out);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    per_edge(state, edges, bytes);
}

void BM_SnapshotWriteFile(benchmark::State& state) {
    const auto edges = static_cast<std::size_t>(state.range(0));
    source s(edges);
    const std::string path = "/tmp/qev-snapshot-bench-" + std::to_string(getpid());
    for (auto _ : state) benchmark::DoNotOptimize(snapshot_write_file(s.ctx, path));
    FILE* f = std::fopen(path.c_str(), "rb");
    long bytes = 0;
    if (f) {
        std::fseek(f, 0, SEEK_END);
        bytes = std::ftell(f);
        std::fclose(f);
    }
    ::unlink(path.c_str());
    per_edge(state, edges, static_cast<std::size_t>(bytes));
}

void BM_SnapshotRestore(benchmark::State& state) {
    const auto edges = static_cast<std::size_t>(state.range(0));
    std::vector<uint8_t> snap;
    {
        source s(edges);
        snapshot_encode(s.ctx, NOW, snap);
    }
    sn_context fresh;
    for (auto _ : state) {
        state.PauseTiming();
        make_state(fresh);
        state.ResumeTiming();
        if (!snapshot_restore(fresh, snap.data(), snap.size(), NOW + 1)) state.SkipWithError("refused");
        state.PauseTiming();
        sn_context_term(fresh);
        state.ResumeTiming();
    }
    per_edge(state, edges, snap.size());
}

BENCHMARK(BM_SnapshotTake)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotWriteFile)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotRestore)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

}  // namespace
