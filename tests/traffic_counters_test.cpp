// The traffic counters (sn_counters.relayed and the specified ones beside
// them), driven by datagrams through the intake and the handlers: each
// datagram must move exactly the counters of what it made the supernode do,
// so that every counter has one meaning and a sum over a family's labels
// means something.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "communities.h"
#include "handler_test.h"
#include "log_capture.h"
#include "loopback_endpoint.h"
#include "qev/received.h"
#include "qev/sn_context.h"
#include "qev/timestamp.h"
#include "qev/send.h"
#include "qev/wire.h"
#include "wire_values.h"

namespace {

using endpoint = loopback_endpoint;

constexpr int64_t NOW = 1700000000;
constexpr mac_address BROADCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

mac_address edge_mac(uint8_t id) {
    return {0x02, 0xAA, 0, 0, 0, id};
}
const mac_address SUPERNODE_MAC = {0x02, 0x5E, 0, 0, 0, 1};
const mac_address UNKNOWN = edge_mac(0x70);
const mac_address REMOTE = edge_mac(0x71);  // behind the federated supernode
const mac_address UNREACHABLE = edge_mac(0x72);  // registered from IPv6, no IPv6 socket here

// Every counter a datagram may move, by name, in one order.
enum counter : std::size_t {
    FRAME_UNICAST,
    FRAME_BROADCAST,
    PEER_REGISTRATION,
    TO_SN_REGISTRATION,
    TO_SN_QUERY,
    TO_SN_UNKNOWN,
    TO_SN_BROADCAST,
    TO_SN_REMOTE_EDGE,
    REG_SUPER,
    REG_SUPER_NAKS,
    ERRORS,
    FWD,
    BROADCAST_SPECIFIED,
    COUNTERS,
};
const char* const NAMES[COUNTERS] = {
    "frame_unicast",      "frame_broadcast", "peer_registration", "to_supernode_registration",
    "to_supernode_query", "to_supernode_unknown", "to_supernode_broadcast", "to_supernode_remote_edge",
    "reg_super",          "reg_super_naks",  "errors",            "fwd",
    "broadcast",
};
static_assert(TO_SN_REMOTE_EDGE + 1 == RELAYED_COUNT, "every relayed counter is in the table");

using values = std::array<uint64_t, COUNTERS>;

values read(const sn_counters& k) {
    values v{};
    for (std::size_t i = 0; i < RELAYED_COUNT; ++i) v[i] = k.relayed[i];
    v[REG_SUPER] = k.reg_super;
    v[REG_SUPER_NAKS] = k.reg_super_naks;
    v[ERRORS] = k.errors;
    v[FWD] = k.fwd;
    v[BROADCAST_SPECIFIED] = k.broadcast;
    return v;
}

std::string text(const values& v) {
    std::string out;
    for (std::size_t i = 0; i < COUNTERS; ++i)
        if (v[i]) out += std::string(NAMES[i]) + " +" + std::to_string(v[i]) + " ";
    return out.empty() ? "nothing" : out;
}

// Community "demo" (plain headers) with edges 1, 2 and 3 on loopback, one
// federated supernode in use, an edge known to be behind it, and an edge
// whose address no socket here can reach.
class TrafficCounters : public handler_test {
protected:
    void SetUp() override {
        handler_test::SetUp();
        // Every registration to every supernode, as the counts below say.
        ctx.federation_forward_all = 1;
        demo = &add_community(ctx, "demo", {.header_mode = HEADER_MODE_PLAIN});
        for (uint8_t i = 0; i < 3; ++i) {
            peer_entry& p = add_peer_at(demo->edges, edge_mac(i + 1), edges[i], NOW);
            p.auth.scheme = AUTH_FIXED_TOKEN;
            p.auth.token_size = 4;
            std::memcpy(p.auth.token.data(), "abcd", 4);
        }
        demo->edges.add([&](peer_entry& p) {
            p.mac = UNREACHABLE;
            p.sockaddr = ipv6_loopback_sock(4000);
            p.fd = ctx.main_sock;
            p.last_seen = NOW;
            p.purgeable = 1;
        });
        add_peer_at(ctx.federation->edges, SUPERNODE_MAC, sn, NOW);
        add_association(*demo, REMOTE, NOW, &sn.addr);
    }

