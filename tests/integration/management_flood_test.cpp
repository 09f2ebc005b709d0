// The running binary with 20,000 edges while a local client asks for all of
// them a hundred times a second: the management port still answers, and a
// stop among the requests is obeyed at once.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "private_network.h"
#include "test_edge.h"

using namespace std::chrono_literals;

namespace {

constexpr unsigned EDGES = 20000;

TEST(ManagementFlood, StopIsObeyedDuringAnEdgesFlood) {
    QEV_REQUIRE_PRIVATE_NETWORK();
    const uint16_t port = free_udp_port();
    const uint16_t mgmt_port = free_udp_port();
    sn_process sn;
    ASSERT_TRUE(sn.start({"-p", "127.0.0.1:" + std::to_string(port), "-t", std::to_string(mgmt_port)}));
    ASSERT_TRUE(sn.wait_for_output("supernode started"));

    // One socket registers every edge, each with its own MAC and tunnel
    // address (so that none takes over another's record).
    test_edge reg(port, "flood", make_mac(0x02, 0, 0, 0, 0, 0));
    for (unsigned i = 1; i <= EDGES; ++i) {
        auto ack = reg.register_super({.tap_addr = ipv4(10, 64, 0, 0) + i,
                                       .tap_prefix = 10,
                                       .edge_mac = make_mac(0x02, 0, 0, static_cast<uint8_t>(i >> 16),
                                                            static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i))});
        ASSERT_TRUE(ack.has_value()) << "edge " << i;
        ASSERT_EQ(ack->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK) << "edge " << i;
    }

    // `r N edges` every 10 ms, bounded in count and time; the rows are read
    // and thrown away in between.
    std::atomic<bool> flooding{true};
    std::atomic<unsigned> asked{0};
    std::thread flood([&] {
        udp_client client;
        const auto start = std::chrono::steady_clock::now();
        char sink[2048];
        for (unsigned i = 0; i < 3000 && flooding && std::chrono::steady_clock::now() < start + 30s; ++i) {
            client.send_to(mgmt_port, "r " + std::to_string(i) + " edges");
            asked = i + 1;
            while (std::chrono::steady_clock::now() < start + (i + 1) * 10ms)
                if (::recv(client.fd(), sink, sizeof sink, MSG_DONTWAIT) < 0) std::this_thread::sleep_for(1ms);
        }
        flooding = false;
    });

    // Long enough for requests to pile up where each is served whole.
    while (asked.load() < 300 && flooding) std::this_thread::sleep_for(10ms);
    udp_client mgmt;
    ASSERT_TRUE(mgmt.send_to(mgmt_port, "r 7 timestamps"));
    auto first = mgmt.receive_text(3s);
    EXPECT_TRUE(first.has_value() && first->rfind("{\"_tag\":\"7\",", 0) == 0) << first.value_or("<nothing>");
    mgmt.receive_all(200ms);

    ASSERT_TRUE(mgmt.send_to(mgmt_port, "w 8:1:qev stop"));
    std::optional<std::string> stopped;
    while (auto row = mgmt.receive_text(5s)) {
        if (row->find("keep_running") != std::string::npos) {
            stopped = row;
            break;
        }
    }
    EXPECT_EQ(stopped.value_or("<no answer>"), "{\"_tag\":\"8\",\"_type\":\"row\",\"keep_running\":0}\n");
    const auto status = sn.wait_exit(5s);
    EXPECT_TRUE(status.has_value()) << "the stop was not obeyed";
    EXPECT_TRUE(flooding.load()) << "the flood had ended: " << asked.load();

    flooding = false;
    flood.join();
    show_output_on_failure(sn);
}

}  // namespace
