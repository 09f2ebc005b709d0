// The relay workers' threads: their share of the broadcast bounds, their
// start and stop, their sockets and wake-ups, and their part in the
// reclamation of the relay view.
#include "qev/worker_loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "loopback_endpoint.h"
#include "qev/control_queue.h"
#include "qev/qsbr.h"
#include "qev/relay_view_feed.h"
#include "qev/socket_group.h"
#include "qev/wire.h"
#include "tsan_test.h"
#include "wire_values.h"

using namespace std::chrono_literals;

namespace {

TEST(WorkerShare, EachWorkerGetsItsPartOfABoundAndNoBoundStaysNone) {
    struct share_case {
        uint32_t bound;
        std::size_t workers;
        uint32_t share;
    } cases[] = {
        {256, 1, 256}, {256, 4, 64}, {8000000, 3, 2666666}, {3, 4, 1}, {1, 64, 1}, {0, 4, 0}, {0, 1, 0},
    };
    for (const share_case& c : cases)
        EXPECT_EQ(worker_share(c.bound, c.workers), c.share) << c.bound << " over " << c.workers;
}

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool readable(int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, wait_ms) == 1 && (p.revents & POLLIN);
}

std::size_t readers_in_use(const qsbr_domain& d) {
    std::size_t n = 0;
    for (const qsbr_reader& r : d.readers) n += r.in_use.load() ? 1 : 0;
    return n;
}

int freed = 0;
void note_freed(void*) { ++freed; }

// Workers that wait hold up no reclamation (they are offline in their
// wait); a stop wakes each of them, however many, and gives their reader
// slots back. Each worker has its share of the bounds per second and the
// whole of the bound per frame and of what a share holds at once.
TSAN_TEST(WorkerPool, WaitingWorkersHoldNothingUpAndAStopEndsEveryOne) {
    auto d = std::make_unique<qsbr_domain>();
    std::atomic<int> run{1};
    worker_pool pool;
    worker_pool_setup setup;
    setup.count = 4;
    setup.keep_running = &run;
    setup.qsbr = d.get();
    setup.config.broadcast = {256, 8000000, 50000, nullptr};
    ASSERT_TRUE(worker_pool_start(pool, setup));
    ASSERT_EQ(pool.count, 4u);
    for (std::size_t k = 0; k < pool.count; ++k) {
        const broadcast_bounds& b = pool.workers[k].config.broadcast;
        EXPECT_EQ(pool.workers[k].index, k);
        EXPECT_EQ(pool.workers[k].config.workers, 4u);
        EXPECT_EQ(b.copies_per_address, 256u) << "a frame is one worker's";
        EXPECT_EQ(b.bytes_per_address, 2000000u);
        EXPECT_EQ(b.copies_per_community, 12500u);
        EXPECT_EQ(b.copies_at_once_of, 50000u) << "a share holds at once what one worker's would";
    }
    ASSERT_TRUE(within(5000ms, [&] { return readers_in_use(*d) == 4; })) << "every worker reads the view";

    freed = 0;
    static int record = 0;
    qsbr_retire(*d, &record, note_freed);
    qsbr_synchronize(*d);  // returns: no waiting worker holds anything
    EXPECT_EQ(freed, 1);

    worker_pool_stop(pool);
    EXPECT_EQ(pool.count, 0u);
    EXPECT_EQ(readers_in_use(*d), 0u);
    EXPECT_EQ(run.load(), 1) << "a stop of the pool is not a stop of the supernode";
}

// Worker K serves socket K alone: what a sender sends to it reaches that
// worker's queue, with the socket it came in on, and wakes the control
// thread.
TSAN_TEST(WorkerPool, EachWorkerServesItsOwnSocketAndWakesTheControlThread) {
    sn_context ctx;
    ASSERT_EQ(sn_context_init(ctx), 0);
    std::atomic<int> run{1};
    constexpr std::size_t N = 3;
    int socks[N];
    uint16_t ports[N];
    for (std::size_t k = 0; k < N; ++k) {
        socks[k] = open_udp_socket(0, 0x7f000001u);
        ASSERT_GE(socks[k], 0);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(socks[k], reinterpret_cast<sockaddr*>(&a), &len);
        ports[k] = ntohs(a.sin_port);
    }
    worker_pool pool;
    worker_pool_setup setup;
    setup.count = N;
    setup.sock4 = socks;
    setup.keep_running = &run;
    setup.qsbr = ctx.view.qsbr.get();
    setup.view = &ctx.view.writer->view;
    ASSERT_TRUE(worker_pool_start(pool, setup));

    // A registration with the supernode: the control thread's, whichever
    // path the worker runs.
    msg_register_super reg{};
    reg.edge_mac = {0x02, 0x77, 0, 0, 0, 1};
    const auto bytes = encoded([&](uint8_t* b, std::size_t& i) {
        encode_register_super(b, i, make_header("anyone", MSG_TYPE_REGISTER_SUPER), reg);
    });
    loopback_endpoint sender;
    for (std::size_t k = 0; k < N; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(sender.sock.send_to(ports[k], bytes.data(), bytes.size()));
        EXPECT_TRUE(readable(pool.control_wake_fd, 5000)) << "the control thread is woken";
        control_wake_clear(pool.control_wake_fd);
        for (std::size_t j = 0; j < N; ++j) {
            control_queue& q = *pool.workers[j].queue;
            const control_item* item = control_queue_front(q);
            EXPECT_EQ(item != nullptr, j == k) << "worker " << j;
            if (!item) continue;
            EXPECT_EQ(item->socket, socks[k]);
            EXPECT_EQ(item->len, bytes.size());
            control_queue_pop(q);
        }
    }
    worker_pool_stop(pool);
    for (int s : socks) ::close(s);
    sn_context_term(ctx);
}

}  // namespace
