// The running binary at its default verbosity under a flood of datagrams
// that each cost a log line (anyone can send them): a bounded number of
// lines, and one line with the count of the rest once the flood is over.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "federation_support.h"
#include "private_network.h"
#include "qev/log.h"
#include "qev/wire.h"
#include "sn_process.h"
#include "wire_values.h"

using namespace std::chrono_literals;

namespace {

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A PING (a QUERY_PEER for no one) with no hop left, of any community.
std::vector<uint8_t> ttl0_ping() {
    return encoded([](uint8_t* b, std::size_t& i) {
        encode_query_peer(b, i, make_header("anyname", MSG_TYPE_QUERY_PEER, 0, 0), msg_query_peer{});
    });
}

TEST(LogFlood, ExpiredTtlFloodWritesTenLinesASecondAndTheCount) {
    QEV_REQUIRE_PRIVATE_NETWORK();
    const uint16_t port = free_udp_port();
    const uint16_t mgmt_port = free_udp_port();
    sn_process sn;
    ASSERT_TRUE(sn.start({"-p", "127.0.0.1:" + std::to_string(port), "-t", std::to_string(mgmt_port)}));
    ASSERT_TRUE(sn.wait_for_output("supernode started"));

    constexpr int FLOOD = 3000;
    const std::vector<uint8_t> ping = ttl0_ping();
    udp_client out;
    const auto flood_start = std::chrono::steady_clock::now();
    for (int i = 0; i < FLOOD; ++i) {
        ASSERT_TRUE(out.send_to(port, ping.data(), ping.size()));
        if (i % 100 == 99) {
            std::this_thread::sleep_for(1ms);  // within the socket's buffer
            sn.output();                       // and the log's pipe
        }
    }
    const auto flood_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - flood_start).count();

    // Once the flood has been over for the limiter's quiet time, any pass of
    // the loop (here the one that answers the management request) writes
    // the count.
    const auto quiet_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(LOG_LIMIT_QUIET_MS) + 500ms;
    while (std::chrono::steady_clock::now() < quiet_end) {
        std::this_thread::sleep_for(100ms);
        sn.output();
    }
    udp_client mgmt;
    uint64_t dropped = 0;
    auto rows = mgmt_read(mgmt, mgmt_port, "drops");
    ASSERT_TRUE(rows.has_value());
    for (const mgmt_row& r : *rows)
        if (row_value(r, "reason") == "expired_ttl") dropped = std::stoull(row_value(r, "count"));
    EXPECT_GT(dropped, static_cast<uint64_t>(FLOOD / 2)) << "the flood did not arrive";

    const std::string count_line = "similar messages suppressed: expired TTL";
    EXPECT_TRUE(sn.wait_for_output(count_line, 5s));
    sn.signal(SIGTERM);
    EXPECT_TRUE(sn.wait_exit(10s).has_value());

    const std::string log = sn.output();
    const std::size_t lines = count_of(log, "WARNING: expired TTL\n");
    EXPECT_GE(lines, LOG_LIMIT_LINES);
    EXPECT_LE(lines, LOG_LIMIT_LINES * static_cast<std::size_t>(flood_seconds + 2));
    std::smatch m;
    const bool counted = std::regex_search(log, m, std::regex("WARNING: ([0-9]+) " + count_line + "\n"));
    EXPECT_TRUE(counted);
    if (counted) {
        EXPECT_EQ(lines + std::stoull(m[1].str()), dropped) << "every datagram is either a line or counted";
    }
    EXPECT_EQ(count_of(log, count_line), 1u);
    show_output_on_failure(sn);
}

}  // namespace
