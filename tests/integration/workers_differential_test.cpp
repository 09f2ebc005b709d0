// The same scripted traffic through a supernode with one relay worker and
// through one with four: every edge must receive the same frames in the same
// order. Plain, encrypted and user communities; unicast, broadcast and
// multicast, unknown destinations, edge-to-edge registration, PING and
// QUERY_PEER, re-registration, an edge that moves to another socket and one
// that unregisters. Frames are compared decoded (encrypted ones decrypted),
// with what differs between two runs by nature masked: the edges' ports
// (named instead), stamps and IVs (gone with the decryption), the uptime a
// PONG reports and the part of a user's answer that depends on the key time.
//
// Each step waits for its effect before the next one starts: a registration
// for its ACK, anything else for a probe sent after it from the same socket
// to the community's sync edge. Datagrams from one socket reach one worker,
// which handles them in order (and hands them to the control thread in
// order), so once the probe has arrived every frame the step caused is in
// its receiver's socket.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "qev/auth.h"
#include "test_edge.h"
#include "workers_test.h"

using namespace std::chrono_literals;

namespace {

const std::string FEDERATION = "*diff-federation";
const mac_address SN_MAC = make_mac(0x02, 0x5E, 0xD1, 0xFF, 0x00, 0x01);
const mac_address BROADCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const mac_address MULTICAST = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
const mac_address NOBODY = make_mac(0x02, 0x99, 0x99, 0x99, 0x99, 0x99);

enum class kind : uint8_t { plain, encrypted, users };

struct community_spec {
    std::string name;
    kind k;
    uint8_t id;
};
const community_spec COMMUNITIES[] = {
    {"diff-plain", kind::plain, 1}, {"diff-secret", kind::encrypted, 2}, {"diff-office", kind::users, 3}};
// The edges of every community: three that talk and one that only takes
// the probes that close each step.
const char* const EDGE_NAMES[] = {"x", "y", "z", "sync"};

block_bytes challenge_of(uint8_t seed) {
    block_bytes c{};
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(seed * 17 + i * 5);
    return c;
}

std::string hex(const uint8_t* p, std::size_t n) {
    std::string s;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

template <class Bytes>
std::string hex(const Bytes& bytes) {
    return hex(bytes.data(), bytes.size());
}

// Everything one run's edges received: edge name -> its frames in order,
// each "step: frame".
using received_frames = std::map<std::string, std::vector<std::string>>;

class scripted_run {
public:
    explicit scripted_run(const std::string& workers) { start(workers); }
    ~scripted_run() { show_output_on_failure(sn_.proc); }

    received_frames play() {
        if (::testing::Test::HasFatalFailure()) return {};
        for (const community_spec& c : COMMUNITIES) {
            SCOPED_TRACE(c.name);
            play_community(c);
            if (::testing::Test::HasFatalFailure()) break;
        }
        return received_;
    }

private:
    struct edge_slot {
        std::string name;  // "community/x"; a moved edge's new socket gets a name of its own
        test_edge* edge = nullptr;
        std::optional<user_identity> user;
        auth_token token{};
        const community_spec* community = nullptr;
    };

    void start(const std::string& workers) {
        std::string list;
        for (const community_spec& c : COMMUNITIES) {
            list += c.name + "\n";
            if (c.k != kind::users) continue;
            for (const char* n : EDGE_NAMES) list += user_line(user_for(n)) + "\n";
        }
        const std::string path = dir_.write("community.list", list);
        ASSERT_TRUE(sn_.start({"--workers", workers, "-m", mac_text(SN_MAC), "-F", FEDERATION.substr(1), "-c", path}))
            << sn_.log();
        ASSERT_TRUE(sn_.wait_for_count("calculated shared secrets for edge authentication", 1)) << sn_.log();
    }

    static user_identity user_for(const std::string& name) {
        return make_user(name, private_key_from("diff-" + name), FEDERATION);
    }

    edge_slot& new_edge(const community_spec& c, const std::string& name, uint8_t n) {
        test_edge& e = edges_.emplace_back(sn_.port, c.name, make_mac(0x02, 0xD1, c.id, 0, 0, n));
        edge_slot& s = slots_.emplace_back();
        s.name = c.name + "/" + name;
        s.edge = &e;
        s.community = &c;
        port_names_[e.port()] = s.name;
        if (c.k == kind::encrypted) e.encrypt_headers();
        if (c.k == kind::users) {
            const std::string user = name.substr(0, name.find('@'));
            s.user = user_for(user);
            e.authenticate_as(*s.user);
        }
        return s;
    }

    // A name for a socket field: the edge behind it, or the address.
    std::string sock_name(const wire_sock& s) const {
        if (s.family == SOCK_FAMILY_NONE) return "-";
        if (s.port == sn_.port) return "supernode";
        const auto it = port_names_.find(s.port);
        const std::string where = it == port_names_.end() ? "port " + std::to_string(s.port) : it->second;
        return where + "@" + hex(s.addr.data(), s.family == SOCK_FAMILY_IPV4 ? 4 : 16) + "/" +
               std::to_string(s.family) + "/" + std::to_string(s.transport);
    }

    std::string describe(const parsed_msg& m) const {
        char head[160];
        std::snprintf(head, sizeof head, "type %u flags %04x ttl %u %s len %zu key %u trailer %d/%d from %s: ",
                      m.hdr.msg_type, m.hdr.flags, m.hdr.ttl, community_of(m.hdr).c_str(), m.raw.size(), m.key_used,
                      m.has_trailer, m.trailer_ok, m.from_port == sn_.port ? "supernode" : "elsewhere");
        std::string s = head;
        switch (m.hdr.msg_type) {
        case MSG_TYPE_PACKET:
            s += mac_text(m.packet.src_mac) + " > " + mac_text(m.packet.dst_mac) + " " + sock_name(m.packet.sock) +
                 " " + std::to_string(m.packet.descriptor1) + "/" + std::to_string(m.packet.descriptor2) + " " +
                 hex(m.payload);
            break;
        case MSG_TYPE_REGISTER:
            s += mac_text(m.reg.src_mac) + " > " + mac_text(m.reg.dst_mac) + " cookie " + std::to_string(m.reg.cookie) +
                 " " + sock_name(m.reg.sock) + " tap " + std::to_string(m.reg.tap_addr) + "/" +
                 std::to_string(m.reg.tap_prefix) + " " + m.reg.desc.data();
            break;
        case MSG_TYPE_REGISTER_SUPER_ACK: {
            const auth_token& a = m.ack.auth;
            // A user's answer ends with the dynamic key of the key time,
            // which is the time the list was loaded.
            const std::size_t kept = a.scheme == AUTH_USER_PASSWORD && a.token_size >= 16 ? a.token_size - 16u
                                                                                           : a.token_size;
            s += "cookie " + std::to_string(m.ack.cookie) + " " + mac_text(m.ack.src_mac) + " tap " +
                 std::to_string(m.ack.tap_addr) + "/" + std::to_string(m.ack.tap_prefix) + " lifetime " +
                 std::to_string(m.ack.reg_lifetime) + " " + sock_name(m.ack.sock) + " auth " +
                 std::to_string(a.scheme) + "/" + std::to_string(a.token_size) + "/" + hex(a.token.data(), kept) +
                 " list " + hex(m.sn_list) + " key time " + std::to_string(m.ack.key_time);
            break;
        }
        case MSG_TYPE_REGISTER_SUPER_NAK:
            s += "cookie " + std::to_string(m.nak.cookie) + " " + mac_text(m.nak.edge_mac);
            break;
        case MSG_TYPE_PEER_INFO:
            // A PONG's uptime is the seconds since the start.
            s += std::to_string(m.peer_info.peer_flags) + " " + mac_text(m.peer_info.src_mac) + " " +
                 mac_text(m.peer_info.peer_mac) + " " + sock_name(m.peer_info.sock) + " " +
                 sock_name(m.peer_info.alt_sock) + " load " + std::to_string(m.peer_info.load) + " " +
                 m.peer_info.version.data();
            break;
        default:
            s += hex(m.raw);
        }
        return s;
    }

    void record(edge_slot& s, const std::string& step, const parsed_msg& m) {
        received_[s.name].push_back(step + ": " + describe(m));
    }

    void collect(const std::string& step) {
        for (edge_slot& s : slots_)
            for (const parsed_msg& m : s.edge->receive_all(0ms)) record(s, step, m);
    }

    // The step's effects are in: the probe from the sender's socket has
    // reached the sync edge, and whatever came before it is collected.
    void settle(const std::string& step, edge_slot& sender) {
        edge_slot& sync = *sync_;
        const std::string text = "after " + step;
        ASSERT_TRUE(sender.edge->send_packet(sync.edge->mac, std::vector<uint8_t>(text.begin(), text.end())));
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            sn_.log();  // keeps the log's pipe from filling up
            auto m = sync.edge->receive(100ms);
            if (m && m->hdr.msg_type == MSG_TYPE_PACKET && payload_text(*m) == text) break;
            if (m) record(sync, step, *m);
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << step << ": the probe did not arrive";
        }
        collect(step);
    }

    void join(edge_slot& s, const std::string& step, uint32_t cookie, uint8_t host) {
        register_super_opts o{.cookie = cookie, .desc = s.name};
        if (s.user) {
            s.token = user_token(*s.user, challenge_of(host));
            o.auth = s.token;
        }
        auto r = s.edge->register_super(o);
        ASSERT_TRUE(r.has_value()) << step << ": no answer";
        ASSERT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK) << step;
        record(s, step, *r);
        if (s.user) {
            const user_answer answer = decode_user_answer(*s.user, s.token, r->ack.auth);
            ASSERT_EQ(answer.problem, "") << step;
            set_dynamic_key(*s.edge->keys, answer.dyn_key);
        }
        collect(step);
    }

