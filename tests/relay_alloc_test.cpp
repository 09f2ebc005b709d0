// The relay path makes no heap allocation per datagram: every operator new
// of this test program is counted while relayed datagrams are handled.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "allocation_count.h"
#include "communities.h"
#include "qev/drain.h"
#include "qev/federation.h"
#include "qev/header_encryption.h"
#include "qev/intake.h"
#include "qev/sn_context.h"
#include "qev/timestamp.h"
#include "qev/wire.h"
#include "wire_values.h"


namespace {

int loopback_socket(sockaddr_in& addr) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return fd;
}

class RelayAllocation : public ::testing::TestWithParam<uint8_t> {
protected:
    void SetUp() override {
        make_ready_context(ctx);
        sockaddr_in main_addr{};
        ctx.main_sock = loopback_socket(main_addr);
        const bool encrypted = GetParam() == HEADER_MODE_ENCRYPTED;
        comm = &add_community(
            ctx, "relaynet",
            {.header_mode = GetParam(), .keys = encrypted ? header_keys::from_name : header_keys::none});
        // Each edge at a socket of its own: a broadcast goes to each socket once.
        for (uint8_t i = 1; i <= 3; ++i) {
            sockaddr_in& receiver_addr = receiver_addrs[i - 1];
            receivers[i - 1] = loopback_socket(receiver_addr);
            comm->edges.add([&](peer_entry& e) {
                e.mac = {0x02, 0, 0, 0, 0, i};
                sockaddr_to_wire_sock(reinterpret_cast<const sockaddr*>(&receiver_addr),
                                      sizeof receiver_addr, e.sockaddr);
                e.fd = ctx.main_sock;
                e.purgeable = 1;
                e.last_time_stamp = initial_peer_time_stamp();
            });
        }
        sender.sin_family = AF_INET;
        sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sender.sin_port = htons(40001);
    }
    void TearDown() override {
        for (int fd : receivers) ::close(fd);
        sn_context_term(ctx);
    }

    // A PACKET from edge 1 with a 200-byte payload, encrypted when the
    // community uses encrypted headers.
    std::size_t packet(uint8_t* buf, const mac_address& dst) {
        const common_header h = make_header("relaynet", MSG_TYPE_PACKET);
        msg_packet p{};
        p.src_mac = {0x02, 0, 0, 0, 0, 1};
        p.dst_mac = dst;
        std::size_t len = 0;
        encode_packet(buf, len, h, p);
        const std::size_t head = len;
        std::memset(buf + len, 0x5a, 200);
        len += 200;
        if (GetParam() == HEADER_MODE_ENCRYPTED)
            packet_header_encrypt(buf, static_cast<uint16_t>(head), static_cast<uint16_t>(len),
                                  *comm->hdr_key_static, *comm->hdr_iv_key_static,
                                  make_time_stamp());
        return len;
    }

    long allocations_while_relaying(const mac_address& dst) {
        uint8_t buf[MAX_DATAGRAM];
        // The first datagram may set up what lives for the whole run.
        std::size_t len = packet(buf, dst);
        process_udp(ctx, reinterpret_cast<const sockaddr*>(&sender), sizeof sender, ctx.main_sock,
                    buf, len, 1700000000);
        allocations_reset();
        for (int i = 0; i < 50; ++i) {
            len = packet(buf, dst);
            allocations_counting(true);
            process_udp(ctx, reinterpret_cast<const sockaddr*>(&sender), sizeof sender,
                        ctx.main_sock, buf, len, 1700000000);
            allocations_counting(false);
        }
        return allocations_counted();
    }

    // The same, through the main loop's drain: datagrams from a socket of
    // edge 1 read in batches, relayed where they lie and sent together.
    long allocations_while_draining(const mac_address& dst) {
        sockaddr_in edge_addr{};
        const int edge = loopback_socket(edge_addr);
        sockaddr_in main_addr{};
        socklen_t main_len = sizeof main_addr;
        ::getsockname(ctx.main_sock, reinterpret_cast<sockaddr*>(&main_addr), &main_len);
        auto batch = rx_batch_create();
        uint8_t buf[MAX_DATAGRAM];
        const auto send_some = [&](int n) {
            for (int i = 0; i < n; ++i) {
                const std::size_t len = packet(buf, dst);
                ::sendto(edge, buf, len, 0, reinterpret_cast<sockaddr*>(&main_addr), sizeof main_addr);
            }
        };
        // The first drain may set up what lives for the whole run.
        send_some(1);
        drain_main_socket(ctx, *batch, ctx.main_sock, 1700000000);
        allocations_reset();
        for (int round = 0; round < 5; ++round) {
            send_some(20);
            allocations_counting(true);
            while (drain_main_socket(ctx, *batch, ctx.main_sock, 1700000000) > 0) {
            }
            allocations_counting(false);
        }
        ::close(edge);
        return allocations_counted();
    }

