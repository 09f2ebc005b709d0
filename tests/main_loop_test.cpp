// The periodic reordering of the communities and the opening of sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "communities.h"
#include "log_capture.h"
#include "loopback_endpoint.h"
#include "private_network.h"
#include "qev/federation.h"
#include "qev/header_encryption.h"
#include "qev/hash.h"
#include "qev/main_loop.h"
#include "qev/management_replies.h"
#include "qev/purge.h"
#include "qev/sn_context.h"
#include "qev/sn_management.h"
#include "qev/socket_group.h"
#include "qev/wire.h"
#include "sn_process.h"
#include "wire_values.h"

namespace {

std::vector<std::string> order(const sn_context& ctx) {
    std::vector<std::string> names;
    for (const auto& c : ctx.communities) names.push_back(c.name());
    return names;
}

TEST(ReorderCommunities, BusiestFirstEqualCountsKeepTheirOrder) {
    sn_context ctx;
    sn_context_init(ctx);
    add_federation_to_communities(ctx);
    const struct {
        const char* name;
        uint64_t hits;
    } communities[] = {{"a", 3}, {"b", 7}, {"c", 3}, {"d", 0}, {"e", 7}};
    for (const auto& c : communities) add_community(ctx, c.name).decrypt_hits = c.hits;
    ctx.federation->decrypt_hits = 1;

    reorder_communities(ctx);
    EXPECT_EQ(order(ctx), (std::vector<std::string>{"b", "e", "a", "c", "*Federation", "d"}));
    for (const auto& c : ctx.communities) EXPECT_EQ(c.decrypt_hits, 0u) << c.name();

    // With all counts equal the next sort keeps the order as it is.
    reorder_communities(ctx);
    EXPECT_EQ(order(ctx), (std::vector<std::string>{"b", "e", "a", "c", "*Federation", "d"}));
    sn_context_term(ctx);
}

// ---- the table of periodic work ----

// The loop's own table with each job replaced by one that notes its name
// and does its work unless told to put it off (as resolve_check does while
// the resolver thread holds the lock).
std::string jobs_run;
bool put_off[PERIODIC_JOB_COUNT] = {};
template <std::size_t I>
bool noted(sn_context&, int64_t) {
    static const periodic_table names = main_loop_jobs();
    jobs_run += std::string(jobs_run.empty() ? "" : " ") + names[I].name;
    return !put_off[I];
}

periodic_table noting_jobs() {
    periodic_table jobs = main_loop_jobs();
    jobs[0].run = noted<0>;
    jobs[1].run = noted<1>;
    jobs[2].run = noted<2>;
    jobs[3].run = noted<3>;
    return jobs;
}

// One pass after another at the given times: which jobs run, in which
// order, and how long the loop may then wait for datagrams.
TEST(PeriodicJobs, EachRunsWhenItsIntervalHasPassedAndTheWaitEndsWhenTheNextIsDue) {
    const struct {
        int64_t now;
        const char* ran;
        int64_t wait;
        const char* put_off = "";  // job that cannot do its work in this pass
        bool replies_pending = false;
    } passes[] = {
        // Timers start at 0: the first pass runs every job, in table order.
        {1000, "refresh purge reorder resolve", 10},
        // A datagram woke the loop: nothing is due, the refresh is next.
        {1003, "", 7},
        {1009, "", 1},
        {1010, "refresh", 10},
        {1020, "refresh", 10},
        {1029, "", 1},
        // The purge at 30 s with the refresh; the resolver's turn comes
        // after more than 30 s.
        {1030, "refresh purge", 1},
        // A second pass within the same second runs nothing.
        {1030, "", 1},
        // The resolver's lock is taken: tried again in the next pass, and
        // the wait that is 0 in whole seconds is the next second.
        {1031, "resolve", 1, "resolve"},
        {1032, "resolve", 8},
        {1040, "refresh", 10},
        // Long after: whatever is overdue runs once, the rest waits.
        {1089, "refresh purge resolve", 1},
        {1090, "reorder", 9},
        // Slices of long management replies are work due now.
        {1091, "", 0, "", true},
        // A clock stepped back: nothing is due until it has caught up.
        {500, "", 10},
        {1099, "refresh", 10},
    };
    sn_context ctx;
    periodic_table jobs = noting_jobs();
    for (const auto& p : passes) {
        SCOPED_TRACE(std::to_string(p.now) + " " + p.ran);
        for (std::size_t i = 0; i < jobs.size(); ++i) put_off[i] = std::string(p.put_off) == jobs[i].name;
        jobs_run.clear();
        run_due_jobs(ctx, jobs, p.now);
        EXPECT_EQ(jobs_run, p.ran);
        EXPECT_EQ(periodic_wait_seconds(jobs, p.now, p.replies_pending), p.wait);
    }
}

// The real jobs on the loop's timers: the purge of silent supernodes runs
// with the federation's refresh (every 10 s), the purge of idle edges every
// 30 s, the reordering every 90 s.
TEST(PeriodicJobs, TheLoopsJobsShareTheRefreshTimerWithTheSupernodePurge) {
    constexpr int64_t NOW = 1700000000;
    sn_context ctx;
    sn_context_init(ctx);
    add_federation_to_communities(ctx);
    community_entry& c = add_community(ctx, "listed");
    community_entry& busy = add_community(ctx, "busy");
    const auto silent = [&](uint8_t n, int64_t since) {
        ctx.federation->edges.add([&](peer_entry& e) {
            e.mac = {0x02, 0, 0, 0, 0, n};
            e.purgeable = 1;
            e.last_seen = since - PURGE_SUPERNODE_IDLE_LIMIT - 1;
        });
    };
    const auto idle_edge = [&](uint8_t n, int64_t since) {
        c.edges.add([&](peer_entry& e) {
            e.mac = {0x02, 0, 0, 0, 1, n};
            e.purgeable = 1;
            e.last_seen = since - PURGE_EDGE_IDLE_LIMIT - 1;
        });
    };
    const struct {
        int64_t now;
        std::size_t supernodes, edges;
        bool sorted;
    } passes[] = {
        {NOW, 0, 0, true},
        {NOW + 9, 1, 1, false},
        {NOW + 10, 0, 1, false},
        {NOW + 29, 0, 1, false},
        {NOW + 30, 0, 0, false},
        {NOW + 89, 0, 0, false},
        {NOW + 90, 0, 0, true},
    };
    periodic_table jobs = main_loop_jobs();
    silent(1, NOW);
    idle_edge(1, NOW);
    for (const auto& p : passes) {
        SCOPED_TRACE(p.now - NOW);
        busy.decrypt_hits = 5;
        if (p.now == NOW + 9) {
            silent(2, p.now);
            idle_edge(2, p.now);
        }
        run_due_jobs(ctx, jobs, p.now);
        EXPECT_EQ(ctx.federation->edges.size(), p.supernodes);
        EXPECT_EQ(c.edges.size(), p.edges);
        EXPECT_EQ(busy.decrypt_hits, p.sorted ? 0u : 5u);
        if (p.sorted) {
            EXPECT_EQ(order(ctx).front(), "busy");
        }
    }
    sn_context_term(ctx);
}

// ---- the loop under full load ----

std::atomic<int64_t> fake_now{1700000000};
int64_t fake_clock() {
    return fake_now.load();
}

// Answers each management datagram by noting, on the loop's own thread,
// how many edges the flooded community still has.
std::atomic<int> edges_seen{-1};
int note_edges(sn_context& ctx, const sockaddr*, socklen_t, const uint8_t*, std::size_t, int64_t) {
    const community_entry* c = ctx.communities.find("flooded", 7);
    edges_seen = c ? static_cast<int>(c->edges.size()) : 0;
    return 0;
}

// A PACKET of the plain community "flooded" for the edge 02:..:02.
std::vector<uint8_t> flood_frame() {
    const common_header h = make_header("flooded", MSG_TYPE_PACKET);
    msg_packet p{};
    p.src_mac = {0x02, 0, 0, 0, 0, 1};
    p.dst_mac = {0x02, 0, 0, 0, 0, 2};
    std::vector<uint8_t> buf(MAX_DATAGRAM);
    std::size_t len = 0;
    encode_packet(buf.data(), len, h, p);
    buf.resize(len + 512, 0x5a);
    return buf;
}

template <class Pred>
bool within(std::chrono::seconds limit, Pred done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// However busy the main socket keeps the loop, every pass still serves the
// management socket and runs the periodic work: once the clock moves on,
// the federation is refreshed and the idle edge purged while the flood lasts.
TEST(MainLoopUnderLoad, ManagementAndPeriodicWorkKeepRunning) {
    QEV_REQUIRE_PRIVATE_NETWORK();
    const int64_t start = fake_now.load();
    std::atomic<int> run{1};
    sn_context ctx;
    sn_context_init(ctx);
    header_key_setup(*ctx.federation);
    add_federation_to_communities(ctx);
    ctx.keep_running = &run;
    ctx.clock_seconds = fake_clock;
    const uint16_t main_port = free_udp_port();
    ctx.main_sock = open_udp_socket(main_port, 0x7f000001u);
    ctx.management_sock = open_udp_socket(free_udp_port(), 0x7f000001u);
    ASSERT_GE(ctx.main_sock, 0);
    ASSERT_GE(ctx.management_sock, 0);
    sockaddr_in mgmt_addr{};
    socklen_t mgmt_len = sizeof mgmt_addr;
    ::getsockname(ctx.management_sock, reinterpret_cast<sockaddr*>(&mgmt_addr), &mgmt_len);

    loopback_endpoint edge, supernode, flooder, requester;
    community_entry& c = add_community(ctx, "flooded", {.header_mode = HEADER_MODE_PLAIN});
    c.edges.add([&](peer_entry& e) {
        e.mac = {0x02, 0, 0, 0, 0, 2};
        e.sockaddr = edge.udp_sock();
        e.fd = ctx.main_sock;
        e.purgeable = 1;
        e.last_seen = start;
    });
    ctx.federation->edges.add([&](peer_entry& e) {
        e.mac = {0x02, 0, 0, 0, 0, 9};
        e.sockaddr = supernode.udp_sock();
        e.fd = ctx.main_sock;
        e.last_seen = start;  // heard just now: no refresh due yet
    });

    std::thread loop([&] { run_main_loop(ctx, note_edges); });
    // Bounded in count and time; each datagram waits only for the socket.
    std::atomic<bool> flooding{true};
    std::atomic<long> flooded{0};
    std::thread flood([&] {
        const std::vector<uint8_t> frame = flood_frame();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (long i = 0; i < 4'000'000 && flooding && std::chrono::steady_clock::now() < end; ++i) {
            flooder.sock.send_to(main_port, frame.data(), frame.size());
            flooded = i + 1;
        }
        flooding = false;
    });
    const auto ask = [&] {
        edges_seen = -1;
        ::sendto(requester.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&mgmt_addr), sizeof mgmt_addr);
        return within(std::chrono::seconds(10), [] { return edges_seen.load() >= 0; });
    };

    EXPECT_TRUE(edge.next(5000).has_value()) << "the loop relays the flood";
    EXPECT_TRUE(ask()) << "management is served under the flood";
    EXPECT_EQ(edges_seen.load(), 1);
    EXPECT_FALSE(supernode.next(200).has_value()) << "no refresh before its time";

    fake_now = start + 100;  // past the refresh interval and the edge's idle limit
    EXPECT_TRUE(supernode.next(10000).has_value()) << "refreshed under the flood";
    EXPECT_TRUE(ask());
    EXPECT_EQ(edges_seen.load(), 0) << "the idle edge is purged under the flood";
    EXPECT_TRUE(flooding.load()) << "the flood still ran: " << flooded.load();

    flooding = false;
    flood.join();
    request_stop(ctx);
    loop.join();
}

// ---- the management port's share of the loop ----

std::atomic<int> clock_reads{0};
int64_t counting_clock() {
    ++clock_reads;
    return 1700000000;
}

// The loop with the supernode's management port on loopback sockets of its
// own, run on a thread of its own once started.
struct served_loop {
    std::atomic<int> run{1};
    std::atomic<bool> ended{false};
    sn_context ctx;
    sockaddr_in mgmt_addr{};
    std::thread loop;