    void packet(edge_slot& from, const mac_address& to, std::size_t len, const std::string& step,
                const packet_opts& o = {}) {
        std::vector<uint8_t> payload(len);
        for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<uint8_t>(step.size() * 13 + i * 7);
        ASSERT_TRUE(from.edge->send_packet(to, payload, o));
        settle(step, from);
    }

    void play_community(const community_spec& c) {
        std::map<std::string, edge_slot*> e;
        uint8_t n = 0;
        for (const char* name : EDGE_NAMES) e[name] = &new_edge(c, name, ++n);
        sync_ = e["sync"];
        edge_slot& x = *e["x"];
        edge_slot& y = *e["y"];
        edge_slot& z = *e["z"];
        const auto steps = [&](const std::string& what) { return c.name + " " + what; };

        uint8_t host = 10 * c.id;
        for (const char* name : {"sync", "x", "y", "z"}) {
            ++host;
            join(*e[name], steps(std::string("register ") + name), 0x100u * c.id + host, host);
            if (::testing::Test::HasFatalFailure()) return;
        }
        packet(x, y.edge->mac, 5, steps("x to y, short"));
        packet(x, y.edge->mac, 1400, steps("x to y, long"), {.ttl = 7, .descriptor1 = 0x12, .descriptor2 = 0x34});
        packet(y, x.edge->mac, 64, steps("y to x"));
        packet(z, y.edge->mac, 64, steps("z to y, last hop"), {.ttl = 1});
        packet(z, y.edge->mac, 64, steps("z to y, no hop left"), {.ttl = 0});
        packet(x, BROADCAST, 40, steps("x broadcasts"));
        packet(y, MULTICAST, 40, steps("y multicasts"));
        packet(x, NOBODY, 40, steps("x to nobody"));

        ASSERT_TRUE(x.edge->send_register(y.edge->mac, {.cookie = 0x77, .ttl = 3, .desc = "x-to-y"}));
        settle(steps("x registers with y"), x);
        ASSERT_TRUE(x.edge->query_peer(mac_address{}));
        settle(steps("x pings"), x);
        ASSERT_TRUE(x.edge->query_peer(y.edge->mac));
        settle(steps("x asks for y"), x);
        ASSERT_TRUE(x.edge->query_peer(NOBODY));
        settle(steps("x asks for nobody"), x);

        join(x, steps("x registers again"), 0x999, 99);
        packet(x, y.edge->mac, 30, steps("x to y after registering again"));

        // y moves to a socket of its own.
        edge_slot& moved = new_edge(c, "y@2", 2);
        join(moved, steps("y registers from another socket"), 0x888, 88);
        packet(x, y.edge->mac, 30, steps("x to the moved y"));
        ASSERT_TRUE(x.edge->query_peer(y.edge->mac));
        settle(steps("x asks for the moved y"), x);
        packet(z, BROADCAST, 40, steps("z broadcasts after the move"));
        packet(y, x.edge->mac, 30, steps("y's old socket to x"));

        // z takes its record away.
        ASSERT_TRUE(z.edge->unregister_super(z.token));
        settle(steps("z unregisters"), z);
        packet(x, z.edge->mac, 30, steps("x to the gone z"));
        packet(x, BROADCAST, 40, steps("x broadcasts after z went"));
        packet(z, x.edge->mac, 30, steps("the gone z to x"));
    }

