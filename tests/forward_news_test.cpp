// Forwarding on news: whom an edge's registration goes to, by the rules of
// forward_news.h, with the time injected.
#include "qev/forward_news.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "federation_handler_test.h"
#include "qev/forward_pacing.h"
#include "qev/interest_notes.h"
#include "qev/relay_view_feed.h"
#include "qev/relay_worker.h"

namespace {

const mac_address BROADCAST = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class ForwardNews : public federation_handler_test {
protected:
    static constexpr uint8_t NEW_EDGE = 7;

    void SetUp() override {
        federation_handler_test::SetUp();
        sn3 = add_supernode(s3, 3);
    }

    // The edge NEW_EDGE registers from e3 (its first time, or a refresh).
    void edge_registers(int64_t now, endpoint& from) {
        msg_register_super reg{};
        reg.cookie = 0x0BADCAFEu;
        reg.edge_mac = edge_mac(NEW_EDGE);
        reg.tap_addr = 0x0A000007u;
        reg.tap_prefix = 24;
        reg.auth.scheme = AUTH_FIXED_TOKEN;
        reg.auth.token_size = 4;
        std::memcpy(reg.auth.token.data(), "abcd", 4);
        const auto bytes = encoded([&](uint8_t* b, std::size_t& i) {
            encode_register_super(b, i, make_header("demo", MSG_TYPE_REGISTER_SUPER), reg);
        });
        ASSERT_EQ(deliver(bytes, from, 0, now), 0);
        from.drain();  // its ACK
    }
    void edge_registers(int64_t now) { edge_registers(now, e3); }

    // A frame from supernode `from` for `dst`, unicast or broadcast.
    int frame_from(const endpoint& from, const mac_address& dst, int64_t now) {
        msg_packet p{};
        p.src_mac = {0x02, 0xBB, 0, 0, 0, 1};
        p.dst_mac = dst;
        p.sock = ipv4_sock(192, 0, 2, 1, 9999);
        std::vector<uint8_t> d = encoded([&](uint8_t* b, std::size_t& i) {
            encode_packet(b, i, make_header("demo", MSG_TYPE_PACKET, FLAG_FROM_SUPERNODE | FLAG_SOCKET), p);
        });
        for (uint8_t x : {1, 2, 3, 4}) d.push_back(x);
        return deliver(d, from, 0, now);
    }

    // The registrations for NEW_EDGE that each supernode got since the last
    // look (plain headers: community "demo" is plain).
    std::map<int, int> forwards() {
        std::map<int, int> got;
        int n = 0;
        for (endpoint* s : {&s1, &s2, &s3}) {
            ++n;
            got[n] = 0;
            for (const auto& d : s->drain()) {
                std::size_t rem = d.size();
                std::size_t idx = 0;
                common_header hdr;
                if (decode_common(hdr, d.data(), rem, idx) != 0 || hdr.msg_type != MSG_TYPE_REGISTER_SUPER) continue;
                msg_register_super reg;
                decode_register_super(reg, hdr, d.data(), rem, idx);
                if (reg.edge_mac == edge_mac(NEW_EDGE)) ++got[n];
            }
        }
        return got;
    }
    // What supernode 2 sends for NEW_EDGE.
    int from_s2(int kind, int64_t now) {
        if (kind == 1)
            return deliver(query("demo", {0x02, 0xBB, 0, 0, 0, 1}, edge_mac(NEW_EDGE), FLAG_FROM_SUPERNODE), s2, 0, now);
        return frame_from(s2, kind == 0 ? edge_mac(NEW_EDGE) : BROADCAST, now);
    }
    static std::map<int, int> to(int a, int b, int c) { return {{1, a}, {2, b}, {3, c}}; }

    uint64_t copies(news_cause c) const { return forward_news_counted(ctx).copies[static_cast<std::size_t>(c)]; }

    endpoint e3, s3;
    peer_entry* sn3 = nullptr;
};

// A new edge goes to all, and once more 5 s later; a refresh then goes to
// nobody (no supernode uses the edge), nor does the repeat come twice.
TEST_F(ForwardNews, NewEdgeGoesToAllAndOnceMoreFiveSecondsLaterARefreshToNobody) {
    edge_registers(NOW);
    EXPECT_EQ(forwards(), to(1, 1, 1));
    forward_news_pass(ctx, NOW + NEWS_AGAIN_AFTER - 1);
    EXPECT_EQ(forwards(), to(0, 0, 0)) << "the repeat came early";
    EXPECT_TRUE(forward_news_waiting(ctx));
    forward_news_pass(ctx, NOW + NEWS_AGAIN_AFTER);
    EXPECT_EQ(forwards(), to(1, 1, 1)) << "no repeat";
    EXPECT_FALSE(forward_news_waiting(ctx));

    edge_registers(NOW + 20);
    forward_news_pass(ctx, NOW + 40);
    EXPECT_EQ(forwards(), to(0, 0, 0)) << "a refresh went to supernodes that do not use the edge";
    EXPECT_EQ(copies(news_cause::new_edge), 3u);
    EXPECT_EQ(copies(news_cause::again), 3u);
    EXPECT_EQ(copies(news_cause::interest), 0u);
}

// Under `all`, every registration goes to every supernode as the edge sent
// it, with the address it came from, and nothing is repeated.
TEST_F(ForwardNews, AllForwardsEveryRegistrationToEverySupernode) {
    ASSERT_EQ(set_federation_forward(ctx, "all"), 0);
    edge_registers(NOW);
    msg_register_super reg{};
    reg.cookie = 0x0BADCAFEu;
    reg.edge_mac = edge_mac(NEW_EDGE);
    reg.sock = e3.wire();
    reg.tap_addr = 0x0A000007u;
    reg.tap_prefix = 24;
    reg.auth.scheme = AUTH_FIXED_TOKEN;
    reg.auth.token_size = 4;
    std::memcpy(reg.auth.token.data(), "abcd", 4);
    const auto expected = encoded([&](uint8_t* b, std::size_t& i) {
        encode_register_super(b, i, own_header(demo->community, MSG_TYPE_REGISTER_SUPER, FLAG_FROM_SUPERNODE | FLAG_SOCKET),
                              reg);
    });
    for (endpoint* s : {&s1, &s2, &s3}) {
        const auto got = s->drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], expected) << "not the bytes of the registration as it came";
    }
    forward_news_pass(ctx, NOW + NEWS_AGAIN_AFTER);
    EXPECT_EQ(forwards(), to(0, 0, 0));
    edge_registers(NOW + 20);
    EXPECT_EQ(forwards(), to(1, 1, 1));
    ASSERT_EQ(frame_from(s1, edge_mac(NEW_EDGE), NOW + 21), 0);
    EXPECT_EQ(forwards(), to(0, 0, 0));
    EXPECT_EQ(copies(news_cause::every), 6u);
    EXPECT_EQ(interest_records(ctx), 0u);
    EXPECT_EQ(set_federation_forward(ctx, "some"), -1);
}

