// What one loop pass spends on a long management reply, in process: the
// supernode's own process_mgmt and slices over 20,000 edges, sent through a
// real loopback management socket to a requester that is drained outside
// the timed part. One iteration is one pass with the default share
// (MGMT_ROWS_PER_PASS rows), so the time per iteration is what the relay
// waits for at most; the rate is rows per second.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "qev/federation.h"
#include "qev/log.h"
#include "qev/management_replies.h"
#include "qev/platform.h"
#include "qev/sn_context.h"
#include "qev/sn_management.h"

namespace {

constexpr unsigned EDGES = 20000;

struct mgmt_rig {
    sn_context ctx;
    std::atomic<int> run{1};
    int requester = -1;
    sockaddr_in requester_addr{};

    mgmt_rig() {
        traceLevel = -1;
        make_ready_context(ctx);
        ctx.keep_running = &run;
        ctx.management_sock = platform_udp_socket();
        platform_bind_ipv4(ctx.management_sock, INADDR_LOOPBACK, 0);
        requester = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int rcvbuf = 8 << 20;
        ::setsockopt(requester, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        requester_addr.sin_family = AF_INET;
        requester_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(requester, reinterpret_cast<sockaddr*>(&requester_addr), sizeof requester_addr);
        socklen_t len = sizeof requester_addr;
        ::getsockname(requester, reinterpret_cast<sockaddr*>(&requester_addr), &len);

        community_entry* c = ctx.communities.add([](community_entry& r) {
            set_community_name(r.community, "bench");
            r.purgeable = 1;
        });
        for (unsigned i = 0; i < EDGES; ++i)
            c->edges.add([&](peer_entry& e) {
                e.mac = {0x02, 0, 0, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                         static_cast<uint8_t>(i)};
                e.tunnel_ip = {0x0a400000u + i, 10};
                e.sockaddr.family = SOCK_FAMILY_IPV4;
                e.sockaddr.port = static_cast<uint16_t>(40000 + i % 20000);
                e.sockaddr.addr = {127, 0, 0, 1};
                e.purgeable = 1;
                e.last_seen = 1700000000;
            });
        // One request after another within the same second.
        mgmt_replies_of(ctx).budgets.requests_per_second = UINT32_MAX;
    }
    ~mgmt_rig() {
        ::close(requester);
        sn_context_term(ctx);
    }
    void drain() {
        char buf[4096];
        while (::recv(requester, buf, sizeof buf, 0) > 0) {
        }
    }
};

void run_passes(benchmark::State& state, const std::string& request) {
    mgmt_rig rig;
    bool pending = false;
    uint64_t passes = 0;
    for (auto _ : state) {
        mgmt_begin_pass(rig.ctx, false);
        if (!pending)
            process_mgmt(rig.ctx, reinterpret_cast<const sockaddr*>(&rig.requester_addr), sizeof rig.requester_addr,
                         reinterpret_cast<const uint8_t*>(request.data()), request.size(), 1700000000);
        pending = mgmt_continue_replies(rig.ctx, 1700000000);
        if (++passes % 16 == 0) {
            state.PauseTiming();
            rig.drain();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(passes) * MGMT_ROWS_PER_PASS);
}

void BM_MgmtPass_JsonEdges(benchmark::State& state) {
    run_passes(state, "r 1 edges");
}
void BM_MgmtPass_StatusTable(benchmark::State& state) {
    run_passes(state, "\n");
}

}  // namespace

BENCHMARK(BM_MgmtPass_JsonEdges)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MgmtPass_StatusTable)->Unit(benchmark::kMicrosecond);
