// The running binary under a flood of its main port: the management port
// still answers, each request within seconds, while the flood goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "private_network.h"
#include "sn_process.h"

using namespace std::chrono_literals;

namespace {

TEST(FloodedMainPort, ManagementIsStillAnswered) {
    QEV_REQUIRE_PRIVATE_NETWORK();
    const uint16_t port = free_udp_port();
    const uint16_t mgmt_port = free_udp_port();
    sn_process sn;
    ASSERT_TRUE(sn.start({"-p", "127.0.0.1:" + std::to_string(port), "-t", std::to_string(mgmt_port)}));
    ASSERT_TRUE(sn.wait_for_output("supernode started"));

    // Datagrams that look like encrypted headers of no community: each costs
    // the supernode a walk of trial decryption. Bounded in count and time.
    std::atomic<bool> flooding{true};
    std::atomic<long> sent{0};
    std::thread flood([&] {
        udp_client out;
        std::vector<uint8_t> junk(600);
        uint32_t x = 12345;
        const auto end = std::chrono::steady_clock::now() + 30s;
        for (long i = 0; i < 10'000'000 && flooding && std::chrono::steady_clock::now() < end; ++i) {
            for (std::size_t k = 0; k < 24; ++k) junk[k] = static_cast<uint8_t>(x = x * 1103515245u + 12345u);
            out.send_to(port, junk.data(), junk.size());
            sent = i + 1;
        }
        flooding = false;
    });

    udp_client mgmt;
    while (sent.load() < 10000 && flooding) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(mgmt.send_to(mgmt_port, "help"));
        auto answer = mgmt.receive_text(5s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_NE(answer->find("Help for supernode management console"), std::string::npos) << *answer;
    }
    EXPECT_TRUE(flooding.load()) << "the flood ended before the answers came: " << sent.load();

    flooding = false;
    flood.join();
    sn.signal(SIGTERM);
    EXPECT_TRUE(sn.wait_exit(10s).has_value());
    show_output_on_failure(sn);
}

}  // namespace
