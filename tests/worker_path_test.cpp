// The view path against the context's: the same datagrams through
// process_udp on a context and through worker_drain on a worker over that
// context's view send the same datagrams to the same places and count the
// same drops; what the worker hands to the control thread, and when.
#include "qev/worker_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "qev/control_queue.h"
#include "qev/header_encryption.h"
#include "qev/qsbr.h"
#include "qev/relay_view_feed.h"
#include "qev/relay_worker.h"
#include "qev/timestamp.h"
#include "qev/worker_datagram.h"
#include "tsan_test.h"
#include "worker_cases.h"

namespace {

using batch = std::vector<std::vector<uint8_t>>;

const mac_address BROADCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const mac_address NOBODY = {0x02, 0, 0, 0, 0, 0x33};

std::string drops_text(const path_outcome& o) {
    std::string s;
    for (std::size_t i = 0; i < DROP_REASON_COUNT; ++i)
        if (o.drops[i]) s += std::string(drop_reason_name(static_cast<drop_reason>(i))) + "=" + std::to_string(o.drops[i]) + " ";
    return s;
}

class WorkerPath : public worker_cases {
protected:
    // Both paths relay alike with every registration passed on to every
    // supernode; what news adds (the control thread's forward to a
    // supernode that starts using an edge) is the interest tests' part.
    void SetUp() override {
        worker_cases::SetUp();
        ctx.federation_forward_all = 1;
    }

