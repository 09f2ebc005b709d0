// The soak's and the meter's counting: what reaches a victim, by type, with
// the kernel's drops, and the played member's stamps.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "federation_support.h"
#include "member.h"
#include "mgmt_flood.h"
#include "qev/header_encryption.h"
#include "qev/sn_context.h"
#include "qev/timestamp.h"
#include "test_edge.h"
#include "soak.h"
#include "victims.h"

namespace {

constexpr uint32_t LOOPBACK = 0x7F000001;

std::vector<uint8_t> query(const std::string& community) {
    const common_header h = make_header(community, MSG_TYPE_QUERY_PEER);
    msg_query_peer m{make_mac(2, 0, 0, 0, 0, 1), make_mac(2, 0, 0, 0, 0, 2), 0};
    return encoded([&](uint8_t* b, std::size_t& i) { encode_query_peer(b, i, h, m); });
}

std::vector<uint8_t> sealed_under(const federation_keys& k, std::vector<uint8_t> d, std::size_t covered) {
    packet_header_encrypt(d.data(), static_cast<uint16_t>(covered), static_cast<uint16_t>(covered), k.hdr, k.iv,
                          make_time_stamp());
    return d;
}

TEST(VictimCount, ReadsTheTypeOfPlainAndEncryptedHeadersAndNothingElse) {
    const federation_keys fed = static_pair_of("*fed");
    const federation_keys other = static_pair_of("other");
    const std::vector<federation_keys> keys = {other, fed};
    std::vector<uint8_t> with_trailer = query("*fed");
    with_trailer.resize(with_trailer.size() + 16, 0x77);
    const struct {
        const char* what;
        std::vector<uint8_t> d;
        std::size_t type;
    } cases[] = {
        {"plain", query("plain"), MSG_TYPE_QUERY_PEER},
        {"under the second pair", sealed_under(fed, query("*fed"), query("*fed").size()), MSG_TYPE_QUERY_PEER},
        {"with a trailer after the sealed part", sealed_under(fed, with_trailer, with_trailer.size() - 16),
         MSG_TYPE_QUERY_PEER},
        {"under a pair not given", sealed_under(static_pair_of("nobody"), query("nobody"), 38), VICTIM_UNREADABLE},
        {"shorter than a header", std::vector<uint8_t>(23, 3), VICTIM_UNREADABLE},
        {"empty", {}, VICTIM_UNREADABLE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(victim_message_type(c.d.data(), c.d.size(), keys), c.type) << c.what;
}

TEST(VictimCount, CountsEveryArrivalByTypeAndTheKernelsDrops) {
    victim_set victims;
    ASSERT_EQ(victims.add(LOOPBACK), 0);
    udp_client sender;
    const std::vector<uint8_t> q = query("plain");
    const std::vector<uint8_t> junk(100, 0xEE);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.send_to(victims.ports[0], q.data(), q.size()));
    ASSERT_TRUE(sender.send_to(victims.ports[0], junk.data(), junk.size()));
    victim_tally t;
    while (victims.drain({}, t, 100) > 0) {
    }
    const victim_counts first = snapshot(t);
    EXPECT_EQ(first.datagrams[MSG_TYPE_QUERY_PEER], 3u);
    EXPECT_EQ(first.bytes[MSG_TYPE_QUERY_PEER], 3 * q.size());
    EXPECT_EQ(first.datagrams[VICTIM_UNREADABLE], 1u);
    EXPECT_EQ(first.total_bytes(), 3 * q.size() + junk.size());
    EXPECT_EQ(first.largest, junk.size());

    // A buffer too small for the burst: what the kernel dropped is counted
    // beside what arrived, so that nothing sent to a victim goes unseen.
    const int small = 4096;
    ASSERT_EQ(::setsockopt(victims.fds[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const std::vector<uint8_t> big(1400, 0xEE);
    constexpr int BURST = 200;
    for (int i = 0; i < BURST; ++i) ASSERT_TRUE(sender.send_to(victims.ports[0], big.data(), big.size()));
    ASSERT_TRUE(sender.send_to(victims.ports[0], q.data(), q.size()));  // arrives after the drops
    while (victims.drain({}, t, 100) > 0) {
    }
    const victim_counts burst = snapshot(t) - first;
    EXPECT_GT(burst.kernel_drops, 0u);
    EXPECT_EQ(burst.total_datagrams() + burst.kernel_drops, BURST + 1u);
}

TEST(PlayedMember, StampsAreAcceptedOneAfterAnotherWithoutJitter) {
    stamp_source stamps;
    stamp_cell previous;
    previous = initial_peer_time_stamp();
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(time_stamp_verify_and_update(&previous, 0, stamps.next()), 1) << i;
}

// The supernode registers with a joiner only with a REGISTER_SUPER no
// larger than the join; a played member whose join is shorter than the
// supernode's own registration is never registered with, never confirmed,
// and its floods and the ACK lists it should fill measure nothing.
TEST(PlayedMember, JoinsNoSmallerThanTheSupernodesOwnRegistration) {
    sn_context ctx;
    ASSERT_EQ(sn_context_init(ctx), 0);
    msg_register_super own{};
    own.edge_mac = ctx.own_mac;
    own.auth = ctx.own_auth;
    const common_header h = make_header("*fed", MSG_TYPE_REGISTER_SUPER, FLAG_FROM_SUPERNODE);
    const std::size_t own_size = encoded([&](uint8_t* b, std::size_t& i) { encode_register_super(b, i, h, own); }).size();
    sn_context_term(ctx);
    stamp_source stamps;
    EXPECT_GE(federation_join(static_pair_of("*fed"), make_mac(2, 0x4D, 0, 0, 0, 1), 1, stamps).size(), own_size);
}

// A copy sent right after the original may overtake it (another family's
// socket) and take the edge over by its valid stamp; only aged copies are
// replays.
TEST(CaptureRing, OffersACopyOnlyOnceItHasAged) {
    capture_ring ring;
    const auto t0 = capture_ring::clock::time_point{} + std::chrono::hours(1);
    std::vector<uint8_t> out;
    EXPECT_FALSE(ring.take(0, out, t0)) << "nothing captured";
    ring.put({1, 2, 3}, t0);
    EXPECT_FALSE(ring.take(0, out, t0 + capture_ring::MIN_AGE - std::chrono::milliseconds(1)));
    ASSERT_TRUE(ring.take(0, out, t0 + capture_ring::MIN_AGE));
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(ManagementFlood, OnlyAnErrorRowNamingBusyCountsAsBusy) {
    EXPECT_TRUE(is_busy_row(R"({"_tag":"7","_type":"error","error":"busy"})"));
    EXPECT_FALSE(is_busy_row(R"({"_tag":"7","_type":"error","error":"badauth"})"));
    EXPECT_FALSE(is_busy_row(R"({"_tag":"7","_type":"row","desc":"busy"})"));
}

}  // namespace
