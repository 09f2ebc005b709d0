// The relay workers of the running binary: their threads and names, relay
// between edges spread over them, the management port's sums over them,
// and an orderly stop.
#include <gtest/gtest.h>


#include <csignal>
#include <deque>
#include <set>
#include <thread>

#include "json_row.h"
#include "test_edge.h"
#include "tsan_test.h"

using namespace std::chrono_literals;

namespace {

// The value of `counter` (with `label` = `value`, when given) in the rows
// of a `traffic` reply, or -1.
long long traffic_count(udp_client& mgmt, uint16_t mgmt_port, const std::string& counter,
                        const std::string& value) {
    mgmt.send_to(mgmt_port, "r 7 traffic");
    long long found = -1;
    for (int i = 0; i < 64; ++i) {
        const auto text = mgmt.receive_text(2s);
        if (!text) break;
        const auto row = parse_json_object(*text);
        if (!row) break;
        if (member(*row, "_type") == "end") break;
        if (member(*row, "counter") == counter && (value.empty() || member(*row, "delivery") == value))
            found = std::stoll(member(*row, "count"));
    }
    return found;
}

class Workers : public ::testing::TestWithParam<std::size_t> {};

// Every worker thread is there under its name beside the control thread;
// frames between edges spread over the workers arrive whole; the
// management port counts them all, whichever thread relayed them; SIGTERM
// stops every thread in order.
TSAN_TEST_P(Workers, RelayBetweenEdgesOnEveryWorkerAndStopInOrder) {
    const std::size_t workers = GetParam();
    test_supernode sn;
    ASSERT_TRUE(sn.start({"--workers", std::to_string(workers)})) << sn.log();

    std::multiset<std::string> expected{"qev-control"};
    for (std::size_t k = 0; k < workers; ++k) expected.insert("qev-worker-" + std::to_string(k));
    // The log line that start() waits for comes just before the control
    // loop starts the workers.
    std::multiset<std::string> named;
    for (const auto end = std::chrono::steady_clock::now() + 5s;
         named != expected && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
        named.clear();
        for (const std::string& n : thread_names(sn.proc.pid()))
            if (n.rfind("qev-", 0) == 0) named.insert(n);
    }
    EXPECT_EQ(named, expected);

    // Enough senders (their ports) that the group's selector gives every
    // worker some of them (all but certainly: a worker left without any of
    // 24 has odds of 4 x (3/4)^24, below 1 in 200).
    constexpr std::size_t EDGES = 24;
    std::deque<test_edge> edges;
    for (std::size_t i = 0; i < EDGES; ++i) {
        edges.emplace_back(sn.port, "spread", make_mac(0x02, 0, 0, 0, 1, static_cast<uint8_t>(i)));
        const auto ack = edges.back().register_super();
        ASSERT_TRUE(ack.has_value()) << sn.log();
        ASSERT_EQ(ack->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
    }
    constexpr int ROUNDS = 3;
    for (int round = 0; round < ROUNDS; ++round)
        for (std::size_t i = 0; i < EDGES; ++i) {
            test_edge& to = edges[(i + 1) % EDGES];
            const std::string text = "round " + std::to_string(round) + " from " + std::to_string(i);
            const auto m = probe(edges[i], to, text);
            ASSERT_TRUE(m.has_value()) << text << "\n" << sn.log();
            EXPECT_EQ(m->hdr.msg_type, MSG_TYPE_PACKET);
            EXPECT_EQ(payload_text(*m), text);
        }

    // A worker counts a frame once its send has returned, which may be just
    // after the edge has it: the count is awaited, bounded.
    udp_client mgmt;
    const long long relayed = ROUNDS * EDGES;
    long long counted = -1;
    for (const auto end = std::chrono::steady_clock::now() + 5s;
         (counted = traffic_count(mgmt, sn.mgmt_port, "relayed_frames", "unicast")) != relayed &&
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
    }
    EXPECT_EQ(counted, relayed);

    sn.proc.signal(SIGTERM);
    const auto status = sn.proc.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << sn.log();
    EXPECT_EQ(*status, 0) << sn.log();
    EXPECT_NE(sn.log().find("shutting down..."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Counts, Workers, ::testing::Values(std::size_t{1}, std::size_t{4}),
                         [](const auto& i) { return "workers_" + std::to_string(i.param); });

}  // namespace