    // A QUERY_PEER or PEER_INFO of edge 1 about `target`, sealed over its
    // whole length as edges and supernodes seal them.
    std::size_t peer_message(uint8_t* buf, uint8_t type, const mac_address& target) {
        std::size_t len = 0;
        if (type == MSG_TYPE_QUERY_PEER) {
            msg_query_peer q{};
            q.src_mac = {0x02, 0, 0, 0, 0, 1};
            q.target_mac = target;
            encode_query_peer(buf, len, make_header("relaynet", type), q);
        } else {
            msg_peer_info p{};
            p.src_mac = {0x02, 0, 0, 0, 0, 1};
            p.peer_mac = target;
            encode_peer_info(buf, len, make_header("relaynet", type, FLAG_FROM_SUPERNODE), p);
        }
        if (GetParam() == HEADER_MODE_ENCRYPTED)
            packet_header_encrypt(buf, static_cast<uint16_t>(len), static_cast<uint16_t>(len),
                                  *comm->hdr_key_dynamic, *comm->hdr_iv_key_dynamic, make_time_stamp());
        return len;
    }
    void receive(uint8_t type, const sockaddr_in& from, const mac_address& target) {
        uint8_t buf[MAX_DATAGRAM];
        const std::size_t len = peer_message(buf, type, target);
        process_udp(ctx, reinterpret_cast<const sockaddr*>(&from), sizeof from, ctx.main_sock, buf, len, 1700000000);
    }

    sn_context ctx;
    community_entry* comm = nullptr;
    int receivers[3] = {-1, -1, -1};
    sockaddr_in receiver_addrs[3]{};
    sockaddr_in sender{};
};

TEST_P(RelayAllocation, UnicastAndBroadcastAllocateNothing) {
    EXPECT_EQ(allocations_while_relaying({0x02, 0, 0, 0, 0, 2}), 0);
    EXPECT_EQ(allocations_while_relaying({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), 0);
    EXPECT_GT(ctx.counters.fwd, 0u);
    EXPECT_GT(ctx.counters.broadcast, 0u);
}

TEST_P(RelayAllocation, BatchedDrainAllocatesNothing) {
    EXPECT_EQ(allocations_while_draining({0x02, 0, 0, 0, 0, 2}), 0);
    EXPECT_EQ(allocations_while_draining({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), 0);
    // Every frame went out: each unicast once, each broadcast to two edges.
    EXPECT_EQ(ctx.counters.fwd, 101u);
    EXPECT_EQ(ctx.counters.broadcast, 202u);
    EXPECT_EQ(ctx.counters.errors, 0u);
}

// A query passed on to the federation, its answer relayed, and a flood of
// answers nobody asked for: the table of pending queries is allocated once,
// with the first query, and nothing per datagram after that.
TEST_P(RelayAllocation, PeerQueriesAndAnswersAllocateNothing) {
    sockaddr_in sn_addr{};
    const int supernode = loopback_socket(sn_addr);
    ctx.federation->edges.add([&](peer_entry& p) {
        p.mac = {0x02, 0x5E, 0, 0, 0, 1};
        sockaddr_to_wire_sock(reinterpret_cast<const sockaddr*>(&sn_addr), sizeof sn_addr, p.sockaddr);
        p.fd = ctx.main_sock;
        p.last_seen = 1700000000;
        p.last_time_stamp = initial_peer_time_stamp();
    });
    const mac_address far = {0x02, 0, 0, 0, 0, 0x77};
    // Edge 1 asks from where it is registered; the first round makes the
    // table and the association.
    receive(MSG_TYPE_QUERY_PEER, receiver_addrs[0], far);
    receive(MSG_TYPE_PEER_INFO, sn_addr, far);
    allocations_reset();
    // Few enough that the stamps of one millisecond never switch the stamp
    // generator to its counter mode, whose first stamp would look old.
    for (int i = 0; i < 20; ++i) {
        allocations_counting(true);
        receive(MSG_TYPE_QUERY_PEER, receiver_addrs[0], far);
        receive(MSG_TYPE_PEER_INFO, sn_addr, far);
        receive(MSG_TYPE_PEER_INFO, sn_addr, {0x02, 0, 0, 0, 1, static_cast<uint8_t>(i)});
        allocations_counting(false);
    }
    EXPECT_EQ(allocations_counted(), 0);
    EXPECT_EQ(comm->remote_edges.size(), 1u);
    EXPECT_EQ(ctx.counters.drops[static_cast<std::size_t>(drop_reason::unsolicited_peer_info)], 20u);
    ::close(supernode);
}

INSTANTIATE_TEST_SUITE_P(HeaderModes, RelayAllocation,
                         ::testing::Values(HEADER_MODE_PLAIN, HEADER_MODE_ENCRYPTED));

}  // namespace