// What makes a supernode interested: a unicast frame for the edge delivered
// here, or a QUERY_PEER for it; not a broadcast frame. The first one makes
// the registration go to that supernode at once, and the refreshes after it
// go there alone.
enum class interest_kind { unicast_frame, query, broadcast_frame };
struct interest_case {
    const char* what;
    interest_kind kind;
    bool interested;
};

TEST_F(ForwardNews, UnicastOrQueryMakesASupernodeInterestedBroadcastDoesNot) {
    const std::vector<interest_case> cases = {
        {"unicast frame", interest_kind::unicast_frame, true},
        {"query", interest_kind::query, true},
        {"broadcast frame", interest_kind::broadcast_frame, false},
    };
    int64_t now = NOW;
    for (const interest_case& c : cases) {
        SCOPED_TRACE(c.what);
        demo->edges.erase(demo->edges.find(edge_mac(NEW_EDGE).data(), 6));
        now += 1000;  // what an earlier case made ages out
        for (peer_entry* sn : {sn1, sn2, sn3}) {
            sn->last_seen = now + 11 + INTEREST_LIFETIME;  // all heard from
            relay_view_supernode_changed(ctx, *sn);
        }
        edge_registers(now);
        forward_news_pass(ctx, now + NEWS_AGAIN_AFTER);
        forwards();

        ASSERT_EQ(from_s2(static_cast<int>(c.kind), now + 10), 0);
        EXPECT_EQ(forwards(), to(0, c.interested ? 1 : 0, 0)) << "not sent at once";
        ASSERT_EQ(from_s2(static_cast<int>(c.kind), now + 11), 0);
        EXPECT_EQ(forwards(), to(0, 0, 0)) << "sent again to a supernode already interested";
        edge_registers(now + 20);
        EXPECT_EQ(forwards(), to(0, c.interested ? 1 : 0, 0)) << "the refresh";
        // The interest lasts 180 s from its last datagram.
        edge_registers(now + 11 + INTEREST_LIFETIME);
        EXPECT_EQ(forwards(), to(0, 0, 0)) << "the interest did not age out";
    }
    EXPECT_EQ(copies(news_cause::interest_new), 2u);
}