    static std::vector<uint8_t> packet(const mac_address& src, const mac_address& dst, uint16_t flags = 0) {
        msg_packet p{};
        p.src_mac = src;
        p.dst_mac = dst;
        p.sock = ipv4_sock(192, 0, 2, 1, 9999);  // where a relaying supernode saw the sender
        std::vector<uint8_t> d = encoded(
            [&](uint8_t* b, std::size_t& i) { encode_packet(b, i, make_header("demo", MSG_TYPE_PACKET, flags), p); });
        for (uint8_t x : {1, 2, 3, 4, 5, 6, 7, 8}) d.push_back(x);
        return d;
    }
    static std::vector<uint8_t> peer_register(const mac_address& src, const mac_address& dst) {
        msg_register r{};
        r.cookie = 0xC0FFEE01;
        r.src_mac = src;
        r.dst_mac = dst;
        return encoded(
            [&](uint8_t* b, std::size_t& i) { encode_register(b, i, make_header("demo", MSG_TYPE_REGISTER), r); });
    }
    static std::vector<uint8_t> register_super(const mac_address& edge, const char* token) {
        msg_register_super reg{};
        reg.cookie = 0x11223344u;
        reg.edge_mac = edge;
        reg.auth.scheme = AUTH_FIXED_TOKEN;
        reg.auth.token_size = 4;
        std::memcpy(reg.auth.token.data(), token, 4);
        return encoded([&](uint8_t* b, std::size_t& i) {
            encode_register_super(b, i, make_header("demo", MSG_TYPE_REGISTER_SUPER), reg);
        });
    }
    static std::vector<uint8_t> query(const mac_address& src, const mac_address& target) {
        msg_query_peer q{};
        q.src_mac = src;
        q.target_mac = target;
        return encoded(
            [&](uint8_t* b, std::size_t& i) { encode_query_peer(b, i, make_header("demo", MSG_TYPE_QUERY_PEER), q); });
    }

    void deliver(const std::vector<uint8_t>& bytes, const endpoint& from, key_used_kind key) {
        dispatch_as_received(ctx, buf_, bytes, from, NOW, key, key == KEY_USED_STATIC ? 0 : make_time_stamp());
        for (endpoint* e : {&edges[0], &edges[1], &edges[2], &sn, &newcomer}) e->drain();
    }

