// Broadcast frames through the running binary, with edges registered where
// an attacker would put them: many at one socket, at the sender's own
// socket, at the ports of one address. Each socket gets one copy, the
// sender none, one address no more than its bounds allow (the rest counted),
// one community no more than its share, and an honest site of 200 edges
// behind one NAT address everything under the defaults. Spoofed
// registrations run in a network of their own.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "federation_support.h"
#include "private_network.h"
#include "test_edge.h"

using namespace std::chrono_literals;

namespace {

constexpr mac_address BROADCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

mac_address edge_mac(uint8_t site, uint16_t n) {
    return make_mac(0x02, 0xbc, site, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 1);
}

class Broadcast : public ::testing::Test {
protected:
    private_network_member net;
    std::deque<test_supernode> nodes;
    udp_client mgmt;
    uint32_t next_tap = ipv4(10, 77, 0, 1);

    void SetUp() override {
        if (!net.entered) GTEST_SKIP() << net.why;
    }
    void TearDown() override {
        if (!nodes.empty()) stop_nodes(nodes);
    }

    test_supernode& start(const std::vector<std::string>& extra = {}) {
        test_supernode& sn = nodes.emplace_back();
        EXPECT_TRUE(sn.start(extra)) << sn.log();
        return sn;
    }
    // Registers `mac` from the edge's socket, with a tunnel address of its
    // own so that it gets a record of its own.
    void register_at(test_edge& at, const mac_address& mac) {
        auto r = at.register_super({.tap_addr = next_tap++, .tap_prefix = 24, .edge_mac = mac});
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
    }
    // PACKETs that arrive at `e` within the quiet time.
    std::size_t packets_at(test_edge& e) {
        std::size_t n = 0;
        for (const parsed_msg& m : e.receive_all(150ms)) n += m.hdr.msg_type == MSG_TYPE_PACKET;
        return n;
    }
    uint64_t drops(test_supernode& sn, const std::string& reason) {
        sn.log();  // keep the log pipe drained
        auto rows = mgmt_read(mgmt, sn.mgmt_port, "drops");
        EXPECT_TRUE(rows.has_value()) << "the management port did not answer";
        if (rows)
            for (const auto& r : *rows)
                if (row_value(r, "reason") == reason) return std::stoull(row_value(r, "count"));
        return 0;
    }
};

// K spoofed edges at a victim's socket and more at the sender's own: one
// copy for the victim per frame, none back to the sender.
TEST_F(Broadcast, OneCopyPerSocketAndNoneBackToTheSender) {
    constexpr uint16_t K = 50;
    test_supernode& sn = start();
    test_edge sender{sn.port, "bcast", edge_mac(1, 0)};
    test_edge victim{sn.port, "bcast", edge_mac(2, 0)};
    test_edge honest{sn.port, "bcast", edge_mac(3, 0)};
    register_at(sender, sender.mac);
    register_at(honest, honest.mac);
    for (uint16_t i = 0; i < K; ++i) register_at(victim, edge_mac(2, i));
    for (uint16_t i = 1; i <= 5; ++i) register_at(sender, edge_mac(1, i));

    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE(sender.send_packet(BROADCAST, std::vector<uint8_t>(64, static_cast<uint8_t>(frame))));
        EXPECT_EQ(packets_at(victim), 1u);
        EXPECT_EQ(packets_at(honest), 1u);
        EXPECT_EQ(packets_at(sender), 0u) << "a copy came back to the sender's socket";
    }
    EXPECT_EQ(drops(sn, "broadcast_limited") + drops(sn, "broadcast_shed"), 0u);
}

// A bound of bytes per second as the option gives it: relay workers share
// it, each with its part, so under the suite's worker switch each worker
// gets what one worker alone has. A bound per frame is not shared, nor is
// what a community's share holds at once.
std::string per_second(uint32_t bound) {
    return std::to_string(bound * test_workers());
}

// Eight edges at eight ports of 127.0.0.1: a bound per frame, a bound of
// bytes per second, and 0 for none. What is held back is counted.
TEST_F(Broadcast, CopiesTowardOneAddressStayWithinItsBounds) {
    constexpr std::size_t PAYLOAD = 54;  // a relayed frame of 100 bytes
    const struct {
        std::vector<std::string> options;
        std::size_t delivered;
    } cases[] = {
        {{"--max-broadcast-copies-per-address", "3"}, 3},
        {{"--max-broadcast-copies-per-address", "0", "--max-broadcast-bytes-per-address", "0"}, 8},
        {{"--max-broadcast-bytes-per-address", per_second(300)}, 3},
        {{}, 8},
    };
    uint8_t site = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "defaults" : c.options[0] + " " + c.options[1]);
        test_supernode& sn = start(c.options);
        ++site;
        test_edge sender{sn.port, "bcast", edge_mac(site, 0)};
        register_at(sender, sender.mac);
        std::deque<test_edge> ports;
        for (uint16_t i = 1; i <= 8; ++i) register_at(ports.emplace_back(sn.port, "bcast", edge_mac(site, i)), edge_mac(site, i));

        ASSERT_TRUE(sender.send_packet(BROADCAST, std::vector<uint8_t>(PAYLOAD, 0x5a)));
        std::size_t delivered = 0;
        for (test_edge& e : ports) delivered += packets_at(e);
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(drops(sn, "broadcast_limited"), 8 - c.delivered);
    }
}

