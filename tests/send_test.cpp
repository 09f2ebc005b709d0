#include "qev/send.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qev/log.h"
#include "qev/platform.h"
#include "qev/wire.h"
#include "communities.h"
#include "log_capture.h"
#include "loopback_endpoint.h"
#include "wire_values.h"

namespace {

using udp_endpoint = loopback_endpoint;

// Passed to the calls as the current time, so a peer's age depends on the last_seen it was given
// and not on the clock.
constexpr int64_t NOW = 1700000000;

// The 0x02 in the first byte makes these unicast, locally administered addresses. They differ in
// the last byte alone: mac(7) is logged as 02:00:00:00:00:07.
mac_address mac(uint8_t last) {
    return {0x02, 0, 0, 0, 0, last};
}

// Single characters, so there is no terminator and sizeof MSG is 5, the length that the expected
// log lines contain.
const uint8_t MSG[] = {'f', 'r', 'a', 'm', 'e'};
const std::vector<uint8_t> MSG_BYTES(MSG, MSG + sizeof MSG);

// The context does not go through sn_context_init. The federation is a member of the fixture that
// ctx merely points to, and no community is entered in ctx.communities; the calls get their
// community by pointer.
class SendTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctx.main_sock = sender.fd;
        ctx.federation = &federation;
        federation.is_federation = 1;
    }

    // The peer's fd is copied from ctx.main_sock at the time of the call. A test that wants
    // another socket for a peer has to look the entry up afterwards and overwrite fd. The default
    // last_seen makes the peer as recent as possible.
    void add_peer(community_entry& c, const mac_address& m, const wire_sock& where, int64_t last_seen = NOW) {
        c.edges.add([&](peer_entry& e) {
            e.mac = m;
            e.sockaddr = where;
            e.fd = ctx.main_sock;
            e.last_seen = last_seen;
        });
    }

    // What each endpoint received, as counts; all endpoints are drained.
    std::vector<std::size_t> received(std::vector<udp_endpoint*> eps) {
        std::vector<std::size_t> counts;
        for (udp_endpoint* ep : eps) {
            auto got = ep->drain();
            // The content is checked here so that callers need to compare counts alone. A mismatch
            // is reported, but the datagram still counts.
            for (const auto& d : got) EXPECT_EQ(d, MSG_BYTES);
            counts.push_back(got.size());
        }
        return counts;
    }

    udp_endpoint sender;
    sn_context ctx;
    community_entry federation;
    community_entry comm;
};

using counts = std::vector<std::size_t>;

TEST_F(SendTest, UnicastGoesToTheRegisteredEdgeOnly) {
    udp_endpoint a, b, sn;
    add_peer(comm, mac(1), a.udp_sock());
    add_peer(comm, mac(2), b.udp_sock());
    add_peer(federation, mac(9), sn.udp_sock());

    EXPECT_EQ(forward_unicast(ctx, &comm, mac(1), false, MSG, sizeof MSG, NOW, relayed::frame_unicast), 0);
    EXPECT_EQ(received({&a, &b, &sn}), (counts{1, 0, 0}));
    EXPECT_EQ(ctx.counters.fwd, 1u);
    EXPECT_EQ(ctx.counters.errors, 0u);
    EXPECT_EQ(ctx.counters.broadcast, 0u);
}

TEST_F(SendTest, UnknownDestinationFromSupernodeIsDropped) {
    udp_endpoint a, sn, remote;
    add_peer(comm, mac(1), a.udp_sock());
    add_peer(federation, mac(9), sn.udp_sock());
    // Even a known association must not send a relayed frame round again.
    add_association(comm, mac(7), 0, &remote.addr);

    for (uint8_t dst : {uint8_t{7}, uint8_t{8}}) {
        EXPECT_EQ(forward_unicast(ctx, &comm, mac(dst), true, MSG, sizeof MSG, NOW, relayed::frame_unicast), -2);
    }
    EXPECT_EQ(received({&a, &sn, &remote}), (counts{0, 0, 0}));
    EXPECT_EQ(ctx.counters.fwd + ctx.counters.broadcast + ctx.counters.errors, 0u);
}

