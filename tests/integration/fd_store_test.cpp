// Restarts under a service manager's file-descriptor store (played by
// fd_store_host): the main and management sockets come back, and what was
// sent while no process ran is answered by the next one; sockets that no
// longer fit the configuration are given up; a change of --workers across
// a restart keeps serving and loses nothing queued; without a manager
// nothing changes; and, where a user's systemd runs, the real store does
// the same. The stand-in serves its socket on a thread of its own beside
// the test's.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fd_store_host.h"
#include "federation_support.h"
#include "qev/socket_group.h"
#include "test_edge.h"
#include "tsan_test.h"

using namespace std::chrono_literals;

namespace {

// Whether a socket of ours can bind 0.0.0.0:port: a plain one only when
// nothing holds the port, one with SO_REUSEPORT also beside sockets that
// all have the option.
bool binds(uint16_t port, bool reuse_port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return bound;
}
bool reuse_port_binds(uint16_t port) { return binds(port, true); }
bool port_free(uint16_t port) { return binds(port, false); }

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

long rmem_max() {
    std::ifstream f("/proc/sys/net/core/rmem_max");
    long v = 0;
    f >> v;
    return v;
}

class FdStore : public ::testing::Test {
protected:
    uint16_t port = free_udp_port();
    uint16_t mgmt_port = free_udp_port();
    fd_store_host host;

    void TearDown() override {
        if (host.previous()) show_output_on_failure(*host.previous());
        show_output_on_failure(host.process());
    }