// With its share used up a community's broadcast stops part-way (counted);
// another community's broadcast still reaches all of its edges, and a
// unicast frame still goes through.
TEST_F(Broadcast, ACommunityPastItsShareDoesNotHoldBackAnother) {
    test_supernode& sn =
        start({"--max-broadcast-copies-per-community", "100", "--max-broadcast-copies-per-address", "0"});
    std::deque<test_edge> busy, quiet;
    for (uint16_t i = 0; i < 12; ++i) register_at(busy.emplace_back(sn.port, "busy", edge_mac(20, i)), edge_mac(20, i));
    for (uint16_t i = 0; i < 3; ++i) register_at(quiet.emplace_back(sn.port, "quiet", edge_mac(21, i)), edge_mac(21, i));

    // 100 a second hold five copies at once (each relay worker as many, at
    // its part of the rate), refilled at one per 10 ms: the
    // busy community's three frames for eleven edges use its share up, the
    // quiet one's two frames for two edges fit into its own.
    for (int frame = 0; frame < 3; ++frame) ASSERT_TRUE(busy[0].send_packet(BROADCAST, std::vector<uint8_t>(64, 1)));
    for (int frame = 0; frame < 2; ++frame) ASSERT_TRUE(quiet[0].send_packet(BROADCAST, std::vector<uint8_t>(64, 2)));
    std::size_t busy_copies = 0;
    for (std::size_t i = 1; i < busy.size(); ++i) busy_copies += packets_at(busy[i]);
    EXPECT_GE(busy_copies, 4u);
    EXPECT_LT(busy_copies, 15u);
    EXPECT_GT(drops(sn, "broadcast_shed"), 0u);
    for (std::size_t i = 1; i < quiet.size(); ++i) EXPECT_EQ(packets_at(quiet[i]), 2u) << i;
    auto m = probe(busy[1], busy[2], "still relayed");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(payload_text(*m), "still relayed");
}

// The case the defaults are chosen for: 200 edges behind one NAT address
// (ports of 127.0.0.1), each sending one broadcast of 100 bytes within a
// second. Every edge gets every other edge's frame, and nothing is dropped.
TEST_F(Broadcast, HonestSiteBehindOneAddressIsServedInFullUnderTheDefaults) {
    constexpr uint16_t SITE = 200;
    // Without -v: 40,000 copies would make as many log lines.
    sn_process sn;
    const uint16_t port = free_udp_port();
    const uint16_t mgmt_port = free_udp_port();
    ASSERT_TRUE(sn.start({"-p", "127.0.0.1:" + std::to_string(port), "-t", std::to_string(mgmt_port)}));
    ASSERT_TRUE(sn.wait_for_output("supernode started")) << sn.output();
    std::deque<test_edge> site;
    for (uint16_t i = 0; i < SITE; ++i) {
        test_edge& e = site.emplace_back(port, "site", edge_mac(30, i));
        const int rcvbuf = 4 << 20;
        ::setsockopt(e.sock.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        register_at(e, e.mac);
    }

    const auto start = std::chrono::steady_clock::now();
    for (uint16_t i = 0; i < SITE; ++i) {
        std::this_thread::sleep_until(start + i * 5ms);
        ASSERT_TRUE(site[i].send_packet(BROADCAST, std::vector<uint8_t>(100, static_cast<uint8_t>(i))));
    }
    // Counted straight off the sockets: 39,800 datagrams in all.
    std::vector<std::size_t> got(SITE, 0);
    std::size_t total = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    uint8_t buf[MAX_DATAGRAM];
    while (total < std::size_t{SITE} * (SITE - 1) && std::chrono::steady_clock::now() < deadline) {
        bool any = false;
        for (uint16_t i = 0; i < SITE; ++i)
            while (::recv(site[i].sock.fd(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
                ++got[i];
                ++total;
                any = true;
            }
        if (!any) std::this_thread::sleep_for(10ms);
    }
    for (uint16_t i = 0; i < SITE; ++i) EXPECT_EQ(got[i], SITE - 1u) << "edge " << i;
    auto rows = mgmt_read(mgmt, mgmt_port, "drops");
    ASSERT_TRUE(rows.has_value());
    for (const auto& r : *rows) {
        if (row_value(r, "reason").rfind("broadcast_", 0) == 0) {
            EXPECT_EQ(row_value(r, "count"), "0") << row_value(r, "reason");
        }
    }
    show_output_on_failure(sn);
}

}  // namespace