// The at-once registration is the edge's as its record holds it, and the
// interest goes with its supernode's MAC: a frame from a supernode record
// without one leaves nothing.
TEST_F(ForwardNews, TheRegistrationSentAtOnceIsRebuiltFromTheRecord) {
    edge_registers(NOW);
    forward_news_pass(ctx, NOW + NEWS_AGAIN_AFTER);
    forwards();
    ASSERT_EQ(frame_from(s1, edge_mac(NEW_EDGE), NOW + 30), 0);
    const auto got = s1.drain();
    ASSERT_EQ(got.size(), 1u);
    std::size_t rem = got[0].size();
    std::size_t idx = 0;
    common_header hdr;
    ASSERT_EQ(decode_common(hdr, got[0].data(), rem, idx), 0);
    EXPECT_EQ(hdr.flags & (FLAG_FROM_SUPERNODE | FLAG_SOCKET), FLAG_FROM_SUPERNODE | FLAG_SOCKET);
    msg_register_super reg;
    decode_register_super(reg, hdr, got[0].data(), rem, idx);
    EXPECT_EQ(reg.edge_mac, edge_mac(NEW_EDGE));
    EXPECT_EQ(reg.cookie, 0x0BADCAFEu);
    EXPECT_EQ(reg.tap_addr, 0x0A000007u);
    expect_loopback_address(reg.sock, e3);
    EXPECT_EQ(reg.auth.token_size, 4u);
}

// A fifth interested supernode finds the set full: refreshes go to every
// supernode until the set's entries age out.
TEST_F(ForwardNews, MoreInterestThanTheSetHoldsForwardsToAll) {
    std::deque<endpoint> more(2 * INTEREST_SET_MAX);
    for (std::size_t i = 0; i < more.size(); ++i) add_supernode(more[i], static_cast<uint8_t>(10 + i));
    edge_registers(NOW);
    forward_news_pass(ctx, NOW + NEWS_AGAIN_AFTER);
    for (endpoint& m : more) m.drain();
    forwards();
    for (std::size_t i = 0; i <= INTEREST_SET_MAX; ++i) ASSERT_EQ(frame_from(more[i], edge_mac(NEW_EDGE), NOW + 10), 0);
    for (std::size_t i = 0; i <= INTEREST_SET_MAX; ++i) EXPECT_EQ(more[i].drain().size(), 1u) << i;
    edge_registers(NOW + 20);
    EXPECT_EQ(forwards(), to(1, 1, 1)) << "a crowded edge's refresh goes to all";
    edge_registers(NOW + 10 + INTEREST_LIFETIME);
    EXPECT_EQ(forwards(), to(0, 0, 0)) << "crowded for good";
    EXPECT_EQ(interest_records(ctx), 1u);
    forward_news_pass(ctx, NOW + 10 + INTEREST_LIFETIME);
    EXPECT_EQ(interest_records(ctx), 0u) << "an aged record was not swept";
}

