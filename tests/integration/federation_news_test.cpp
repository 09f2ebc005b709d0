// Forwarding on news, on the real binary, with a supernode played by the
// test that keeps to the plain rules: it takes associations only from the
// registrations passed on to it and loses them after their lifetime, then
// sends an edge's frames to every supernode. Under `news` it hears a new
// edge twice and then nothing of it, until its frames for the edge arrive
// here: then the registration comes at once, and every refresh after it.
// Under `all` it hears every refresh.
//
// The supernode federates with a member whose address comes from its
// datagrams, so it runs in a network of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>

#include "federation_support.h"
#include "private_network.h"
#include "test_edge.h"
#include "tsan_test.h"
#include "wire_values.h"

using namespace std::chrono_literals;

namespace {

const std::string FED = "news-fed";
const std::string ROOM = "news-room";
const mac_address SN_MAC = make_mac(0x02, 0x5e, 0x7c, 0, 0, 0x01);
const mac_address MEMBER_MAC = make_mac(0x02, 0x5e, 0x7c, 0, 0, 0x02);
// Bounds of the waits only: a round trip on loopback takes well under a
// millisecond, the repeat of news comes 5 s after the first forward.
constexpr std::chrono::seconds ROUND_TRIP_LIMIT{3};
constexpr std::chrono::seconds REPEAT_LIMIT{9};
// How long the test listens for a forward that must not come.
constexpr std::chrono::milliseconds QUIET{1500};

class FederationNews : public ::testing::Test {
protected:
    private_network_member net;
    std::deque<test_supernode> nodes;
    federation_keys keys = make_federation_keys(FED);
    scripted_member member{MEMBER_MAC, keys};

    void SetUp() override {
        if (!net.entered) GTEST_SKIP() << net.why;
    }
    void TearDown() override { stop_nodes(nodes); }

    // The supernode with `extra` options, and the member federated with it.
    void start(const std::vector<std::string>& extra) {
        nodes.emplace_back();
        std::vector<std::string> args = {"-F", FED, "-m", mac_text(SN_MAC)};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(nodes[0].start(args)) << nodes[0].log();
        ASSERT_TRUE(member.join(nodes[0].port));
        ASSERT_TRUE(member.answer_next(nodes[0].port, ROUND_TRIP_LIMIT)) << "the supernode did not register with us";
        ASSERT_TRUE(nodes[0].wait_for_count("answered our REGISTER_SUPER: federated from now on", 1, ROUND_TRIP_LIMIT));
    }

    // The next registration of `e` the supernode passes on to the member.
    std::optional<parsed_msg> forward_of(const test_edge& e, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            auto m = member.receive_from(nodes[0].port, MSG_TYPE_REGISTER_SUPER, left);
            if (!m) return std::nullopt;
            if (m->reg_super.edge_mac == e.mac) return m;
        }
        return std::nullopt;
    }

    void register_at(test_edge& e) {
        auto r = e.register_super({.tap_addr = ipv4(10, 9, 0, 1), .tap_prefix = 24});
        ASSERT_TRUE(r.has_value() && r->hdr.msg_type == MSG_TYPE_REGISTER_SUPER_ACK) << "no ACK";
    }

    // A frame the member sends for `dst`, as to every supernode when it has
    // no association of the edge.
    void member_frame(const mac_address& dst, const std::string& text) {
        msg_packet p{};
        p.src_mac = make_mac(0x02, 0, 0, 0, 0x7c, 0x99);
        p.dst_mac = dst;
        p.sock = ipv4_sock(192, 0, 2, 7, 4000);
        std::vector<uint8_t> d = encoded([&](uint8_t* b, std::size_t& i) {
            encode_packet(b, i, make_header(ROOM, MSG_TYPE_PACKET, FLAG_FROM_SUPERNODE | FLAG_SOCKET), p);
        });
        d.insert(d.end(), text.begin(), text.end());
        ASSERT_TRUE(member.sock.send_to(nodes[0].port, d.data(), d.size()));
    }
};

TSAN_TEST_F(FederationNews, AMemberThatDoesNotUseAnEdgeHearsItOnlyUntilItsFramesArrive) {
    start({});
    if (HasFatalFailure()) return;
    test_edge e(nodes[0].port, ROOM, make_mac(0x02, 0, 0, 0, 0x7c, 0x01));
    register_at(e);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(forward_of(e, ROUND_TRIP_LIMIT)) << "a new edge goes to every member";
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(forward_of(e, REPEAT_LIMIT)) << "no repeat of the news";
    EXPECT_GE(std::chrono::steady_clock::now() - first, 4s) << "the repeat came early";

    register_at(e);
    EXPECT_FALSE(forward_of(e, QUIET)) << "a refresh went to a member that does not use the edge";

    // Its association gone, the member sends the edge's frames to every
    // supernode: this one delivers it and passes the registration on at once.
    const auto sent = std::chrono::steady_clock::now();
    member_frame(e.mac, "to the edge");
    auto got = e.receive_type(MSG_TYPE_PACKET, ROUND_TRIP_LIMIT);
    EXPECT_TRUE(got.has_value()) << "the frame did not reach the edge";
    auto fwd = forward_of(e, ROUND_TRIP_LIMIT);
    ASSERT_TRUE(fwd.has_value()) << "the member that uses the edge did not get its registration";
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent);
    RecordProperty("us_from_frame_to_registration", std::to_string(took.count()));
    EXPECT_EQ(fwd->reg_super.sock.port, e.port()) << "not the edge's address";

    register_at(e);
    EXPECT_TRUE(forward_of(e, ROUND_TRIP_LIMIT)) << "a refresh did not go to the member that uses the edge";
}

TSAN_TEST_F(FederationNews, UnderAllEveryRefreshGoesToEveryMember) {
    start({"--federation-forward", "all"});
    if (HasFatalFailure()) return;
    test_edge e(nodes[0].port, ROOM, make_mac(0x02, 0, 0, 0, 0x7c, 0x02));
    register_at(e);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(forward_of(e, ROUND_TRIP_LIMIT));
    register_at(e);
    EXPECT_TRUE(forward_of(e, ROUND_TRIP_LIMIT)) << "a refresh did not go to every member";
    EXPECT_FALSE(forward_of(e, REPEAT_LIMIT - 2s)) << "news repeated under all";
}

}  // namespace
