// Four relay workers under churn, bounded in count and time: pairs of edges
// relay to each other without pause while other edges register, move to a
// new socket, unregister and are queried, and the community list is
// reloaded (SIGHUP, then the management port's reload_communities) with one
// community more each time, which keeps every registration. A plain and an
// encrypted community. The supernode must stay up and end cleanly (in a
// sanitizer build its output must hold no report: sn_process fails the test
// on one), the pairs' frames must arrive (most of them: this is loopback) and
// in order, across the reloads too, and no frame may reach a socket whose
// edge has gone -- unregistered or moved away -- once a grace period has
// passed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "federation_support.h"
#include "test_edge.h"
#include "workers_test.h"

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

const char* const COMMUNITIES[] = {"stress-plain", "stress-secret"};
constexpr std::size_t PAIRS_PER_COMMUNITY = 6;
constexpr std::size_t CHURNED_PER_COMMUNITY = 4;
constexpr int ROUNDS = 5;
constexpr auto ROUND_TIME = 1500ms;
constexpr int MAX_SENDS_PER_ROUND = 2000;  // per flow
// Longer than any datagram needs to pass a worker, its queue to the control
// thread and the publication of what the control thread changed.
constexpr auto GRACE = 1500ms;
const mac_address BROADCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// What a pair's frame carries: 'S', the flow, the round, the sequence.
struct frame_tag {
    uint8_t kind = 0;
    uint16_t flow = 0;
    uint8_t round = 0;
    uint32_t seq = 0;
};

std::vector<uint8_t> tagged(const frame_tag& t) {
    std::vector<uint8_t> p(64, 0x5a);
    p[0] = t.kind;
    std::memcpy(&p[1], &t.flow, sizeof t.flow);
    p[3] = t.round;
    std::memcpy(&p[4], &t.seq, sizeof t.seq);
    return p;
}

std::optional<frame_tag> tag_of(const parsed_msg& m) {
    if (m.hdr.msg_type != MSG_TYPE_PACKET || m.payload.size() != 64) return std::nullopt;
    frame_tag t;
    t.kind = m.payload[0];
    std::memcpy(&t.flow, &m.payload[1], sizeof t.flow);
    t.round = m.payload[3];
    std::memcpy(&t.seq, &m.payload[4], sizeof t.seq);
    return t;
}