    temp_dir dir_;
    test_supernode sn_;
    std::deque<test_edge> edges_;
    std::deque<edge_slot> slots_;
    std::map<uint16_t, std::string> port_names_;
    received_frames received_;
    edge_slot* sync_ = nullptr;
};

std::size_t total(const received_frames& r) {
    std::size_t n = 0;
    for (const auto& [name, frames] : r) n += frames.size();
    return n;
}

TEST(WorkersDifferential, FourWorkersDeliverWhatOneDelivers) {
    QEV_REQUIRE_SERVING_WORKERS();
    received_frames one;
    {
        scripted_run run("1");
        one = run.play();
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    received_frames four;
    {
        scripted_run run("4");
        four = run.play();
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // The script reaches every edge: the registrations' answers, relayed
    // frames, the answers to queries.
    EXPECT_GT(total(one), 80u);
    EXPECT_EQ(total(four), total(one));
    for (const auto& [name, frames] : one) {
        SCOPED_TRACE(name);
        const auto it = four.find(name);
        ASSERT_NE(it, four.end()) << "nothing reached it with four workers";
        const std::vector<std::string>& other = it->second;
        for (std::size_t i = 0; i < std::max(frames.size(), other.size()); ++i) {
            ASSERT_EQ(i < other.size() ? other[i] : "<none>", i < frames.size() ? frames[i] : "<none>")
                << "frame " << i << " (four workers, then one)";
        }
    }
    for (const auto& [name, frames] : four) EXPECT_TRUE(one.count(name)) << name << " got frames only with four";
}

}  // namespace
