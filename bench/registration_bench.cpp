// Cost of registrations as tables grow: a new edge joining a community that
// already has N edges, and a new community created on demand when N exist.
// Each datagram goes through process_udp and the real handlers; the record
// it made is removed again so that N stays what it says. Every 64 of them
// end a loop pass, as the control loop does after a batch (the relay view's
// probe list and reclamation).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "qev/federation.h"
#include "qev/header_encryption.h"
#include "qev/intake.h"
#include "qev/log.h"
#include "qev/relay_view_feed.h"
#include "qev/sn_context.h"
#include "qev/wire.h"

namespace {

struct bench_supernode {
    sn_context ctx;
    sockaddr_in sender{};
    int64_t now = static_cast<int64_t>(std::time(nullptr));

    bench_supernode() {
        traceLevel = -1;
        make_ready_context(ctx);
        ctx.limits.max_edges = ctx.limits.max_community_edges = 4000000;
        ctx.limits.max_communities = 4000000;
        sender.sin_family = AF_INET;
        sender.sin_port = htons(50000);
        sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~bench_supernode() { sn_context_term(ctx); }

    // A new edge with an address of its own: its MAC and address are n.
    int register_edge(const char* community, uint32_t n) {
        common_header hdr{};
        hdr.ttl = 2;
        hdr.msg_type = MSG_TYPE_REGISTER_SUPER;
        set_community_name(hdr.community, community);
        msg_register_super reg{};
        reg.cookie = n;
        reg.edge_mac = {0x02, 0x00, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                        static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        reg.tap_addr = 0x0A000000u | (n & 0xFFFFFF);
        reg.tap_prefix = 8;
        uint8_t wire[MAX_DATAGRAM];
        std::size_t len = 0;
        encode_register_super(wire, len, hdr, reg);
        return process_udp(ctx, reinterpret_cast<const sockaddr*>(&sender), sizeof sender, ctx.main_sock, wire,
                           len, now);
    }
};

void bench_new_edge(benchmark::State& state) {
    bench_supernode sn;
    const uint32_t existing = static_cast<uint32_t>(state.range(0));
    for (uint32_t i = 1; i <= existing; ++i) sn.register_edge("bench", i);
    community_entry* comm = sn.ctx.communities.find("bench", 5);
    uint32_t n = existing;
    for (auto _ : state) {
        ++n;
        benchmark::DoNotOptimize(sn.register_edge("bench", n));
        const mac_address mac = {0x02, 0x00, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                 static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        comm->edges.erase(comm->edges.find(mac.data(), mac.size()));
        // The control loop frees what the relay view retired once a pass,
        // after a batch of datagrams.
        if (n % 64 == 0) relay_view_pass(sn.ctx);
    }
    if (comm->edges.size() != existing) state.SkipWithError("the table did not keep its size");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void bench_new_community(benchmark::State& state) {
    bench_supernode sn;
    const int existing = static_cast<int>(state.range(0));
    char name[COMMUNITY_NAME_SIZE];
    for (int i = 0; i < existing; ++i) {
        std::snprintf(name, sizeof name, "c-%d", i);
        sn.register_edge(name, 1);
    }
    int n = 0;
    for (auto _ : state) {
        std::snprintf(name, sizeof name, "new-%d", n++);
        benchmark::DoNotOptimize(sn.register_edge(name, 1));
        sn.ctx.communities.erase(sn.ctx.communities.find(name, std::strlen(name)));
        if (n % 64 == 0) relay_view_pass(sn.ctx);  // as in bench_new_edge
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(bench_new_edge)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(bench_new_community)->Arg(1000)->Arg(30000)->Unit(benchmark::kMicrosecond);
