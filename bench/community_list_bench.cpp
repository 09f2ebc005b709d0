// Cost of a reload of the community list on the control thread, and what
// it keeps: a list of N fixed communities whose communities have E edges
// each, reloaded with one community more, then one less, in turn. The
// relay workers go on relaying meanwhile; the figure is how long the
// control thread is away from its loop.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "qev/community_list.h"
#include "qev/federation.h"
#include "qev/log.h"
#include "qev/relay_view_feed.h"
#include "qev/sn_context.h"

namespace {

std::string write_list(int communities) {
    char path[] = "/tmp/qev-list-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    std::string text;
    for (int i = 0; i < communities; ++i) text += "room-" + std::to_string(i) + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written ? path : std::string{};
}

void add_edges(community_entry& c, uint32_t first, int count, int64_t now) {
    for (int k = 0; k < count; ++k) {
        const uint32_t n = first + static_cast<uint32_t>(k);
        c.edges.add([&](peer_entry& e) {
            e.mac = {0x02, 0x00, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                     static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
            e.sockaddr.family = AF_INET;
            e.sockaddr.port = static_cast<uint16_t>(10000 + (n & 0x7FFF));
            e.last_seen = now;
            e.purgeable = 1;
        });
    }
}

void BM_ReloadOneCommunityMoreOrLess(benchmark::State& state) {
    const int listed = static_cast<int>(state.range(0));
    const int per_community = static_cast<int>(state.range(1));
    traceLevel = -1;
    sn_context ctx;
    make_ready_context(ctx);
    const std::string lists[2] = {write_list(listed), write_list(listed + 1)};
    if (lists[0].empty() || lists[1].empty()) {
        state.SkipWithError("cannot write the lists");
        return;
    }
    ctx.community_list_path = lists[0];
    load_community_list(ctx);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    uint32_t n = 0;
    for (community_entry& c : ctx.communities) {
        if (c.is_federation) continue;
        add_edges(c, n, per_community, now);
        n += static_cast<uint32_t>(per_community);
    }
    relay_view_pass(ctx);
    const std::size_t edges_before = ctx.communities.hooks().edge_total;
    int turn = 1;
    for (auto _ : state) {
        ctx.community_list_path = lists[turn];
        turn ^= 1;
        benchmark::DoNotOptimize(load_community_list(ctx));
        relay_view_pass(ctx);
    }
    state.counters["edges_before"] = static_cast<double>(edges_before);
    state.counters["edges_after"] = static_cast<double>(ctx.communities.hooks().edge_total);
    sn_context_term(ctx);
    for (const std::string& p : lists) unlink(p.c_str());
}
BENCHMARK(BM_ReloadOneCommunityMoreOrLess)->Args({1000, 10})->Args({10000, 1})->Unit(benchmark::kMillisecond);

}  // namespace