TEST_F(SendTest, UnknownDestinationWithAssociationGoesToThatSupernodeOnly) {
    udp_endpoint a, sn, remote;
    add_peer(comm, mac(1), a.udp_sock());
    add_peer(federation, mac(9), sn.udp_sock());
    add_association(comm, mac(7), 0, &remote.addr);

    EXPECT_EQ(forward_unicast(ctx, &comm, mac(7), false, MSG, sizeof MSG, NOW, relayed::frame_unicast), 0);
    EXPECT_EQ(received({&a, &sn, &remote}), (counts{0, 0, 1}));
}

// Recent, and in use: a record that has not answered our cookie yet (a
// spoofed join names any address it likes) gets no copy, heard from or not.
TEST_F(SendTest, UnknownDestinationGoesToRecentSupernodesInUseOnly) {
    udp_endpoint a, fresh, stale, dormant;
    add_peer(comm, mac(1), a.udp_sock());
    add_peer(federation, mac(9), fresh.udp_sock(), NOW - 89);
    add_peer(federation, mac(10), stale.udp_sock(), NOW - 90);
    add_peer(federation, mac(11), dormant.udp_sock(), NOW);
    federation.edges.find(mac(11).data(), 6)->dormant = 1;

    EXPECT_EQ(forward_unicast(ctx, &comm, mac(8), false, MSG, sizeof MSG, NOW, relayed::frame_unicast), 0);
    EXPECT_EQ(received({&a, &fresh, &stale, &dormant}), (counts{0, 1, 0, 0}));
    EXPECT_EQ(ctx.counters.broadcast, 1u);
    EXPECT_EQ(ctx.counters.fwd, 0u);
}