    // The PACKET head of `comm` the edges here send (no socket field).
    static constexpr std::size_t PACKET_HEAD = COMMON_HEADER_SIZE + 6 + 6 + 1 + 1;
};

struct differential_case {
    const char* what;
    worker_cases::who from;
    std::function<batch(WorkerPath&)> datagrams;
    bool sends;  // something is sent (a guard against cases that test nothing)
};

// One table of cases: each goes through both paths from the same state.
TEST_F(WorkerPath, SendsAndCountsWhatTheContextsPathDoes) {
    using self = WorkerPath;
    const time_stamp stale = make_time_stamp() - 3600 * TIME_STAMP_SECOND;
    const std::vector<differential_case> cases = {
        {"plain unicast", A, [](self& t) { return batch{t.packet("plain", 1, worker_case_mac(2))}; }, true},
        {"plain broadcast", A, [](self& t) { return batch{t.packet("plain", 1, BROADCAST)}; }, true},
        {"plain unknown destination to the federation", A,
         [](self& t) { return batch{t.packet("plain", 1, NOBODY)}; }, true},
        {"plain to an edge behind another supernode", A,
         [](self& t) { return batch{t.packet("plain", 1, worker_case_mac(40))}; }, true},
        {"from a supernode, unmodified", SN,
         [](self& t) { return batch{t.packet("plain", 9, worker_case_mac(2), 40, FLAG_FROM_SUPERNODE)}; }, true},
        {"from a supernode to an unknown edge", SN,
         [](self& t) { return batch{t.packet("plain", 9, NOBODY, 40, FLAG_FROM_SUPERNODE)}; }, false},
        {"flagged from a supernode we do not know", STRANGER,
         [](self& t) { return batch{t.packet("plain", 9, worker_case_mac(2), 40, FLAG_FROM_SUPERNODE)}; }, false},
        {"plain REGISTER", A, [](self& t) { return batch{t.reg("plain", 1, 2)}; }, true},
        {"REGISTER to a group", A,
         [](self& t) {
             std::vector<uint8_t> d = t.reg("plain", 1, 2);
             d[COMMON_HEADER_SIZE + 4 + 6] = 0x33;  // dst_mac 33:33:...: an IPv6 group
             d[COMMON_HEADER_SIZE + 4 + 7] = 0x33;
             return batch{d};
         },
         false},
        {"PING", A, [](self& t) { return batch{t.query("plain", 1, mac_address{})}; }, true},
        {"QUERY_PEER found", A, [](self& t) { return batch{t.query("plain", 1, worker_case_mac(3))}; }, true},
        {"too large to relay with the sender's address", A,
         [](self& t) { return batch{t.packet("plain", 1, worker_case_mac(2), MAX_DATAGRAM - PACKET_HEAD)}; }, false},
        {"TTL 0", A, [](self& t) { return batch{t.packet("plain", 1, worker_case_mac(2), 40, 0, 0)}; }, false},
        {"short", A, [](self&) { return batch{std::vector<uint8_t>(10, 3)}; }, false},
        {"junk", STRANGER, [](self&) { return batch{std::vector<uint8_t>(80, 0x77)}; }, false},
        {"unknown community", A, [](self& t) { return batch{t.packet("nowhere", 1, worker_case_mac(2))}; }, false},
        {"plain header to an encrypted community", A,
         [](self& t) { return batch{t.packet("crypt", 1, worker_case_mac(2))}; }, false},
        {"encrypted unicast", A,
         [](self& t) {
             return batch{t.sealed("crypt", t.packet("crypt", 1, worker_case_mac(2)), true, PACKET_HEAD)};
         },
         true},
        {"encrypted broadcast", A,
         [](self& t) { return batch{t.sealed("crypt", t.packet("crypt", 1, BROADCAST), true, PACKET_HEAD)}; },
         true},
        {"encrypted from a supernode", SN,
         [](self& t) {
             return batch{t.sealed("crypt", t.packet("crypt", 9, worker_case_mac(2), 40, FLAG_FROM_SUPERNODE), true,
                                         PACKET_HEAD)};
         },
         true},
        {"encrypted REGISTER and its replay", A,
         [](self& t) {
             const std::vector<uint8_t> d = t.sealed("crypt", t.reg("crypt", 1, 2));
             return batch{d, d};
         },
         true},
        {"encrypted PACKET and its replay within the jitter", A,
         [](self& t) {
             const std::vector<uint8_t> d = t.sealed("crypt", t.packet("crypt", 1, worker_case_mac(2)), true, PACKET_HEAD);
             return batch{d, d};
         },
         true},
        {"stamp out of the clock's frame", A,
         [stale](self& t) {
             return batch{t.sealed("crypt", t.packet("crypt", 1, worker_case_mac(2)), true, PACKET_HEAD, stale)};
         },
         false},
        {"encrypted PING and QUERY_PEER", B,
         [](self& t) {
             return batch{t.sealed("crypt", t.query("crypt", 2, mac_address{})),
                                t.sealed("crypt", t.query("crypt", 2, worker_case_mac(1)))};
         },
         true},
        {"users: dynamic pair, first payload bytes covered", A,
         [](self& t) {
             return batch{t.sealed("keyed", t.packet("keyed", 1, worker_case_mac(2)), true, PACKET_HEAD + 16)};
         },
         true},
        {"users: broadcast", B,
         [](self& t) { return batch{t.sealed("keyed", t.packet("keyed", 2, BROADCAST), true, PACKET_HEAD + 16)}; },
         true},
        {"users: static pair refused", A,
         [](self& t) {
             return batch{t.sealed("keyed", t.packet("keyed", 1, worker_case_mac(2)), false, PACKET_HEAD + 16)};
         },
         false},
    };
    for (const differential_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::vector<uint8_t>> datagrams = c.datagrams(*this);
        const std::vector<time_stamp> cells = save_replay_cells();
        const path_outcome table = through_table(c.from, datagrams);
        restore_replay_cells(cells);
        const path_outcome view = through_worker(c.from, datagrams);
        EXPECT_EQ(view.handed_over, 0u);
        EXPECT_EQ(!table.sent.empty(), c.sends);
        EXPECT_EQ(view.sent, table.sent);
        EXPECT_EQ(view.drops, table.drops) << "worker: " << drops_text(view) << " table: " << drops_text(table);
        EXPECT_EQ(view.relayed, table.relayed);
        EXPECT_EQ(view.fwd, table.fwd);
        EXPECT_EQ(view.broadcast, table.broadcast);
        EXPECT_EQ(view.errors, table.errors);
    }
}

// Under load, with the share of senders of no known community used up on
// both paths, a federated supernode's encrypted forwards still go through
// (its address is never charged to that share) where a stranger's are shed.
int64_t spent_clock() { return 1'000'000'000; }

TEST_F(WorkerPath, SupernodeForwardsAreNeverShedUnderLoad) {
    for (junk_budget* b : {&ctx.junk, &worker->w.path->junk}) {
        b->clock_ns = spent_clock;
        b->window_start = spent_clock();
        b->used_ns = b->share_ns;
    }
    const std::vector<uint8_t> forward =
        sealed("crypt", packet("crypt", 9, worker_case_mac(2), 40, FLAG_FROM_SUPERNODE), true, PACKET_HEAD);
    const std::size_t shed = static_cast<std::size_t>(drop_reason::junk_shed);
    struct load_case {
        who from;
        uint64_t shed;
    } cases[] = {{SN, 0}, {STRANGER, 1}};
    for (const load_case& c : cases) {
        SCOPED_TRACE(c.from);
        ctx.rx_backlog = 1;  // the table path: one more waits
        const path_outcome table = through_table(c.from, {forward});
        ctx.rx_backlog = 0;
        EXPECT_EQ(table.drops[shed], c.shed);
        EXPECT_EQ(table.sent.empty(), c.shed != 0);
        // The worker: the first of a batch of two has one behind it.
        const uint64_t shed_before = worker->w.counters.drops[shed];
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(at(c.from).sock.send_to(worker->socket.port(), forward.data(), forward.size()));
        EXPECT_EQ(worker->drain(WORKER_CASE_NOW), 2);
        EXPECT_EQ(worker->w.counters.drops[shed] - shed_before, c.shed);
        for (loopback_endpoint& e : ends) e.drain();
    }
}

// Datagrams of the cases above with bytes flipped or cut (a seeded walk):
// whatever the worker decides itself, it decides as the context's path
// does. What it hands over is taken off its queue and not compared.
TEST_F(WorkerPath, MutatedDatagramsGoTheSameWayThroughBoth) {
    // The community shares refill on a clock that the two paths read at
    // different moments; unbounded, they cannot tell the paths apart.
    ctx.broadcast.copies_per_community = 0;
    worker->w.config.broadcast.copies_per_community = 0;
    std::mt19937 rng(0x5EED);
    std::size_t compared = 0;
    for (int round = 0; round < 2000; ++round) {
        batch bases = {packet("plain", 1, worker_case_mac(2)),
                       packet("plain", 1, BROADCAST),
                       reg("plain", 1, 3),
                       query("plain", 1, worker_case_mac(2)),
                       query("plain", 1, mac_address{}),
                       packet("plain", 9, worker_case_mac(2), 40, FLAG_FROM_SUPERNODE),
                       sealed("crypt", packet("crypt", 1, worker_case_mac(2)), true, PACKET_HEAD)};
        std::vector<uint8_t> d = bases[rng() % bases.size()];
        const unsigned flips = 1 + rng() % 3;
        for (unsigned i = 0; i < flips; ++i) d[rng() % std::min<std::size_t>(d.size(), 40)] ^= static_cast<uint8_t>(1u << (rng() % 8));
        // Not to nothing: a drain passes over an empty datagram, the
        // table path's own drain too.
        if (rng() % 8 == 0) d.resize(1 + rng() % (d.size() - 1));
        const who from = rng() % 3 == 0 ? SN : A;
        SCOPED_TRACE(::testing::Message() << "round " << round);

        const std::vector<time_stamp> cells = save_replay_cells();
        const path_outcome table = through_table(from, {d});
        relay_view_pass(ctx);
        restore_replay_cells(cells);
        const path_outcome view = through_worker(from, {d});
        while (const control_item* item = control_queue_front(*worker->queue)) {
            (void)item;
            control_queue_pop(*worker->queue);
        }
        if (view.handed_over) continue;
        ++compared;
        EXPECT_EQ(view.sent, table.sent);
        EXPECT_EQ(view.drops, table.drops) << "worker: " << drops_text(view) << " table: " << drops_text(table);
        EXPECT_EQ(view.relayed, table.relayed);
        if (HasFailure()) break;
    }
    EXPECT_GT(compared, 1000u);
}

// A worker drains on a thread of its own, online in the view's domain and
// quiescent after each batch, while this thread, the control thread here,
// registers and removes edges, publishes the probe list, reclaims and sums
// the worker's counters: the sanitizer run sees no race, and every frame to
// the edge that stays is relayed and counted.
TSAN_TEST_F(WorkerPath, DrainsOnItsOwnThreadWhileTheControlThreadWrites) {
    relay_worker& w = worker->w;
    w.qsbr = ctx.view.qsbr.get();
    std::atomic<bool> stop{false};
    std::thread drainer([&] {
        w.reader = qsbr_register(*w.qsbr);
        while (!stop.load()) {
            worker_drain(w, w.sock4, WORKER_CASE_NOW);
            qsbr_quiescent(*w.qsbr, w.reader);
        }
        qsbr_unregister(w.reader);
    });
    constexpr int FRAMES = 150;
    const std::vector<uint8_t> frame = packet("plain", 1, worker_case_mac(2));
    uint32_t seen = 0;
    for (int i = 0; i < FRAMES; ++i) {
        at(A).sock.send_to(worker->socket.port(), frame.data(), frame.size());
        loopback_endpoint& newcomer = at(STRANGER);
        peer_entry& e = add_peer_at(plain->edges, worker_case_mac(static_cast<uint8_t>(100 + i)), newcomer,
                                    WORKER_CASE_NOW);
        if (i % 2) plain->edges.erase(&e);
        relay_view_pass(ctx);
        const sn_counters total = counters_total(ctx.counters, &w, 1);
        EXPECT_GE(total.fwd, seen);
        seen = total.fwd;
    }
    for (int i = 0; i < 500 && counters_total(ctx.counters, &w, 1).fwd < FRAMES; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    drainer.join();
    EXPECT_EQ(w.counters.fwd, static_cast<uint32_t>(FRAMES));
    EXPECT_EQ(w.counters.relayed[static_cast<std::size_t>(relayed::frame_unicast)], static_cast<uint64_t>(FRAMES));
}

}  // namespace