    std::vector<std::string> args(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> a = {"-p", std::to_string(port), "-t", std::to_string(mgmt_port), "-v", "-v", "-v"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    bool started() { return host.process().wait_for_output("supernode started"); }
    bool start(const std::vector<std::string>& extra = {}) { return host.start(args(extra)) && started(); }
    bool restart(const std::vector<std::string>& extra = {}) { return host.restart(args(extra)) && started(); }
    std::size_t stored(const std::string& name) {
        const auto names = host.names();
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
    }
    // The workers the process runs with (the suite's switch, unless `extra`
    // chose a count).
    static std::size_t workers_of(const std::vector<std::string>& extra) {
        const auto at = std::find(extra.begin(), extra.end(), "--workers");
        return at != extra.end() ? std::stoul(*(at + 1)) : test_workers();
    }
};

// After an orderly stop and after a crash alike: what an edge and the
// management port sent while no process ran is answered by the next
// process, on the same sockets (the store holds each once), with the
// receive buffer asked for again.
TSAN_TEST_F(FdStore, SocketsComeBackAndWhatCameInTheGapIsAnswered) {
    ASSERT_TRUE(host.ok());
    const std::vector<std::string> extra = {"--rcvbuf", "1048576"};
    ASSERT_TRUE(start(extra));
    ASSERT_TRUE(host.wait_for_state("READY=1"));
    const std::size_t workers = workers_of(extra);
    ASSERT_TRUE(host.wait_for_stored(workers + 1));
    for (std::size_t k = 0; k < workers; ++k) EXPECT_EQ(stored("main4-" + std::to_string(k)), 1u) << k;
    EXPECT_EQ(stored("mgmt"), 1u);
    const std::string granted = "receive buffer of the main sockets: " +
                                std::to_string(2 * std::min(1048576L, rmem_max())) + " bytes (asked for 1048576)";
    EXPECT_TRUE(host.process().wait_for_output(granted)) << host.process().output();

    test_edge edge(port, "gap", make_mac(0x02, 0, 0, 0x24, 0, 1));
    ASSERT_TRUE(edge.register_super().has_value());
    udp_client mgmt;
    const auto store_before = host.names();
    for (const bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "after a crash" : "after an orderly stop");
        if (crash) {
            host.process().signal(SIGKILL);
            ASSERT_TRUE(host.process().wait_exit().has_value());
        } else {
            ASSERT_EQ(host.stop(), 0);
            EXPECT_TRUE(host.process().output().find("shutting down") != std::string::npos);
        }
        register_super_opts o;
        o.cookie = crash ? 0x600d0002u : 0x600d0001u;
        ASSERT_TRUE(edge.send_register_super(o));
        ASSERT_TRUE(mgmt.send_to(mgmt_port, "\n"));
        ASSERT_TRUE(host.start(args(extra)));
        const auto ack = edge.receive_type(MSG_TYPE_REGISTER_SUPER_ACK);
        ASSERT_TRUE(ack.has_value()) << host.process().output();
        EXPECT_EQ(ack->ack.cookie, o.cookie);
        EXPECT_TRUE(mgmt.receive_text(5s).has_value());
        ASSERT_TRUE(started());
        EXPECT_NE(host.process().output().find("adopted " + std::to_string(workers) + " main socket"),
                  std::string::npos);
        EXPECT_TRUE(host.process().wait_for_output(granted));
        EXPECT_EQ(host.names(), store_before);
    }
    EXPECT_EQ(host.stop(), 0);
}

// An orderly restart under the store loses nothing an edge would notice:
// the state goes to the store as a sealed memfd beside the sockets, the
// next process takes it back (and out of the store) before it reads a
// socket, so a frame sent while no process ran is relayed between edges
// that never registered again, and their rows are as they were. A crash
// after that restores nothing, since the store holds no snapshot any more.
TSAN_TEST_F(FdStore, AnOrderlyRestartKeepsTheRegistrationsAndRelaysWhatCameInTheGap) {
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(start());
    test_edge one(port, "keep", make_mac(0x02, 0, 0, 0x26, 0, 1));
    test_edge two(port, "keep", make_mac(0x02, 0, 0, 0x26, 0, 2));
    for (test_edge* e : {&one, &two}) ASSERT_TRUE(e->register_super({.desc = "kept"}).has_value());
    auto through = probe(one, two, "before");
    ASSERT_TRUE(through.has_value());
    udp_client mgmt;
    const auto edges_before = mgmt_read(mgmt, mgmt_port, "edges");
    ASSERT_TRUE(edges_before && edges_before->size() == 2u);
    EXPECT_TRUE(one.query_peer(mac_address{}));
    const auto pong_before = one.receive_type(MSG_TYPE_PEER_INFO);
    ASSERT_TRUE(pong_before.has_value());

    ASSERT_EQ(host.stop(), 0);
    EXPECT_EQ(stored("snapshot"), 1u) << "no snapshot in the store";
    ASSERT_TRUE(one.send_packet(two.mac, {'g', 'a', 'p'}));
    ASSERT_TRUE(host.start(args()) && started()) << host.process().output();
    const auto gap = two.receive_type(MSG_TYPE_PACKET);
    ASSERT_TRUE(gap.has_value()) << host.process().output();
    EXPECT_EQ(payload_text(*gap), "gap");
    EXPECT_NE(host.process().output().find("restored 1 communities, 2 edges, 0 supernodes from snapshot in "),
              std::string::npos)
        << host.process().output();
    EXPECT_EQ(stored("snapshot"), 0u) << "a restored snapshot stays in the store";

    const auto edges_after = mgmt_read(mgmt, mgmt_port, "edges");
    ASSERT_TRUE(edges_after && edges_after->size() == edges_before->size());
    for (std::size_t i = 0; i < edges_before->size(); ++i)
        for (const char* key : {"community", "macaddr", "sockaddr", "proto", "desc", "last_seen"})
            EXPECT_EQ(row_value((*edges_after)[i], key), row_value((*edges_before)[i], key)) << i << " " << key;
    EXPECT_TRUE(one.query_peer(mac_address{}));
    const auto pong_after = one.receive_type(MSG_TYPE_PEER_INFO);
    ASSERT_TRUE(pong_after.has_value());
    EXPECT_EQ(pong_after->peer_info.src_mac, pong_before->peer_info.src_mac) << "another MAC after the restart";

    host.process().signal(SIGKILL);
    ASSERT_TRUE(host.process().wait_exit().has_value());
    ASSERT_TRUE(host.start(args()) && started());
    EXPECT_EQ(host.process().output().find("from snapshot"), std::string::npos) << host.process().output();
    const auto after_crash = mgmt_read(mgmt, mgmt_port, "edges");
    ASSERT_TRUE(after_crash.has_value());
    EXPECT_TRUE(after_crash->empty());
    EXPECT_EQ(host.stop(), 0);
}

// What waited in the sockets is read before the workers serve: a
// registration there would otherwise send every later datagram of its
// community through the workers' queue to the control thread, which a
// backlog larger than that queue overflows (control_queue_full).
TSAN_TEST_F(FdStore, TheBacklogOfTheGapIsReadBeforeTheWorkersServe) {
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(start());
    test_edge one(port, "backlog", make_mac(0x02, 0, 0, 0x27, 0, 1));
    test_edge two(port, "backlog", make_mac(0x02, 0, 0, 0x27, 0, 2));
    for (test_edge* e : {&one, &two}) ASSERT_TRUE(e->register_super().has_value());
    ASSERT_EQ(host.stop(), 0);

    constexpr int FRAMES = 1500;  // more than the queue's 1024 items
    ASSERT_TRUE(one.send_register_super());
    for (int i = 0; i < FRAMES; ++i) ASSERT_TRUE(one.send_packet(two.mac, {'b', 'l'}));
    ASSERT_TRUE(host.start(args()) && started()) << host.process().output();
    EXPECT_TRUE(host.process().wait_for_output("read " + std::to_string(FRAMES + 1) +
                                               " datagrams that waited in the main sockets handed over"))
        << host.process().output();
    udp_client mgmt;
    const auto drops = mgmt_read(mgmt, mgmt_port, "drops");
    ASSERT_TRUE(drops.has_value());
    for (const mgmt_row& r : *drops) {
        if (row_value(r, "reason") == "control_queue_full") {
            EXPECT_EQ(row_value(r, "count"), "0");
        }
    }
    EXPECT_EQ(host.stop(), 0);
}

// Sockets of another address or port than the configuration's are closed
// and dropped from the store, so that their port is free again; the new
// ones take their places in the store.
TSAN_TEST_F(FdStore, SocketsThatNoLongerFitAreGivenUp) {
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(start());
    const std::size_t workers = test_workers();
    ASSERT_TRUE(host.wait_for_stored(workers + 1));
    ASSERT_EQ(host.stop(), 0);

    const uint16_t old_port = port;
    const uint16_t old_mgmt = mgmt_port;
    EXPECT_FALSE(port_free(old_port));
    port = free_udp_port();
    mgmt_port = free_udp_port();
    ASSERT_TRUE(host.start(args()) && started()) << host.process().output();
    const std::string& log = host.process().output();
    EXPECT_EQ(occurrences(log, "does not fit the configuration; closed"), workers + 1) << log;
    EXPECT_EQ(log.find("adopted "), std::string::npos);
    EXPECT_TRUE(port_free(old_port));
    EXPECT_TRUE(port_free(old_mgmt));
    EXPECT_EQ(host.names().size(), workers + 1);
    EXPECT_EQ(stored("mgmt"), 1u);
    test_edge edge(port, "moved", make_mac(0x02, 0, 0, 0x24, 0, 2));
    EXPECT_TRUE(edge.register_super().has_value());
}

// The edges that reach every member of a group of `workers` (the group's
// program picks by source port), `per_member` of each.
std::deque<test_edge> edges_on_every_member(uint16_t port, std::size_t workers, std::size_t per_member) {
    std::deque<test_edge> edges;
    std::vector<std::size_t> on(workers, 0);
    for (std::size_t i = 0; i < 64 * workers * per_member; ++i) {
        test_edge& e = edges.emplace_back(port, "grow", make_mac(0x02, 0, 0, 0x25, static_cast<uint8_t>(i >> 8),
                                                                   static_cast<uint8_t>(i)));
        const std::size_t k = socket_group_pick4(0x7f000001u, e.port(), workers);
        if (on[k] >= per_member) {
            edges.pop_back();
            continue;
        }
        ++on[k];
        if (std::all_of(on.begin(), on.end(), [&](std::size_t n) { return n >= per_member; })) break;
    }
    return edges;
}

// --workers changed across a restart: more workers take new sockets into
// the adopted group, fewer read out the sockets beyond their count first,
// so that every REGISTER_SUPER sent while no process ran is answered, also
// those queued in a socket that goes; the store then holds the new count.
TSAN_TEST_F(FdStore, ChangedWorkerCountKeepsServingAndLosesNothingQueued) {
    ASSERT_TRUE(host.ok());
    struct step {
        std::size_t workers;
        std::string adopted;  // the line of the restart to it
    };
    const step steps[] = {{1, ""}, {4, "adopted 1 main socket of IPv4"}, {2, "adopted 2 main sockets of IPv4"}};
    std::size_t before = 0;
    for (const step& s : steps) {
        SCOPED_TRACE("to " + std::to_string(s.workers) + " workers");
        const std::vector<std::string> extra = {"--workers", std::to_string(s.workers)};
        // Edges on every member of the group before the restart: queued in
        // each socket, a surplus one included.
        std::deque<test_edge> edges = edges_on_every_member(port, before > 0 ? before : 1, 3);
        if (before == 0) {
            ASSERT_TRUE(start(extra));
        } else {
            ASSERT_EQ(host.stop(), 0);
            for (test_edge& e : edges) ASSERT_TRUE(e.send_register_super());
            ASSERT_TRUE(host.start(args(extra)));
            for (test_edge& e : edges)
                EXPECT_TRUE(e.receive_type(MSG_TYPE_REGISTER_SUPER_ACK).has_value()) << e.port();
            ASSERT_TRUE(started());
            EXPECT_NE(host.process().output().find(s.adopted), std::string::npos) << host.process().output();
            if (s.workers < before) {
                const std::string drained = "datagrams waiting in " + std::to_string(before - s.workers) +
                                            " main sockets beyond the " + std::to_string(s.workers);
                EXPECT_TRUE(host.process().wait_for_output(drained));
            }
        }
        // Serving afterwards, on every member.
        for (test_edge& e : edges_on_every_member(port, s.workers, 1))
            EXPECT_TRUE(e.register_super().has_value()) << e.port();
        for (std::size_t k = 0; k < SOCKET_GROUP_MAX; ++k)
            EXPECT_EQ(stored("main4-" + std::to_string(k)), k < s.workers ? 1u : 0u) << k;
        before = s.workers;
    }
    EXPECT_EQ(host.stop(), 0);
}

// One worker and nothing handed over binds as ever: a socket without any
// reuse option (another socket with SO_REUSEPORT is refused the port),
// with a manager or without; adopted, it is the same socket. A group's
// instance lock holds after a restart too.
TSAN_TEST_F(FdStore, OneWorkerBindsAsEverAndAGroupKeepsItsLock) {
    ASSERT_TRUE(host.ok());
    {
        test_supernode plain;
        ASSERT_TRUE(plain.start({"--workers", "1"}, {"NOTIFY_SOCKET="})) << plain.log();
        EXPECT_FALSE(reuse_port_binds(plain.port));
        EXPECT_EQ(plain.log().find("adopted "), std::string::npos);
        EXPECT_EQ(plain.log().find("service manager"), std::string::npos) << plain.log();
    }
    ASSERT_TRUE(start({"--workers", "1"}));
    EXPECT_FALSE(reuse_port_binds(port));
    ASSERT_TRUE(restart({"--workers", "1"}));
    EXPECT_FALSE(reuse_port_binds(port));

    ASSERT_TRUE(restart({"--workers", "2"}));
    ASSERT_TRUE(restart({"--workers", "2"}));
    sn_process second;
    ASSERT_TRUE(second.start({"-p", std::to_string(port), "-t", std::to_string(free_udp_port()), "--workers", "2"}));
    EXPECT_EQ(second.wait_exit(), 254) << second.output();
    EXPECT_NE(second.output().find("Bind error on local port " + std::to_string(port)), std::string::npos);
}

// Where this user has a systemd manager: its store keeps the sockets
// across `systemctl --user restart` as the stand-in does.
TEST(FdStoreSystemd, RealManagerKeepsTheSockets) {
    if (std::system("systemctl --user show-environment >/dev/null 2>&1") != 0 ||
        std::system("command -v systemd-run >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no systemd manager of this user";
    const uint16_t port = free_udp_port();
    const uint16_t mgmt_port = free_udp_port();
    const std::string unit = "qev-fd-store-test-" + std::to_string(::getpid());
    // Stopped however the test ends; a stop empties the store.
    struct stop_unit {
        std::string name;
        ~stop_unit() { EXPECT_EQ(std::system(("systemctl --user stop " + name + " >/dev/null 2>&1").c_str()), 0); }
    } stop{unit};
    const std::string run = "systemd-run --user --quiet --unit=" + unit +
                            " -p Type=notify -p FileDescriptorStoreMax=16 " + supernode_binary() + " -p " +
                            std::to_string(port) + " -t " + std::to_string(mgmt_port);
    ASSERT_EQ(std::system(run.c_str()), 0);
    test_edge edge(port, "real", make_mac(0x02, 0, 0, 0x26, 0, 1));
    EXPECT_TRUE(edge.register_super().has_value());
    const std::string store = "systemctl --user show -p NFileDescriptorStore --value " + unit + " | grep -qx 2";
    EXPECT_EQ(std::system(store.c_str()), 0);
    EXPECT_EQ(std::system(("systemctl --user restart " + unit).c_str()), 0);
    // Served after the restart: the new process adopted the stored socket
    // (binding its own would have met the stored one), which is still the
    // one stored.
    register_super_opts o;
    o.cookie = 0x5eed;
    EXPECT_TRUE(edge.register_super(o).has_value());
    EXPECT_EQ(std::system(store.c_str()), 0);
}

}  // namespace
