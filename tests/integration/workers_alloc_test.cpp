// Relaying through four workers makes no heap allocation on a worker
// thread: the supernode runs with an allocation counter preloaded
// (tests/alloc_counter), which counts every malloc and its relatives by the
// name of the thread that calls it, while edges spread over all four workers
// relay unicast, broadcast and multicast frames and registrations to each
// other and ping and query the supernode, in a plain and an encrypted
// community. What the first datagrams set up for the whole run is left out:
// counting starts after one round of everything.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <deque>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "alloc_counts.h"
#include "qev/socket_group.h"
#include "test_edge.h"
#include "workers_test.h"

using namespace std::chrono_literals;

namespace {

// The counter to preload; none in a sanitizer build, whose allocator is the
// sanitizer's.
#ifdef QEV_ALLOC_COUNTER_LIBRARY
const char* const ALLOC_COUNTER = QEV_ALLOC_COUNTER_LIBRARY;
#else
const char* const ALLOC_COUNTER = nullptr;
#endif

constexpr std::size_t WORKERS = 4;
const char* const COMMUNITIES[] = {"alloc-plain", "alloc-secret"};
const mac_address BROADCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const mac_address MULTICAST = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x07};

// The counter's file, mapped here too.
struct shared_counts {
    std::string path;
    alloc_counts* counts = nullptr;

    explicit shared_counts(const temp_dir& dir) : path(dir.write("alloc.counts", "")) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        if (::ftruncate(fd, sizeof(alloc_counts)) == 0) {
            void* p = ::mmap(nullptr, sizeof(alloc_counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) counts = static_cast<alloc_counts*>(p);
        }
        ::close(fd);
    }
    ~shared_counts() {
        if (counts) ::munmap(counts, sizeof(alloc_counts));
    }
    shared_counts(const shared_counts&) = delete;
    shared_counts& operator=(const shared_counts&) = delete;
};

class WorkersAllocation : public ::testing::Test {
protected:
    temp_dir dir;
    test_supernode sn;
    std::deque<test_edge> edges;  // in pairs: 0 and 1, 2 and 3, ...
    std::size_t sent_unicast = 0;
    std::size_t received_packets = 0;

    // Pairs in each community until the edges' sockets reach every worker
    // (the group's program picks by source address and port).
    void make_pairs() {
        for (uint8_t c = 0; c < 2; ++c) {
            std::set<std::size_t> reached;
            for (uint8_t pair = 0; pair < 32 && (reached.size() < WORKERS || pair < 2); ++pair) {
                for (uint8_t side = 0; side < 2; ++side) {
                    test_edge& e = edges.emplace_back(sn.port, COMMUNITIES[c], make_mac(0x02, 0xA1, c, pair, side, 1));
                    if (c == 1) e.encrypt_headers();
                    reached.insert(socket_group_pick4(0x7f000001u, e.port(), WORKERS));
                }
            }
            ASSERT_EQ(reached.size(), WORKERS) << COMMUNITIES[c];
        }
        for (test_edge& e : edges) {
            auto r = e.register_super();
            ASSERT_TRUE(r.has_value()) << sn.log();
            ASSERT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
        }
    }

    test_edge& partner(std::size_t i) { return edges[i ^ 1]; }

    // `rounds` of every edge's traffic; then what arrives is read until
    // the edges have been quiet for a while.
    void relay(int rounds) {
        for (int r = 0; r < rounds; ++r) {
            for (std::size_t i = 0; i < edges.size(); ++i) {
                test_edge& e = edges[i];
                const std::vector<uint8_t> payload(200, static_cast<uint8_t>(r));
                ASSERT_TRUE(e.send_packet(partner(i).mac, payload));
                ++sent_unicast;
                switch (r % 8) {
                case 0:
                    ASSERT_TRUE(e.send_packet(BROADCAST, payload));
                    break;
                case 2:
                    ASSERT_TRUE(e.send_packet(MULTICAST, payload));
                    break;
                case 4:
                    ASSERT_TRUE(e.query_peer(mac_address{}));
                    break;
                case 5:
                    ASSERT_TRUE(e.query_peer(partner(i).mac));
                    break;
                case 6:
                    ASSERT_TRUE(e.send_register(partner(i).mac));
                    break;
                default:
                    break;
                }
            }
            if (r % 4 == 3) drain(0ms);
        }
        drain(300ms);
    }

    void drain(std::chrono::milliseconds quiet) {
        sn.log();  // keeps the log's pipe from filling up
        for (test_edge& e : edges)
            for (const parsed_msg& m : e.receive_all(quiet == 0ms ? quiet : 20ms))
                received_packets += m.hdr.msg_type == MSG_TYPE_PACKET;
        if (quiet == 0ms) return;
        // Until one pass over all edges finds nothing.
        for (int pass = 0; pass < 50; ++pass) {
            std::size_t got = 0;
            for (test_edge& e : edges)
                for (const parsed_msg& m : e.receive_all(0ms)) {
                    ++got;
                    received_packets += m.hdr.msg_type == MSG_TYPE_PACKET;
                }
            if (got == 0) break;
            std::this_thread::sleep_for(quiet / 10);
        }
    }
};

TEST_F(WorkersAllocation, RelayingThroughFourWorkersAllocatesNothingOnThem) {
    QEV_REQUIRE_SERVING_WORKERS();
    if (!ALLOC_COUNTER) GTEST_SKIP() << "no allocation counter in a sanitizer build: the sanitizer's allocator is in place";
    shared_counts shared(dir);
    ASSERT_NE(shared.counts, nullptr);
    std::string list;
    for (const char* c : COMMUNITIES) list += std::string(c) + "\n";
    const std::string path = dir.write("community.list", list);
    // At the default verbosity, as a supernode runs.
    sn_process& p = sn.proc;
    ASSERT_TRUE(p.start({"-p", std::to_string(sn.port), "-t", std::to_string(sn.mgmt_port), "--workers",
                         std::to_string(WORKERS), "-c", path},
                        "",
                        {std::string("LD_PRELOAD=") + ALLOC_COUNTER,
                         std::string(ALLOC_COUNT_FILE_VARIABLE) + "=" + shared.path}));
    ASSERT_TRUE(p.wait_for_output("supernode started")) << p.output();
    EXPECT_GT(shared.counts->elsewhere.load(), 0u) << "the counter is not in the supernode";

    // The workers may get their names a moment after the start is logged.
    std::size_t workers = 0;
    for (int look = 0; look < 100 && workers < WORKERS; ++look) {
        if (look > 0) std::this_thread::sleep_for(50ms);
        workers = 0;
        for (const std::string& name : thread_names(p.pid())) workers += name.rfind("qev-worker-", 0) == 0;
    }
    ASSERT_EQ(workers, WORKERS) << "the supernode's threads are not named as the counter expects";

    ASSERT_NO_FATAL_FAILURE(make_pairs());
    // The first datagrams of each kind on each worker may set up what
    // lives for the whole run.
    ASSERT_NO_FATAL_FAILURE(relay(8));
    const uint64_t before = shared.counts->on_workers.load();
    sent_unicast = 0;
    received_packets = 0;
    ASSERT_NO_FATAL_FAILURE(relay(64));

    EXPECT_EQ(shared.counts->on_workers.load(), before)
        << "the latest on " << shared.counts->last_worker_thread << " took "
        << shared.counts->last_worker_size.load() << " bytes";
    // Every unicast frame and more (broadcast copies) arrived: the frames
    // really went through the workers.
    EXPECT_GE(received_packets, sent_unicast) << "of " << sent_unicast << " unicast frames and the broadcasts";
    show_output_on_failure(p);
}

}  // namespace