void widen_receive_buffer(test_edge& e) {
    const int bytes = 2 << 20;
    ::setsockopt(e.sock.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// One edge of a pair, sending its flow to the other.
struct flow_end {
    test_edge* edge = nullptr;
    test_edge* peer = nullptr;
    uint16_t flow = 0;
    uint32_t next_seq = 0;
    // Of the flow that arrives here: the last sequence seen, how many came.
    int64_t last_seen = -1;
    std::size_t out_of_order = 0;
    std::map<int, std::size_t> received_in_round;
    std::map<int, std::size_t> sent_in_round;
};

// A churned edge: its MAC stays, its socket changes; the sockets it left
// must fall silent.
struct churned_edge {
    std::string community;
    mac_address mac{};
    test_edge* current = nullptr;  // registered here, or nullptr
};

struct left_socket {
    test_edge* edge = nullptr;
    steady::time_point gone_at;
    bool cleared = false;  // drained once the grace period had passed
    std::size_t undecryptable = 0;  // the edge's count then
    std::string why;
};

class WorkersStress : public ::testing::Test {
protected:
    temp_dir dir;
    sn_process sn;
    uint16_t port = free_udp_port();
    uint16_t mgmt_port = free_udp_port();
    udp_client mgmt;
    std::deque<test_edge> sockets;  // every edge socket of the test, never freed while it runs
    std::deque<flow_end> ends;
    std::vector<churned_edge> churned;
    std::vector<left_socket> left;
    std::vector<std::string> violations;
    std::size_t churned_deliveries = 0;
    std::mt19937 rng{2024};
    // The edges' header encryption draws IVs from the product's random
    // stream, which two threads of the test must not use at once: the pairs'
    // thread sends a tick's frames under it, the churn one change.
    std::mutex sending;

    void SetUp() override {
        QEV_REQUIRE_SERVING_WORKERS();
        std::string list;
        for (const char* c : COMMUNITIES) list += std::string(c) + "\n";
        const std::string path = dir.write("community.list", list);
        ASSERT_TRUE(sn.start({"-p", "127.0.0.1:" + std::to_string(port), "-t", std::to_string(mgmt_port),
                              "--workers", "4", "-c", path}));
        ASSERT_TRUE(sn.wait_for_output("supernode started")) << sn.output();
    }
    void TearDown() override { show_output_on_failure(sn); }

    test_edge& new_socket(const std::string& community, const mac_address& mac) {
        test_edge& e = sockets.emplace_back(port, community, mac);
        if (community == COMMUNITIES[1]) e.encrypt_headers();
        widen_receive_buffer(e);
        return e;
    }

    bool registered(test_edge& e) {
        {
            const std::lock_guard lock(sending);
            if (!e.send_register_super()) return false;
        }
        return e.receive_type(MSG_TYPE_REGISTER_SUPER_ACK, 3s).has_value();
    }

    template <class Send>
    void send(Send&& s) {
        const std::lock_guard lock(sending);
        s();
    }

    void make_edges() {
        uint16_t flow = 0;
        for (uint8_t c = 0; c < 2; ++c) {
            for (uint8_t i = 0; i < PAIRS_PER_COMMUNITY; ++i) {
                test_edge& a = new_socket(COMMUNITIES[c], make_mac(0x02, 0x57, c, i, 0, 0x0A));
                test_edge& b = new_socket(COMMUNITIES[c], make_mac(0x02, 0x57, c, i, 0, 0x0B));
                for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
                    flow_end& f = ends.emplace_back();
                    f.edge = from;
                    f.peer = to;
                    f.flow = flow++;
                }
            }
            for (uint8_t i = 0; i < CHURNED_PER_COMMUNITY; ++i)
                churned.push_back({COMMUNITIES[c], make_mac(0x02, 0x57, c, i, 1, 0x0C)});
        }
    }

    // The pairs' traffic for one round, on a thread of its own: every flow
    // one frame a tick, each pair's first edge a frame to every churned edge
    // of its community, now and then a broadcast; and what arrives read as
    // it comes.
    void pairs_traffic(int round, const std::atomic<bool>& running) {
        const auto tick = sanitizer_build() ? 4ms : 2ms;
        const auto end = steady::now() + ROUND_TIME + 1s;
        for (int n = 0; n < MAX_SENDS_PER_ROUND && running && steady::now() < end; ++n) {
            std::unique_lock lock(sending);
            for (flow_end& f : ends) {
                f.edge->send_packet(f.peer->mac, tagged({'S', f.flow, static_cast<uint8_t>(round), f.next_seq++}));
                ++f.sent_in_round[round];
            }
            for (std::size_t i = 0; i < ends.size(); i += 2 * PAIRS_PER_COMMUNITY) {
                for (const churned_edge& c : churned)
                    if (c.community == ends[i].edge->community)
                        ends[i].edge->send_packet(c.mac, tagged({'C', 0, static_cast<uint8_t>(round), 0}));
                if (n % 25 == 0) ends[i].edge->send_packet(BROADCAST, tagged({'B', 0, static_cast<uint8_t>(round), 0}));
            }
            lock.unlock();
            read_pairs();
            std::this_thread::sleep_for(tick);
        }
    }

    // Takes in what has arrived for the pairs; how many datagrams that was.
    std::size_t read_pairs() {
        std::size_t n = 0;
        for (flow_end& f : ends) {
            for (const parsed_msg& m : f.peer->receive_all(0ms)) {
                ++n;
                const auto t = tag_of(m);
                if (!t || t->kind != 'S') continue;
                flow_end& sender = ends[t->flow];
                if (static_cast<int64_t>(t->seq) <= sender.last_seen) ++sender.out_of_order;
                sender.last_seen = t->seq;
                ++sender.received_in_round[t->round];
            }
        }
        return n;
    }

    // The rest of a round's frames, until none has come for a while.
    void read_pairs_until_quiet() {
        auto quiet_since = steady::now();
        for (int pass = 0; pass < 500 && steady::now() < quiet_since + 300ms; ++pass) {
            if (read_pairs() > 0) quiet_since = steady::now();
            std::this_thread::sleep_for(10ms);
        }
    }

    // Reads every churned socket, present and left; a left one past its
    // grace period is drained once, and whatever reaches it after that is
    // a fault.
    void read_churned() {
        const auto now = steady::now();
        for (left_socket& l : left) {
            if (!l.cleared) {
                if (now < l.gone_at + GRACE) continue;
                l.edge->receive_all(0ms);
                l.cleared = true;
                l.undecryptable = l.edge->undecryptable;
                continue;
            }
            const std::string where = mac_text(l.edge->mac) + " at port " + std::to_string(l.edge->port()) + " (" +
                                      l.why + ")";
            for (const parsed_msg& m : l.edge->receive_all(0ms))
                violations.push_back(where + " got a datagram of type " + std::to_string(m.hdr.msg_type));
            if (l.edge->undecryptable != l.undecryptable) {
                violations.push_back(where + " got a datagram it cannot decrypt");
                l.undecryptable = l.edge->undecryptable;
            }
        }
        for (churned_edge& c : churned)
            if (c.current)
                for (const parsed_msg& m : c.current->receive_all(0ms))
                    churned_deliveries += m.hdr.msg_type == MSG_TYPE_PACKET;
    }

    void leave(test_edge& e, const std::string& why, steady::time_point at = steady::now()) {
        left.push_back({&e, at, false, 0, why});
    }

    // Whether the management port lists `mac` among the edges.
    std::optional<bool> listed(const mac_address& mac) {
        sn.output();  // keeps the log's pipe from filling up
        auto rows = mgmt_read(mgmt, mgmt_port, "edges");
        if (!rows) return std::nullopt;
        for (const auto& r : *rows)
            if (row_value(r, "macaddr") == mac_text(mac)) return true;
        return false;
    }

    // One change to a churned edge: registered where it is not, else moved,
    // unregistered or asked about (a PING, a QUERY_PEER).
    void churn_one(churned_edge& c) {
        if (!c.current) {
            test_edge& e = new_socket(c.community, c.mac);
            if (registered(e)) c.current = &e;
            return;
        }
        switch (rng() % 4) {
        case 0: {  // moves
            test_edge& e = new_socket(c.community, c.mac);
            if (!registered(e)) return;
            leave(*c.current, "moved away");
            c.current = &e;
            return;
        }
        case 1: {  // unregisters; gone once the tables say so
            for (int attempt = 0; attempt < 3; ++attempt) {
                send([&] { c.current->unregister_super(); });
                for (int look = 0; look < 10; ++look) {
                    if (listed(c.mac) == false) {
                        leave(*c.current, "unregistered");
                        c.current = nullptr;
                        return;
                    }
                    std::this_thread::sleep_for(20ms);
                }
            }
            ADD_FAILURE() << mac_text(c.mac) << " is still listed after three UNREGISTER_SUPERs";
            return;
        }
        case 2:
            send([&] { c.current->query_peer(mac_address{}); });
            return;
        default:
            send([&] { c.current->query_peer(ends[0].edge->mac); });
        }
    }

    // A reload that adds a community keeps every registration: the pairs
    // and the churned edges stay where they are.
    void reload(int round) {
        ++reloads;
        std::string list;
        for (const char* c : COMMUNITIES) list += std::string(c) + "\n";
        for (int k = 0; k < reloads; ++k) list += "stress-extra-" + std::to_string(k) + "\n";
        dir.write("community.list", list);
        if (round % 2 == 0) {
            sn.signal(SIGHUP);
            const std::string done = "loaded " + std::to_string(std::size(COMMUNITIES) + reloads) + " fixed-name";
            EXPECT_TRUE(sn.wait_for_output(done)) << sn.output();
        } else {
            udp_client asker;  // its answer is no JSON row: kept off the edges' reads
            ASSERT_TRUE(asker.send_to(mgmt_port, "reload_communities\n"));
            EXPECT_EQ(asker.receive_text(5s), "OK.\n");
        }
    }
    int reloads = 0;

    void run_round(int round, bool with_reload) {
        for (flow_end& f : ends)
            if (f.flow % 2 == 0) {
                ASSERT_TRUE(registered(*f.edge)) << "round " << round;
                ASSERT_TRUE(registered(*f.peer)) << "round " << round;
            }
        std::atomic<bool> running{true};
        std::thread traffic([&] { pairs_traffic(round, running); });
        const auto start = steady::now();
        bool reloaded = false;
        for (int op = 0; op < 200 && steady::now() < start + ROUND_TIME; ++op) {
            if (with_reload && !reloaded && steady::now() >= start + ROUND_TIME / 2) {
                reload(round);
                reloaded = true;
            }
            churn_one(churned[rng() % churned.size()]);
            read_churned();
            sn.output();
            std::this_thread::sleep_for(30ms);
        }
        running = false;
        traffic.join();
        read_pairs_until_quiet();
        read_churned();
    }
};

TEST_F(WorkersStress, RelaysWhileEdgesComeMoveAndGoAndTheListIsReloaded) {
    make_edges();
    const bool reload_round[ROUNDS] = {false, false, true, false, true};
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        run_round(round, reload_round[round]);
        if (HasFatalFailure()) break;
        ASSERT_TRUE(sn.running()) << "the supernode ended";
    }
    // Every left socket has had its grace period, and a last look.
    const auto deadline = steady::now() + GRACE + 500ms;
    while (steady::now() < deadline) {
        read_churned();
        std::this_thread::sleep_for(50ms);
    }
    read_churned();

    std::size_t sent = 0;
    std::size_t received = 0;
    std::size_t out_of_order = 0;
    for (const flow_end& f : ends) {
        out_of_order += f.out_of_order;
        for (int round = 0; round < ROUNDS; ++round) {
            const auto s = f.sent_in_round.find(round);
            const auto r = f.received_in_round.find(round);
            sent += s == f.sent_in_round.end() ? 0 : s->second;
            received += r == f.received_in_round.end() ? 0 : r->second;
        }
    }
    EXPECT_GT(sent, 1000u);
    EXPECT_GE(received * 10, sent * 8) << received << " of " << sent << " frames between the pairs arrived";
    EXPECT_EQ(out_of_order, 0u) << "frames of a flow came out of order or twice";
    EXPECT_GT(churned_deliveries, 0u) << "no frame reached a churned edge where it was";
    EXPECT_GT(left.size(), 10u) << "too little churn to tell";
    for (const std::string& v : violations) ADD_FAILURE() << v;

    ASSERT_TRUE(sn.running());
    sn.signal(SIGTERM);
    EXPECT_EQ(sn.wait_exit(10s), 0);
}

}  // namespace