// A relay worker's notes: one per (community, edge, supernode) for a while,
// taken up by the control thread as the table path's own interest.
TEST_F(ForwardNews, AWorkersNoteMakesTheSupernodeInterested) {
    edge_registers(NOW);
    forward_news_pass(ctx, NOW + NEWS_AGAIN_AFTER);
    forwards();
    auto notes = std::make_unique<interest_notes>();
    EXPECT_TRUE(interest_note_post(*notes, demo->community, edge_mac(NEW_EDGE), sn_mac(3), NOW + 10));
    EXPECT_FALSE(interest_note_post(*notes, demo->community, edge_mac(NEW_EDGE), sn_mac(3), NOW + 11))
        << "noted again at once";
    EXPECT_TRUE(interest_note_post(*notes, demo->community, edge_mac(1), sn_mac(3), NOW + 11));
    take_interest_notes(ctx, *notes, NOW + 12);
    EXPECT_EQ(forwards(), to(0, 0, 1));
    EXPECT_EQ(interest_records(ctx), 2u);
    EXPECT_TRUE(interest_note_post(*notes, demo->community, edge_mac(NEW_EDGE), sn_mac(3),
                                   NOW + 10 + INTEREST_NOTE_AGAIN));
    // A full ring drops the note and counts it.
    for (std::size_t i = 0; i < INTEREST_NOTE_RING + 8; ++i)
        interest_note_post(*notes, demo->community, {0x02, 0xCC, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)},
                           sn_mac(3), NOW + 20);
    EXPECT_GT(notes->dropped, 0u);
}

// What an edge that some supernode uses costs: its record of interest with
// the table's links in one heap chunk (92 bytes asked for, a 112-byte
// chunk), its place in the queue of the sweep (24) and its share of the
// table's buckets (8 to 16): at most 160 bytes.
TEST_F(ForwardNews, AnEdgeThatASupernodeUsesCostsAtMost160Bytes) {
#ifdef QEV_HEAP_FIGURES_OFF
    GTEST_SKIP() << "allocation sizes differ under AddressSanitizer";
#endif
    constexpr uint32_t EDGES = 20000;
    log_capture quiet{-1};
    for (uint32_t n = 0; n <= EDGES; ++n)
        demo->edges.add([&](peer_entry& p) {
            p.mac = {0x02, 0xDD, 0, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
            p.sockaddr = e1.wire();
            p.fd = ctx.main_sock;
            p.last_seen = NOW;
        });
    auto mac_of = [](uint32_t n) {
        return mac_address{0x02, 0xDD, 0, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n)};
    };
    // The registrations sent at once leave at once: what the pacing queues
    // is not what is measured.
    forward_pacing_configure(ctx, nullptr, int64_t{1} << 40, int64_t{1} << 40);
    note_interest(ctx, *demo, mac_of(EDGES), *sn1, NOW);  // the state
    s1.drain();
    const struct mallinfo2 before = mallinfo2();
    for (uint32_t n = 0; n < EDGES; ++n) {
        note_interest(ctx, *demo, mac_of(n), *sn1, NOW);
        if (n % 64 == 0) s1.drain();  // the socket's buffer is not what is measured
    }
    const struct mallinfo2 after = mallinfo2();
    ASSERT_EQ(interest_records(ctx), EDGES + 1);
    const double per_edge = static_cast<double>((after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd)) / EDGES;
    RecordProperty("bytes_per_interested_edge", std::to_string(per_edge));
    EXPECT_LE(per_edge, 160.0);
}

}  // namespace