    log_capture log{LOG_DEBUG};
    endpoint edges[3];
    endpoint sn;
    endpoint newcomer;
    community_entry* demo = nullptr;
    uint8_t buf_[MAX_DATAGRAM];
};

TEST_F(TrafficCounters, EachDatagramMovesTheCountersOfWhatItMadeTheSupernodeDo) {
    struct datagram {
        const char* what;
        std::function<std::vector<uint8_t>()> bytes;
        int from;  // 0..2 an edge, 3 the supernode, 4 an edge not registered yet
        key_used_kind key;
        std::vector<std::pair<counter, uint64_t>> moves;
    };
    const std::vector<datagram> cases = {
        {"frame to an edge here", [] { return packet(edge_mac(1), edge_mac(2)); }, 0, KEY_USED_DYNAMIC,
         {{FRAME_UNICAST, 1}, {FWD, 1}}},
        // A broadcast tries the edge that no socket reaches too: an error.
        {"broadcast frame from an edge", [] { return packet(edge_mac(1), BROADCAST); }, 0, KEY_USED_DYNAMIC,
         {{FRAME_BROADCAST, 2}, {TO_SN_BROADCAST, 1}, {BROADCAST_SPECIFIED, 3}, {ERRORS, 1}}},
        {"broadcast frame from the supernode",
         [] { return packet(REMOTE, BROADCAST, FLAG_FROM_SUPERNODE | FLAG_SOCKET); }, 3, KEY_USED_DYNAMIC,
         {{FRAME_BROADCAST, 3}, {BROADCAST_SPECIFIED, 3}, {ERRORS, 1}}},
        {"frame for an unknown edge", [] { return packet(edge_mac(1), UNKNOWN); }, 0, KEY_USED_DYNAMIC,
         {{TO_SN_UNKNOWN, 1}, {BROADCAST_SPECIFIED, 1}}},
        {"frame for an edge behind the supernode", [] { return packet(edge_mac(1), REMOTE); }, 0, KEY_USED_DYNAMIC,
         {{TO_SN_REMOTE_EDGE, 1}}},
        {"frame from the supernode for an edge here",
         [] { return packet(REMOTE, edge_mac(3), FLAG_FROM_SUPERNODE | FLAG_SOCKET); }, 3, KEY_USED_DYNAMIC,
         {{FRAME_UNICAST, 1}, {FWD, 1}}},
        {"frame for an edge no socket reaches", [] { return packet(edge_mac(1), UNREACHABLE); }, 0,
         KEY_USED_DYNAMIC, {{ERRORS, 1}}},
        {"peer REGISTER to an edge here", [] { return peer_register(edge_mac(2), edge_mac(1)); }, 1,
         KEY_USED_DYNAMIC, {{PEER_REGISTRATION, 1}, {FWD, 1}}},
        {"peer REGISTER for an unknown edge", [] { return peer_register(edge_mac(2), UNKNOWN); }, 1,
         KEY_USED_DYNAMIC, {{TO_SN_UNKNOWN, 1}, {BROADCAST_SPECIFIED, 1}}},
        {"peer REGISTER for an edge behind the supernode", [] { return peer_register(edge_mac(2), REMOTE); }, 1,
         KEY_USED_DYNAMIC, {{TO_SN_REMOTE_EDGE, 1}}},
        {"registration of a new edge", [] { return register_super(edge_mac(9), "wxyz"); }, 4, KEY_USED_STATIC,
         {{REG_SUPER, 1}, {TO_SN_REGISTRATION, 1}, {BROADCAST_SPECIFIED, 1}}},
        {"registration refused", [] { return register_super(edge_mac(1), "abce"); }, 0, KEY_USED_STATIC,
         {{REG_SUPER, 1}, {REG_SUPER_NAKS, 1}}},
        {"query about an unknown edge", [] { return query(edge_mac(1), UNKNOWN); }, 0, KEY_USED_DYNAMIC,
         {{TO_SN_QUERY, 1}, {BROADCAST_SPECIFIED, 1}}},
    };
    endpoint* senders[] = {&edges[0], &edges[1], &edges[2], &sn, &newcomer};
    for (const datagram& c : cases) {
        const values before = read(ctx.counters);
        deliver(c.bytes(), *senders[c.from], c.key);
        const values after = read(ctx.counters);
        values moved{};
        for (std::size_t i = 0; i < COUNTERS; ++i) moved[i] = after[i] - before[i];
        values expected{};
        for (const auto& [k, n] : c.moves) expected[k] = n;
        EXPECT_EQ(text(moved), text(expected)) << c.what;
    }
}

// Within the main loop's drain a send is only queued: what it counts is
// known at the flush, and a failed one counts nothing but the error.
TEST_F(TrafficCounters, QueuedSendsCountWhenTheyAreFlushed) {
    tx_queue_create(ctx);
    const std::vector<uint8_t> frame = packet(edge_mac(1), edge_mac(2));
    tx_open(ctx, nullptr, nullptr);
    dispatch_as_received(ctx, buf_, frame, edges[0], NOW, KEY_USED_DYNAMIC, make_time_stamp());
    EXPECT_EQ(ctx.counters.relayed[static_cast<std::size_t>(relayed::frame_unicast)], 0u) << "not sent yet";
    tx_close(ctx);
    EXPECT_EQ(ctx.counters.relayed[static_cast<std::size_t>(relayed::frame_unicast)], 1u);
    EXPECT_TRUE(edges[1].next());
}

}  // namespace
