// Costs that grow with the federation and the tables: finding the sending
// supernode of a datagram by its address among N federated supernodes
// (the view's index, against the walk that a table without a view still
// takes), and the longest pass the purge makes the loop wait at 10^6 edges
// or associations (in slices, against one walk of everything).
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <cstdint>
#include <ctime>

#include "qev/federation.h"
#include "qev/log.h"
#include "qev/purge.h"
#include "qev/relay_view_feed.h"
#include "qev/remote_edges.h"
#include "qev/wire.h"
#include "qev/sn_context.h"

namespace {

wire_sock supernode_sock(uint32_t i) {
    wire_sock s{};
    s.family = SOCK_FAMILY_IPV4;
    s.port = static_cast<uint16_t>(7000 + i % 1000);
    s.addr = {10, 9, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    return s;
}

mac_address numbered_mac(uint8_t kind, uint32_t n) {
    return {0x02, kind, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n)};
}

// N supernodes in use; every lookup is of another one's address, as the
// forwards of a federation arrive. Arg 1: 1 through the view's index (the
// table feeds the context's view), 0 through the walk (the same records in
// a table of their own, which feeds no view: what every lookup cost before).
void bench_supernode_by_address(benchmark::State& state) {
    traceLevel = -1;
    const auto n = static_cast<uint32_t>(state.range(0));
    const bool indexed = state.range(1) != 0;
    sn_context ctx;
    make_ready_context(ctx);
    peer_table bare;
    peer_table& table = indexed ? ctx.federation->edges : bare;
    for (uint32_t i = 0; i < n; ++i)
        find_or_add_supernode(table, supernode_sock(i), numbered_mac(1, i), supernode_lookup::may_add);
    uint32_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(supernode_at(table, supernode_sock(i)));
        i = (i + 7919) % n;
    }
    sn_context_term(ctx);
}
BENCHMARK(bench_supernode_by_address)
    ->ArgsProduct({{16, 256, 1024}, {0, 1}})
    ->ArgNames({"supernodes", "indexed"});

// 10^6 records in 1000 on-demand communities, every other one idle: edges
// (Arg 0 = 0), bare associations (1), or associations as forwarded
// registrations of two members make them (2): each naming the first
// member's record, the view's record beside it, and every other one with
// the second member's claim waiting. Arg 1: 1 in slices (the loop's way), 0
// one walk of everything (a slice without end: what one pass cost before).
// Counters: the longest slice and the number of slices of the round.
void bench_purge_round(benchmark::State& state) {
    traceLevel = -1;
    const bool associations = state.range(0) != 0;
    const bool made_by_members = state.range(0) == 2;
    const bool sliced = state.range(1) != 0;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    int64_t longest = 0;
    uint64_t slices = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto* ctx = new sn_context;
        make_ready_context(*ctx);
        ctx->limits.max_remote_edges = 2000000;
        sockaddr_in member[2]{};
        peer_entry* member_record[2]{};
        for (int m = 0; m < 2; ++m) {
            member[m].sin_family = AF_INET;
            member[m].sin_port = htons(static_cast<uint16_t>(17000 + m));
            member[m].sin_addr.s_addr = htonl(0x7F000001u);
            member_record[m] = ctx->federation->edges.add([&](peer_entry& p) {
                p.mac = numbered_mac(5, static_cast<uint32_t>(m));
                sockaddr_to_wire_sock(reinterpret_cast<const sockaddr*>(&member[m]), sizeof member[m], p.sockaddr);
                p.last_seen = now;
            });
        }
        for (uint32_t k = 0; k < 1000; ++k) {
            community_entry* c = ctx->communities.add([&](community_entry& e) {
                char name[20];
                std::snprintf(name, sizeof name, "c%u", k);
                set_community_name(e.community, name);
                e.header_mode = HEADER_MODE_PLAIN;
            });
            for (uint32_t j = 0; j < 1000; ++j) {
                const uint32_t n = k * 1000 + j;
                const int64_t seen = j % 2 ? now - 3600 : now;
                if (made_by_members) {
                    const mac_address mac = numbered_mac(2, n);
                    for (int m = 0; m < 2; ++m)
                        associate_remote_edge(*ctx, *c, mac, reinterpret_cast<const sockaddr*>(&member[m]),
                                              sizeof member[m], member_record[m], seen + m);
                } else if (associations)
                    c->remote_edges.add([&](remote_edge_entry& r) {
                        r.mac = numbered_mac(2, n);
                        r.last_seen = seen;
                    });
                else
                    c->edges.add([&](peer_entry& e) {
                        e.mac = numbered_mac(3, n);
                        e.purgeable = 1;
                        e.last_seen = seen;
                    });
            }
        }
        relay_view_pass(*ctx);
        ctx->purge.slice_ns = sliced ? PURGE_SLICE_NS : INT64_MAX;
        ctx->purge.longest_slice_ns = 0;
        const uint64_t before = ctx->purge.slices;
        state.ResumeTiming();
        purge_round_start(*ctx);
        while (purge_slice(*ctx, now)) relay_view_pass(*ctx);  // the loop frees what the view retired
        state.PauseTiming();
        longest = std::max(longest, ctx->purge.longest_slice_ns);
        slices = ctx->purge.slices - before;
        sn_context_term(*ctx);
        delete ctx;
        state.ResumeTiming();
    }
    state.counters["longest_slice_ms"] = static_cast<double>(longest) / 1e6;
    state.counters["slices"] = static_cast<double>(slices);
}
BENCHMARK(bench_purge_round)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"associations", "sliced"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