    served_loop() {
        sn_context_init(ctx);
        add_federation_to_communities(ctx);
        ctx.keep_running = &run;
        ctx.mgmt_pass_hash = hash64("qev", 3);
        ctx.main_sock = open_udp_socket(free_udp_port(), 0x7f000001u);
        ctx.management_sock = open_udp_socket(free_udp_port(), 0x7f000001u);
        socklen_t len = sizeof mgmt_addr;
        ::getsockname(ctx.management_sock, reinterpret_cast<sockaddr*>(&mgmt_addr), &len);
    }
    ~served_loop() {
        if (!loop.joinable()) return;
        request_stop(ctx);
        loop.join();
    }
    void start() {
        loop = std::thread([this] {
            run_main_loop(ctx, sn_mgmt_loop_hooks);
            ended = true;
        });
    }
    void ask(const loopback_endpoint& from, const std::string& text) {
        ::sendto(from.fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&mgmt_addr),
                 sizeof mgmt_addr);
    }
};

// A stop that waits behind a run of reads is reached in the pass that finds
// them: the loop takes more than one request a pass.
TEST(MainLoopManagement, ReadsWaitingBeforeAStopAreTakenInThePassThatObeysIt) {
    served_loop sn;
    sn.ctx.clock_seconds = counting_clock;
    clock_reads = 0;
    loopback_endpoint requester;
    for (int i = 0; i < 20; ++i) sn.ask(requester, "r " + std::to_string(i) + " timestamps");
    sn.ask(requester, "w 99:1:qev stop");
    sn.start();
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return sn.ended.load(); }));
    // One reading for the start time and one for the only pass.
    EXPECT_EQ(clock_reads.load(), 2);
    const auto answers = requester.drain();
    ASSERT_EQ(answers.size(), 21u * 3);
    EXPECT_EQ(std::string(answers[61].begin(), answers[61].end()), "{\"_tag\":\"99\",\"_type\":\"row\",\"keep_running\":0}\n");
}

// While a long reply is under way the loop does not wait for traffic: the
// slices follow each other with nothing else arriving.
TEST(MainLoopManagement, LongReplyGoesOnWithoutTrafficToWakeTheLoop) {
    served_loop sn;
    // Not purgeable: the loop's first pass purges.
    community_entry& c = add_community(sn.ctx, "many");
    for (uint8_t i = 1; i <= 40; ++i) c.edges.add([&](peer_entry& e) { e.mac = {0x02, 0, 0, 0, 0, i}; });
    mgmt_replies_of(sn.ctx).budgets.rows_per_pass = 4;
    sn.start();
    loopback_endpoint requester;
    sn.ask(requester, "r 1 edges");
    std::size_t rows = 0;
    bool ended = false;
    while (!ended) {
        auto d = requester.next(3000);
        ASSERT_TRUE(d.has_value()) << "after " << rows << " rows";
        const std::string text(d->begin(), d->end());
        rows += text.find("\"_type\":\"row\"") != std::string::npos;
        ended = text == "{\"_tag\":\"1\",\"_type\":\"end\",\"cmd\":\"edges\"}\n";
    }
    EXPECT_EQ(rows, 40u);
}

}  // namespace