TEST_F(SendTest, BroadcastReachesEveryoneButTheSender) {
    struct {
        bool from_supernode;
        counts expected;  // sender edge, edge b, edge c, fresh sn, stale sn
    } cases[] = {
        {false, {0, 1, 1, 1, 0}},
        {true, {0, 1, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from_supernode ? "from supernode" : "from edge");
        udp_endpoint src, b, cc, fresh, stale;
        community_entry k;
        federation.edges.clear();
        add_peer(k, mac(1), src.udp_sock());
        add_peer(k, mac(2), b.udp_sock());
        add_peer(k, mac(3), cc.udp_sock());
        add_peer(federation, mac(9), fresh.udp_sock(), NOW - 89);
        add_peer(federation, mac(10), stale.udp_sock(), NOW - 90);
        ctx.counters = sn_counters{};

        EXPECT_EQ(try_broadcast(ctx, &k, mac(1), c.from_supernode, MSG, sizeof MSG, NOW, relayed::to_supernode_broadcast), 0);
        counts got = received({&src, &b, &cc, &fresh, &stale});
        EXPECT_EQ(got, c.expected);
        std::size_t total = 0;
        for (std::size_t n : got) total += n;
        EXPECT_EQ(ctx.counters.broadcast, total);
        EXPECT_EQ(ctx.counters.errors, 0u);
    }
}

TEST_F(SendTest, PeerWithoutIpv4AddressCountsAnErrorAndIsNeverSentTo) {
    udp_endpoint ok;
    wire_sock v6{};
    v6.family = SOCK_FAMILY_IPV6;
    v6.port = 7654;
    v6.addr[15] = 1;  // ::1
    wire_sock none{};
    none.family = SOCK_FAMILY_NONE;

    add_peer(comm, mac(1), v6);
    add_peer(comm, mac(2), ok.udp_sock());
    add_peer(comm, mac(3), none);

    log_capture log(LOG_WARNING);
    EXPECT_EQ(forward_unicast(ctx, &comm, mac(1), false, MSG, sizeof MSG, NOW, relayed::frame_unicast), -1);
    EXPECT_EQ(ctx.counters.errors, 1u);
    EXPECT_EQ(ctx.counters.fwd, 0u);

    EXPECT_EQ(try_broadcast(ctx, &comm, mac(9), true, MSG, sizeof MSG, NOW, relayed::to_supernode_broadcast), 0);
    EXPECT_EQ(ctx.counters.errors, 3u);
    EXPECT_EQ(ctx.counters.broadcast, 1u);
    EXPECT_EQ(received({&ok}), (counts{1}));

    std::string text = log.text();
    const std::string reason = std::strerror(EAFNOSUPPORT);
    EXPECT_NE(text.find("ERROR: unicast 5 to [[::1]:7654] 02:00:00:00:00:01 FAILED (" +
                        std::to_string(EAFNOSUPPORT) + ": " + reason + ")\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("WARNING: multicast 5 to [[::1]:7654] 02:00:00:00:00:01 failed " + reason + "\n"),
              std::string::npos)
        << text;
}

TEST_F(SendTest, DeliveriesAreLoggedAtDebugLevel) {
    udp_endpoint a, b, sn;
    add_peer(comm, mac(1), a.udp_sock());
    add_peer(comm, mac(2), b.udp_sock());
    add_peer(federation, mac(9), sn.udp_sock());
    const std::string at_a = "127.0.0.1:" + std::to_string(a.port);
    const std::string at_b = "127.0.0.1:" + std::to_string(b.port);
    const std::string at_sn = "127.0.0.1:" + std::to_string(sn.port);

    log_capture log(LOG_DEBUG);
    EXPECT_EQ(forward_unicast(ctx, &comm, mac(1), false, MSG, sizeof MSG, NOW, relayed::frame_unicast), 0);
    EXPECT_EQ(try_broadcast(ctx, &comm, mac(1), false, MSG, sizeof MSG, NOW, relayed::to_supernode_broadcast), 0);
    EXPECT_EQ(forward_unicast(ctx, &comm, mac(8), false, MSG, sizeof MSG, NOW, relayed::frame_unicast), 0);
    EXPECT_EQ(received({&a, &b, &sn}), (counts{1, 1, 2}));

    const std::string text = log.text();
    for (const std::string& line : {
             "] sent 5 bytes to [" + at_a + "]\n",
             std::string("] sendto sent=5 to \n"),
             "] unicast 5 to [" + at_a + "] 02:00:00:00:00:01\n",
             std::string("] try_broadcast\n"),
             "] multicast 5 to supernode [" + at_sn + "] 02:00:00:00:00:09\n",
             "] multicast 5 to [" + at_b + "] 02:00:00:00:00:02\n",
             std::string("] unknown mac address, broadcasting packet to all federated supernodes\n"),
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
}

TEST_F(SendTest, FailedSystemSendIsReportedAndCounted) {
    udp_endpoint target;
    add_peer(comm, mac(1), target.udp_sock());
    comm.edges.find(mac(1).data(), 6)->fd = -1;  // a socket that does not exist

    log_capture log(LOG_ERROR);
    EXPECT_EQ(forward_unicast(ctx, &comm, mac(1), false, MSG, sizeof MSG, NOW, relayed::frame_unicast), -1);
    EXPECT_EQ(ctx.counters.errors, 1u);
    std::string text = log.text();
    const std::string bad_fd = "(" + std::to_string(EBADF) + ") " + std::strerror(EBADF);
    EXPECT_NE(text.find("ERROR: sendto failed " + bad_fd + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR: WSAGetLastError(): " + std::to_string(EBADF) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR: unicast 5 to [127.0.0.1:" + std::to_string(target.port) +
                        "] 02:00:00:00:00:01 FAILED (" + std::to_string(EBADF) + ": " + std::strerror(EBADF) +
                        ")\n"),
              std::string::npos)
        << text;
}

// Inside a drain the sends wait for the flush; there each one that fails is
// counted and logged as a send of its own would have been, and the ones
// behind it still go: a refused address within one sendmmsg, and a bad
// socket that takes a call of its own.
TEST_F(SendTest, QueuedSendsGoAtTheFlushPastTheOnesThatFail) {
    udp_endpoint a, b, a2, b2;
    add_peer(comm, mac(1), a.udp_sock());
    add_peer(comm, mac(2), ipv4_sock(255, 255, 255, 255, 9));
    add_peer(comm, mac(3), b.udp_sock());
    comm.edges.find(mac(3).data(), 6)->fd = -1;
    add_peer(comm, mac(4), b2.udp_sock());
    add_peer(comm, mac(5), a2.udp_sock());
    // What the system says of the refused address, sent on its own.
    sockaddr_in refused{};
    refused.sin_family = AF_INET;
    refused.sin_port = htons(9);
    refused.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    ASSERT_LT(::sendto(ctx.main_sock, MSG, sizeof MSG, 0, reinterpret_cast<sockaddr*>(&refused),
                       sizeof refused),
              0);
    const int refused_err = errno;

    tx_queue_create(ctx);
    log_capture log(LOG_WARNING);
    tx_open(ctx, nullptr, nullptr);
    EXPECT_EQ(try_broadcast(ctx, &comm, mac(9), true, MSG, sizeof MSG, NOW, relayed::to_supernode_broadcast), 0);
    EXPECT_EQ(received({&a, &b, &a2, &b2}), (counts{0, 0, 0, 0}));
    tx_close(ctx);

    EXPECT_EQ(received({&a, &b, &a2, &b2}), (counts{1, 0, 1, 1}));
    EXPECT_EQ(ctx.counters.broadcast, 3u);
    EXPECT_EQ(ctx.counters.errors, 2u);
    const std::string text = log.text();
    for (const std::string& line : {
             "WARNING: multicast 5 to [255.255.255.255:9] 02:00:00:00:00:02 failed " +
                 std::string(std::strerror(refused_err)) + "\n",
             "ERROR: sendto failed (" + std::to_string(EBADF) + ") " + std::strerror(EBADF) + "\n",
             "WARNING: multicast 5 to [127.0.0.1:" + std::to_string(b.port) +
                 "] 02:00:00:00:00:03 failed " + std::strerror(EBADF) + "\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }

    // Closed, the queue sends at once.
    EXPECT_EQ(forward_unicast(ctx, &comm, mac(1), false, MSG, sizeof MSG, NOW, relayed::frame_unicast), 0);
    EXPECT_EQ(received({&a}), (counts{1}));
}

// A frame goes to each socket once and never back to the socket it came
// from, whatever edges are registered there; the bounds per address and
// the community's share hold back the rest, counted.
TEST_F(SendTest, BroadcastGoesToEachSocketOnceAndNeverBackToItsSender) {
    udp_endpoint from, shared, own;
    add_peer(comm, mac(1), from.udp_sock());
    add_peer(comm, mac(2), from.udp_sock());  // another edge at the sender's socket
    for (uint8_t m = 3; m < 13; ++m) add_peer(comm, mac(m), shared.udp_sock());
    add_peer(comm, mac(13), own.udp_sock());
    const wire_sock from_sock = from.wire();

    broadcast_to_edges(ctx, comm, mac(1), &from_sock, MSG, sizeof MSG, NOW);
    EXPECT_EQ(received({&from, &shared, &own}), (counts{0, 1, 1}));
    EXPECT_EQ(ctx.counters.broadcast, 2u);
    // Without the sender's socket (a frame from no edge of ours) only the
    // sender's MAC is left out, and the sockets still get one copy each.
    broadcast_to_edges(ctx, comm, mac(1), nullptr, MSG, sizeof MSG, NOW);
    EXPECT_EQ(received({&from, &shared, &own}), (counts{1, 1, 1}));
    const auto drops = [&](drop_reason r) { return ctx.counters.drops[static_cast<std::size_t>(r)]; };
    EXPECT_EQ(drops(drop_reason::broadcast_limited) + drops(drop_reason::broadcast_shed), 0u);
}

TEST_F(SendTest, BroadcastCopiesPastTheBoundsAreDroppedAndCounted) {
    static int64_t clock_ms = 0;
    clock_ms = 1000;
    ctx.broadcast.clock_ms = [] { return clock_ms; };
    std::vector<udp_endpoint> eps(12);
    for (std::size_t i = 0; i < eps.size(); ++i) add_peer(comm, mac(static_cast<uint8_t>(i + 1)), eps[i].udp_sock());
    const auto drops = [&](drop_reason r) { return ctx.counters.drops[static_cast<std::size_t>(r)]; };
    const wire_sock from_sock = eps[0].wire();
    const auto delivered = [&] {
        std::size_t n = 0;
        for (udp_endpoint& e : eps) n += e.drain().size();
        return n;
    };

    // All twelve sit on 127.0.0.1: the eleven others get at most 4.
    ctx.broadcast.copies_per_address = 4;
    broadcast_to_edges(ctx, comm, mac(1), &from_sock, MSG, sizeof MSG, NOW);
    EXPECT_EQ(delivered(), 4u);
    EXPECT_EQ(drops(drop_reason::broadcast_limited), 7u);

    // A share of 100 copies a second holds five; the sender's edge is
    // passed over first, which leaves room for four, and the walk ends there.
    ctx.broadcast.copies_per_address = 0;
    ctx.broadcast.copies_per_community = 100;
    comm.fan_out_share = {};
    broadcast_to_edges(ctx, comm, mac(1), &from_sock, MSG, sizeof MSG, NOW);
    EXPECT_EQ(delivered(), 4u);
    EXPECT_EQ(drops(drop_reason::broadcast_shed), 7u) << "the edges the walk did not get to";
    broadcast_to_edges(ctx, comm, mac(1), &from_sock, MSG, sizeof MSG, NOW);
    EXPECT_EQ(delivered(), 0u) << "used up";
    EXPECT_EQ(drops(drop_reason::broadcast_shed), 19u);
    clock_ms += 50;
    broadcast_to_edges(ctx, comm, mac(1), &from_sock, MSG, sizeof MSG, NOW);
    EXPECT_EQ(delivered(), 4u) << "refilled after 50 ms";

    ctx.broadcast.copies_per_community = 0;
    broadcast_to_edges(ctx, comm, mac(1), &from_sock, MSG, sizeof MSG, NOW);
    EXPECT_EQ(delivered(), 11u) << "no bound";
    EXPECT_EQ(drops(drop_reason::broadcast_limited), 7u);
}

}  // namespace

// With an IPv6 main socket an IPv6 peer is sent to through it, an IPv4 peer
// as before through its own socket.
TEST_F(SendTest, Ipv6PeersGoThroughTheIpv6MainSocket) {
    auto v6_socket = [](uint16_t& port) {
        const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_loopback;
        socklen_t len = sizeof sa;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        port = ntohs(sa.sin6_port);
        return fd;
    };
    uint16_t main6_port = 0, peer_port = 0;
    const int main6 = v6_socket(main6_port);
    const int peer = v6_socket(peer_port);
    if (main6 < 0 || peer < 0) GTEST_SKIP() << "no ::1 here";
    ctx.main_sock6 = main6;
    wire_sock where{};
    where.family = SOCK_FAMILY_IPV6;
    where.port = peer_port;
    where.addr[15] = 1;
    udp_endpoint v4;
    add_peer(comm, mac(1), where);
    add_peer(comm, mac(2), v4.udp_sock());

    EXPECT_EQ(try_broadcast(ctx, &comm, mac(9), true, MSG, sizeof MSG, NOW, relayed::to_supernode_broadcast), 0);
    EXPECT_EQ(ctx.counters.errors, 0u);
    EXPECT_EQ(ctx.counters.broadcast, 2u);
    EXPECT_EQ(received({&v4}), (counts{1}));
    uint8_t buf[64];
    sockaddr_in6 from{};
    socklen_t from_len = sizeof from;
    timeval tv{5, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ssize_t n = ::recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + (n > 0 ? n : 0)), MSG_BYTES);
    EXPECT_EQ(ntohs(from.sin6_port), main6_port) << "not sent through the IPv6 main socket";
    ::close(main6);
    ::close(peer);
}
