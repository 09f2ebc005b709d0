// The supernode on IPv4 and IPv6 at once (--listen6), through the running
// binary on 127.0.0.1 and ::1: edges of both families in one community, two
// supernodes federating over ::1, an IPv4-mapped address standing for its
// IPv4 form, and a supernode started without --listen6 that shows nothing
// of IPv6 at all. Every test skips where [::1] cannot be bound.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <thread>

#include "federation_support.h"
#include "private_network.h"
#include "temp_dir.h"
#include "test_edge.h"
#include "tsan_test.h"

using namespace std::chrono_literals;

namespace {

const mac_address SN_MAC = make_mac(0x02, 0x6e, 0, 0, 0, 0x01);
const std::string ROOM = "dual-room";
constexpr std::chrono::seconds FORMATION_LIMIT{15};

std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return v;
}
std::vector<uint8_t> bytes_of(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}
const char* family_name(int family) {
    return family == AF_INET6 ? "IPv6" : "IPv4";
}

// Family, port and address as a relayed message carries them; a failure
// shows both in the log's form.
::testing::AssertionResult same_sock(const wire_sock& got, const wire_sock& want) {
    if (got.family == want.family && got.port == want.port && got.addr == want.addr)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "socket " << sock_text(got) << " (family " << int(got.family)
                                         << ") for " << sock_text(want) << " (family " << int(want.family) << ")";
}

// The line of `log` that follows the first one containing `text`.
std::string line_after(const std::string& log, const std::string& text) {
    const std::size_t at = log.find(text);
    if (at == std::string::npos) return "<no line with '" + text + "'>";
    const std::size_t begin = log.find('\n', at);
    if (begin == std::string::npos) return "<nothing after '" + text + "'>";
    const std::size_t end = log.find('\n', begin + 1);
    return log.substr(begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1);
}

// Whether a UDP socket of someone else's holds `port` on IPv6: binding
// [::]:port (IPv6 only, so that the supernode's IPv4 socket on the same
// port does not get in the way) fails then.
bool ipv6_port_taken(uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(port);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

// The edges rows of one community on the management port: MAC -> sockaddr
// (and " purgeable N" with `purgeable`). Checks that each is a row of the
// main UDP socket.
std::optional<std::map<std::string, std::string>> socks_listed(udp_client& mgmt, test_supernode& sn,
                                                               const std::string& community,
                                                               bool purgeable = false) {
    sn.log();  // keeps the log pipe drained
    auto rows = mgmt_read(mgmt, sn.mgmt_port, "edges");
    if (!rows) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& r : *rows) {
        if (row_value(r, "community") != community) continue;
        EXPECT_EQ(row_value(r, "proto"), "UDP") << row_value(r, "macaddr");
        const std::string mac = row_value(r, "macaddr");
        EXPECT_EQ(out.count(mac), 0u) << mac << " is listed twice";
        out[mac] = row_value(r, "sockaddr") + (purgeable ? " purgeable " + row_value(r, "purgeable") : "");
    }
    return out;
}

std::string listing_text(const std::map<std::string, std::string>& rows) {
    std::string s;
    for (const auto& [mac, sock] : rows) s += "  '" + mac + "' " + sock + "\n";
    return s.empty() ? "  (none)\n" : s;
}

// ---- one supernode, edges of both families ----

// --listen6 with a port of its own, or the address alone (the main port);
// on the command line or as a line of the configuration file.
struct listen6_form {
    const char* name;
    const char* addr;  // in brackets
    bool own_port;
    bool in_config_file = false;
};

class Ipv6DualStack : public ::testing::TestWithParam<listen6_form> {
protected:
    temp_dir dir;
    test_supernode sn;
    uint16_t port6 = GetParam().own_port ? free_udp_port() : sn.port;
    // a on 127.0.0.1, b and c on ::1.
    test_edge a{sn.port, ROOM, make_mac(0x02, 0, 0, 0, 0x06, 0x0a), AF_INET};
    test_edge b{port6, ROOM, make_mac(0x02, 0, 0, 0, 0x06, 0x0b), AF_INET6};
    test_edge c{port6, ROOM, make_mac(0x02, 0, 0, 0, 0x06, 0x0c), AF_INET6};
    std::map<const test_edge*, parsed_msg> acks;
    udp_client mgmt;
    int probes = 0;

    void SetUp() override {
        if (const std::string why = ipv6_loopback_missing(); !why.empty()) GTEST_SKIP() << why;
        const std::string addr = GetParam().addr;
        const std::string listen6 = GetParam().own_port ? addr + ":" + std::to_string(port6) : addr;
        std::vector<std::string> args = {"-m", mac_text(SN_MAC)};
        if (GetParam().in_config_file)
            sn.config_file = dir.write("sn.conf", "--listen6=" + listen6 + "\n");
        else
            args.insert(args.end(), {"--listen6", listen6});
        ASSERT_TRUE(sn.start(args)) << sn.log();
        uint8_t host = 0;
        for (test_edge* e : {&a, &b, &c}) {
            auto r = e->register_super({.cookie = 0x600u + host, .tap_addr = ipv4(10, 6, 0, ++host), .tap_prefix = 24});
            ASSERT_TRUE(r.has_value()) << family_name(e->sock.family()) << " edge " << mac_text(e->mac)
                                       << ": no answer";
            ASSERT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
            acks[e] = std::move(*r);
        }
    }
    void TearDown() override { show_output_on_failure(sn.proc); }

    // The supernode's socket that an edge talks to and hears from.
    uint16_t port_for(const test_edge& e) const { return e.sock.family() == AF_INET6 ? port6 : sn.port; }

    // What `to` receives of a PACKET from `from`: marked as relayed with the
    // sender's socket, one hop less, everything else as it was sent.
    std::vector<uint8_t> relayed(const test_edge& from, const mac_address& dst, const std::vector<uint8_t>& payload,
                                 const packet_opts& o) {
        msg_packet p{};
        p.src_mac = from.mac;
        p.dst_mac = dst;
        p.sock = from.public_sock();
        p.descriptor1 = o.descriptor1;
        p.descriptor2 = o.descriptor2;
        const common_header h =
            make_header(ROOM, MSG_TYPE_PACKET, FLAG_FROM_SUPERNODE | FLAG_SOCKET, static_cast<uint8_t>(o.ttl - 1));
        std::vector<uint8_t> d = encoded([&](uint8_t* buf, std::size_t& i) { encode_packet(buf, i, h, p); });
        d.insert(d.end(), payload.begin(), payload.end());
        return d;
    }
    void expect_relayed(const std::optional<parsed_msg>& m, const test_edge& from, const test_edge& to,
                        const mac_address& dst, const std::vector<uint8_t>& payload, const packet_opts& o = {}) {
        SCOPED_TRACE("to " + sock_text(to.public_sock()));
        ASSERT_TRUE(m.has_value()) << "not delivered";
        EXPECT_EQ(m->from_port, port_for(to)) << "not sent through the socket of the receiver's family";
        EXPECT_EQ(m->hdr.msg_type, MSG_TYPE_PACKET);
        EXPECT_TRUE(same_sock(m->packet.sock, from.public_sock()));
        // Header, both MACs, the sender's socket (8 bytes for IPv4, 20 for
        // IPv6), the descriptors, the payload.
        const std::size_t sock_len = from.sock.family() == AF_INET6 ? 20 : 8;
        EXPECT_EQ(m->raw.size(), 24 + 12 + sock_len + 2 + payload.size());
        EXPECT_EQ(m->raw, relayed(from, dst, payload, o));
    }
    // `to` has received nothing more: a probe from `from` is the next thing.
    void expect_nothing_more(test_edge& from, test_edge& to, const std::string& what) {
        const std::string text = "probe-" + std::to_string(++probes);
        auto m = probe(from, to, text);
        ASSERT_TRUE(m.has_value()) << what << ": probe lost";
        EXPECT_EQ(payload_text(*m), text) << what << ": something arrived before the probe";
    }
};

void PrintTo(const listen6_form& f, std::ostream* os) {
    *os << f.name;
}
std::string form_name(const ::testing::TestParamInfo<listen6_form>& p) {
    return p.param.name;
}

}  // namespace

TEST_P(Ipv6DualStack, EdgesAreAckedListedAndDescribedWithTheirOwnSockets) {
    const std::string v6_line =
        "supernode is listening on UDP " + std::string(GetParam().addr) + ":" + std::to_string(port6) + " (main, IPv6)";
    const std::string v4_line = "supernode is listening on UDP " + std::to_string(sn.port) + " (main)";
    EXPECT_NE(line_after(sn.log(), v4_line).find(v6_line), std::string::npos)
        << "'" << v6_line << "' is not the line after '" << v4_line << "'";

    // Each ACK comes through the socket the REGISTER_SUPER arrived on and
    // names the socket the supernode saw; an IPv6 one takes 12 bytes more.
    for (test_edge* e : {&a, &b, &c}) {
        SCOPED_TRACE(std::string(family_name(e->sock.family())) + " edge " + mac_text(e->mac));
        const parsed_msg& r = acks.at(e);
        EXPECT_TRUE(header_is(r.hdr, MSG_TYPE_REGISTER_SUPER_ACK, FLAG_FROM_SUPERNODE | FLAG_SOCKET, 2, ROOM));
        EXPECT_EQ(r.from_port, port_for(*e));
        EXPECT_EQ(r.ack.src_mac, SN_MAC);
        EXPECT_TRUE(same_sock(r.ack.sock, e->public_sock()));
        EXPECT_EQ(r.raw.size(), e->sock.family() == AF_INET6 ? 70u : 58u);
        EXPECT_EQ(r.body_end, r.raw.size());
        const std::string who = mac_text(e->mac) + " [" + sock_text(e->public_sock()) + "]";
        EXPECT_TRUE(sn.wait_for_count("Tx REGISTER_SUPER_ACK for " + who, 1)) << who;
    }

    // The management port lists each edge with the socket it came from.
    const std::map<std::string, std::string> want = {{mac_text(a.mac), "127.0.0.1:" + std::to_string(a.port())},
                                                     {mac_text(b.mac), "[::1]:" + std::to_string(b.port())},
                                                     {mac_text(c.mac), "[::1]:" + std::to_string(c.port())}};
    auto listed = socks_listed(mgmt, sn, ROOM);
    ASSERT_TRUE(listed.has_value()) << "the management port did not answer";
    EXPECT_EQ(*listed, want) << "listed:\n" << listing_text(*listed);
    // So does the status table, neither socket marked as TCP.
    std::string table;
    ASSERT_TRUE(mgmt.send_to(sn.mgmt_port, "\n"));
    while (auto part = mgmt.receive_text(3s)) {
        table += *part;
        if (part->find("last reg  ") != std::string::npos) break;
    }
    for (const auto& [mac, sock] : want) {
        const std::string cell = " | " + mac + " | " + sock + std::string(21 - sock.size(), ' ') + "     | ";
        EXPECT_NE(table.find(cell), std::string::npos) << "no '" << cell << "' in\n" << table;
    }

    // A QUERY_PEER is answered through the asker's socket with the target's
    // socket, whichever the families.
    struct query_case {
        test_edge* asker;
        test_edge* target;
    } queries[] = {{&a, &b}, {&b, &a}, {&c, &b}};
    for (const auto& q : queries) {
        SCOPED_TRACE(mac_text(q.asker->mac) + " asks for " + mac_text(q.target->mac));
        ASSERT_TRUE(q.asker->query_peer(q.target->mac));
        auto m = q.asker->receive_type(MSG_TYPE_PEER_INFO);
        ASSERT_TRUE(m.has_value()) << "no PEER_INFO";
        EXPECT_EQ(m->from_port, port_for(*q.asker));
        EXPECT_TRUE(header_is(m->hdr, MSG_TYPE_PEER_INFO, FLAG_FROM_SUPERNODE, 2, ROOM));
        EXPECT_EQ(m->peer_info.src_mac, q.asker->mac);
        EXPECT_EQ(m->peer_info.peer_mac, q.target->mac);
        EXPECT_TRUE(same_sock(m->peer_info.sock, q.target->public_sock()));
        EXPECT_EQ(m->body_end, m->raw.size());
    }
}

TEST_P(Ipv6DualStack, FramesCrossBetweenFamiliesUnchanged) {
    struct unicast_case {
        test_edge* from;
        test_edge* to;
        test_edge* bystander;
        std::size_t payload;
        packet_opts opts;
    } cases[] = {
        {&a, &b, &c, 5, {}},
        {&b, &a, &c, 1400, {.ttl = 7, .descriptor1 = 0x12, .descriptor2 = 0x34}},
        {&b, &c, &a, 64, {.ttl = 3}},
        // The socket an edge claims is replaced by the one it came from.
        {&c, &a, &b, 32, {.flags = FLAG_SOCKET, .sock = loopback_sock(999)}},
    };
    uint8_t seed = 0;
    for (const auto& cs : cases) {
        SCOPED_TRACE("unicast from " + sock_text(cs.from->public_sock()) + " to " + sock_text(cs.to->public_sock()));
        const std::vector<uint8_t> payload = pattern(cs.payload, ++seed);
        ASSERT_TRUE(cs.from->send_packet(cs.to->mac, payload, cs.opts));
        expect_relayed(cs.to->receive(), *cs.from, *cs.to, cs.to->mac, payload, cs.opts);
        expect_nothing_more(*cs.to, *cs.from, "sender");
        expect_nothing_more(*cs.to, *cs.bystander, "bystander");
        expect_nothing_more(*cs.bystander, *cs.to, "destination, twice");
    }

    // A broadcast reaches every other edge once, over either family.
    const mac_address all = mac_from_text("FF:FF:FF:FF:FF:FF");
    struct broadcast_case {
        test_edge* from;
        test_edge* others[2];
    } broadcasts[] = {{&a, {&b, &c}}, {&b, {&a, &c}}};
    for (const auto& bc : broadcasts) {
        SCOPED_TRACE("broadcast from " + sock_text(bc.from->public_sock()));
        const std::vector<uint8_t> payload = pattern(100, ++seed);
        ASSERT_TRUE(bc.from->send_packet(all, payload));
        for (test_edge* o : bc.others) expect_relayed(o->receive(), *bc.from, *o, all, payload);
        expect_nothing_more(*bc.others[0], *bc.from, "sender");
        expect_nothing_more(*bc.others[0], *bc.others[1], "twice");
        expect_nothing_more(*bc.others[1], *bc.others[0], "twice");
    }
}

TEST_P(Ipv6DualStack, EdgeMovingBetweenFamiliesIsReachedWhereItIsNow) {
    // One edge (one MAC) that registers over IPv6, then IPv4, then IPv6
    // again, as a host whose route to the supernode changes does.
    const mac_address moving = make_mac(0x02, 0, 0, 0, 0x06, 0x0d);
    test_edge at4(sn.port, ROOM, moving, AF_INET);
    test_edge at6(port6, ROOM, moving, AF_INET6);
    test_edge* steps[] = {&at6, &at4, &at6};
    uint8_t seed = 0x70;
    for (test_edge* now_at : steps) {
        test_edge* left = now_at == &at4 ? &at6 : &at4;
        SCOPED_TRACE("registered from " + sock_text(now_at->public_sock()));
        auto r = now_at->register_super({.tap_addr = ipv4(10, 6, 0, 9), .tap_prefix = 24});
        ASSERT_TRUE(r.has_value()) << "no answer";
        ASSERT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
        EXPECT_TRUE(same_sock(r->ack.sock, now_at->public_sock()));
        for (test_edge* from : {&a, &b}) {
            const std::vector<uint8_t> payload = pattern(40, ++seed);
            ASSERT_TRUE(from->send_packet(moving, payload));
            expect_relayed(now_at->receive(), *from, *now_at, moving, payload);
        }
        EXPECT_TRUE(left->receive_all(200ms).empty()) << "still sent to " << sock_text(left->public_sock());
    }
}

INSTANTIATE_TEST_SUITE_P(, Ipv6DualStack,
                         ::testing::Values(listen6_form{"OwnPort", "[::1]", true},
                                           listen6_form{"MainPort", "[::1]", false},
                                           listen6_form{"AnyAddressOwnPort", "[::]", true},
                                           listen6_form{"ConfigFileMainPort", "[::1]", false, true}),
                         form_name);

// ---- two supernodes federating over ::1 ----

namespace {

const std::string FED = "fed-v6";

mac_address node_mac(std::size_t i) {
    return make_mac(0x02, 0x6e, 0x0f, 0, 0, static_cast<uint8_t>(0xa0 + i));
}

// A names B with -l in the form `a_names_b` + B's port; B names A over ::1
// or not at all. Both listen on ::1 at their main ports unless B is told not
// to. Each row expects the other's socket as the management port shows it,
// and whether it is purgeable (not named with -l).
struct federation_case {
    const char* name;
    const char* a_names_b;
    bool b_names_a;
    bool b_listen6;
    int ea_family;
    int eb_family;
    bool over_ipv6;  // the records of each other are IPv6 ones
};

class Ipv6Federation : public ::testing::TestWithParam<federation_case> {
protected:
    // The supernodes take addresses from datagrams: a network of their own.
    private_network_member net;
    std::deque<test_supernode> nodes;
    udp_client mgmt;

    void SetUp() override {
        if (!net.entered) GTEST_SKIP() << net.why;
        if (const std::string why = ipv6_loopback_missing(); !why.empty()) GTEST_SKIP() << why;
        nodes.emplace_back();
        nodes.emplace_back();
    }
    void TearDown() override { stop_nodes(nodes); }

    // The other node's socket as node i's records hold it.
    wire_sock seen_at(std::size_t i) const {
        const uint16_t port = nodes[1 - i].port;
        return GetParam().over_ipv6 ? ipv6_loopback_sock(port) : loopback_sock(port);
    }
    // Polls both nodes until each lists exactly the other, with its MAC.
    ::testing::AssertionResult federation_formed() {
        const bool named[2] = {true, GetParam().b_names_a};
        const auto deadline = std::chrono::steady_clock::now() + FORMATION_LIMIT;
        for (;;) {
            std::string report;
            for (std::size_t i = 0; i < 2; ++i) {
                const std::map<std::string, std::string> want = {
                    {mac_text(node_mac(1 - i)), sock_text(seen_at(i)) + " purgeable " + (named[i] ? "0" : "1")}};
                auto got = socks_listed(mgmt, nodes[i], "-/-", true);
                if (!got || *got != want)
                    report += "node " + std::to_string(i) + " lists\n" + (got ? listing_text(*got) : "  ?\n") +
                              "instead of\n" + listing_text(want);
            }
            if (report.empty()) return ::testing::AssertionSuccess();
            if (std::chrono::steady_clock::now() >= deadline) return ::testing::AssertionFailure() << report;
            std::this_thread::sleep_for(200ms);
        }
    }
};

void PrintTo(const federation_case& f, std::ostream* os) {
    *os << f.name;
}
std::string federation_name(const ::testing::TestParamInfo<federation_case>& p) {
    return p.param.name;
}

}  // namespace

TSAN_TEST_P(Ipv6Federation, SupernodesRegisterWithEachOtherAndTheirEdgesMeet) {
    const federation_case& fc = GetParam();
    const std::size_t A = 0, B = 1;
    std::vector<std::string> args[2];
    for (std::size_t i = 0; i < 2; ++i) args[i] = {"-F", FED, "-m", mac_text(node_mac(i))};
    args[A].insert(args[A].end(), {"--listen6", "[::1]", "-l", fc.a_names_b + std::to_string(nodes[B].port)});
    if (fc.b_listen6) args[B].insert(args[B].end(), {"--listen6", "[::1]"});
    if (fc.b_names_a) args[B].insert(args[B].end(), {"-l", "[::1]:" + std::to_string(nodes[A].port)});
    for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(nodes[i].start(args[i])) << nodes[i].log();
    ASSERT_TRUE(federation_formed());

    test_edge ea(nodes[A].port, ROOM, make_mac(0x02, 0, 0, 0, 0x0f, 0x0a), fc.ea_family);
    test_edge eb(nodes[B].port, ROOM, make_mac(0x02, 0, 0, 0, 0x0f, 0x0b), fc.eb_family);
    struct home_case {
        test_edge* edge;
        std::size_t home;
    } homes[] = {{&ea, A}, {&eb, B}};
    uint8_t host = 0;
    for (const auto& h : homes) {
        SCOPED_TRACE(std::string(family_name(h.edge->sock.family())) + " edge at node " + std::to_string(h.home));
        auto r = h.edge->register_super({.tap_addr = ipv4(10, 7, 0, ++host), .tap_prefix = 24});
        ASSERT_TRUE(r.has_value()) << "no answer";
        ASSERT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
        EXPECT_TRUE(same_sock(r->ack.sock, h.edge->public_sock()));
        // The ACK names the other supernode as the home's record has it.
        const auto entries = split_sn_list(r->sn_list);
        ASSERT_EQ(entries.size(), 1u);
        const std::vector<uint8_t> want = sn_entry_for(seen_at(h.home), node_mac(1 - h.home));
        EXPECT_EQ(entries[0], want) << sn_entry_text(entries[0]) << " for " << sn_entry_text(want);
        // The other supernode hears of the registration from the home one.
        const std::string passed_on = "Rx REGISTER_SUPER for " + mac_text(h.edge->mac) + " [" +
                                      sock_text(seen_at(1 - h.home)) + "]";
        EXPECT_TRUE(nodes[1 - h.home].wait_for_count(passed_on, 1)) << passed_on;
    }
    if (HasFatalFailure()) return;

    // Each edge finds the other through its own supernode and reaches it.
    struct meet_case {
        test_edge* from;
        test_edge* to;
        std::size_t to_home;
    } meets[] = {{&eb, &ea, A}, {&ea, &eb, B}};
    for (const auto& mc : meets) {
        SCOPED_TRACE("from " + sock_text(mc.from->public_sock()) + " to " + sock_text(mc.to->public_sock()));
        ASSERT_TRUE(mc.from->query_peer(mc.to->mac));
        auto info = mc.from->receive_type(MSG_TYPE_PEER_INFO);
        ASSERT_TRUE(info.has_value()) << "no PEER_INFO";
        EXPECT_EQ(info->peer_info.peer_mac, mc.to->mac);
        EXPECT_TRUE(same_sock(info->peer_info.sock, mc.to->public_sock()));

        const std::string text = "over the federation to " + mac_text(mc.to->mac);
        ASSERT_TRUE(mc.from->send_packet(mc.to->mac, bytes_of(text)));
        auto m = mc.to->receive_type(MSG_TYPE_PACKET);
        ASSERT_TRUE(m.has_value()) << "not delivered";
        EXPECT_EQ(m->from_port, nodes[mc.to_home].port);
        EXPECT_EQ(m->packet.src_mac, mc.from->mac);
        EXPECT_TRUE(same_sock(m->packet.sock, mc.from->public_sock()));
        EXPECT_EQ(payload_text(*m), text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    , Ipv6Federation,
    ::testing::Values(federation_case{"BothWaysOnIpv6", "[::1]:", true, true, AF_INET6, AF_INET6, true},
                      federation_case{"OneWayOnIpv6", "[::1]:", false, true, AF_INET6, AF_INET, true},
                      // The mapped form names B on IPv4, which B alone has.
                      federation_case{"MappedAddressIsIpv4", "[::ffff:127.0.0.1]:", false, false, AF_INET6,
                                      AF_INET, false}),
    federation_name);

// ---- IPv6 entries in a supernode list ----

TSAN_TEST(Ipv6, SupernodeListTakesUsableIpv6EntriesOnlyWithListen6) {
    // The supernode learns addresses from datagrams.
    QEV_REQUIRE_PRIVATE_NETWORK();
    if (const std::string why = ipv6_loopback_missing(); !why.empty()) GTEST_SKIP() << why;
    const federation_keys keys = make_federation_keys(FED);
    auto v6 = [](std::array<uint8_t, 16> addr, uint16_t port) {
        wire_sock s = ipv6_loopback_sock(port);
        s.addr = addr;
        return s;
    };
    const std::array<uint8_t, 16> any{}, multicast{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
        mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    for (const bool listen6 : {true, false}) {
        SCOPED_TRACE(listen6 ? "with --listen6" : "without --listen6");
        // A scripted supernode S on 127.0.0.1 that the supernode names and
        // whose ACK lists the entries.
        udp_client scripted;
        const mac_address scripted_mac = make_mac(0x02, 0x6e, 0x5c, 0, 0, 0x01);
        test_supernode sn;
        std::vector<std::string> args = {"-F", FED, "-m", mac_text(SN_MAC)};
        if (listen6) args.insert(args.end(), {"--listen6", "[::1]"});
        args.insert(args.end(), {"-l", "127.0.0.1:" + std::to_string(scripted.port())});
        ASSERT_TRUE(sn.start(args)) << sn.log();

        struct entry_case {
            const char* what;
            wire_sock sock;
            bool taken_with_listen6;
            bool taken_without;
        } entries[] = {
            {"on ::1", v6(ipv6_loopback_sock(0).addr, 30001), true, false},
            {"the unspecified address", v6(any, 30002), false, false},
            {"multicast", v6(multicast, 30003), false, false},
            {"port 0", ipv6_loopback_sock(0), false, false},
            {"the supernode itself", ipv6_loopback_sock(sn.port), false, false},
            // A mapped address is the IPv4 supernode it maps.
            {"mapped", v6(mapped, 30005), true, true},
        };
        std::vector<uint8_t> list;
        std::map<std::string, std::string> want = {
            {mac_text(scripted_mac), "127.0.0.1:" + std::to_string(scripted.port()) + " purgeable 0"}};
        uint8_t n = 0;
        for (const auto& en : entries) {
            const mac_address mac = make_mac(0x02, 0x6e, 0x5c, 0, 1, ++n);
            const std::vector<uint8_t> bytes = sn_entry_for(en.sock, mac);
            list.insert(list.end(), bytes.begin(), bytes.end());
            const std::string shown =
                en.sock.addr == mapped ? "127.0.0.1:" + std::to_string(en.sock.port) : sock_text(en.sock);
            if (listen6 ? en.taken_with_listen6 : en.taken_without) want[mac_text(mac)] = shown + " purgeable 1";
        }

        // S answers the supernode's registration with the list. A request to
        // the management port wakes the main loop, whose pass registers.
        udp_client mgmt;
        std::optional<parsed_msg> reg;
        const auto deadline = std::chrono::steady_clock::now() + FORMATION_LIMIT;
        while (!reg && std::chrono::steady_clock::now() < deadline) {
            sn.log();
            mgmt_read(mgmt, sn.mgmt_port, "edges");
            if (auto d = scripted.receive(200ms)) reg = unseal(keys, *d);
            if (reg && reg->hdr.msg_type != MSG_TYPE_REGISTER_SUPER) reg.reset();
        }
        ASSERT_TRUE(reg.has_value()) << "the supernode never registered with the one it names";
        msg_register_super_ack ack{};
        ack.cookie = reg->reg_super.cookie;
        ack.src_mac = scripted_mac;
        ack.reg_lifetime = 15;
        ack.sock = loopback_sock(sn.port);
        const std::vector<uint8_t> sealed =
            seal(keys, build_register_super_ack(keys.name, FLAG_FROM_SUPERNODE | FLAG_SOCKET, ack, list));
        ASSERT_TRUE(scripted.send_to(sn.port, sealed.data(), sealed.size()));
        ASSERT_TRUE(sn.wait_for_count("Rx REGISTER_SUPER_ACK from MAC " + mac_text(scripted_mac), 1)) << sn.log();

        auto listed = socks_listed(mgmt, sn, "-/-", true);
        ASSERT_TRUE(listed.has_value()) << "the management port did not answer";
        EXPECT_EQ(*listed, want) << "listed:\n" << listing_text(*listed) << "instead of\n" << listing_text(want);
        show_output_on_failure(sn.proc);
    }
}

// ---- a supernode on ::1 named with -l ----

TSAN_TEST(Ipv6, NamedIpv6SupernodeIsUsedOnlyWithListen6) {
    if (const std::string why = ipv6_loopback_missing(); !why.empty()) GTEST_SKIP() << why;
    const federation_keys keys = make_federation_keys(FED);
    enum class listen6 { absent, before_l, after_l };
    struct named_case {
        const char* what;
        listen6 where;
    } cases[] = {
        {"without --listen6", listen6::absent},
        {"--listen6 before -l", listen6::before_l},
        // Options take effect whatever their order, in a configuration file
        // as on the command line.
        {"--listen6 after -l", listen6::after_l},
    };
    udp_client mgmt;
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        // A supernode on ::1 that never answers.
        udp_client silent_sn(AF_INET6);
        const std::string named = "[::1]:" + std::to_string(silent_sn.port());
        test_supernode sn;
        std::vector<std::string> args = {"-F", FED, "-m", mac_text(SN_MAC)};
        if (cs.where == listen6::before_l) args.insert(args.end(), {"--listen6", "[::1]"});
        args.insert(args.end(), {"-l", named});
        if (cs.where == listen6::after_l) args.insert(args.end(), {"--listen6", "[::1]"});
        ASSERT_TRUE(sn.start(args)) << sn.log();

        // The request also wakes the main loop, whose first pass registers
        // with the supernodes named.
        auto listed = socks_listed(mgmt, sn, "-/-");
        ASSERT_TRUE(listed.has_value()) << "the management port did not answer";
        if (cs.where == listen6::absent) {
            // Skipped: left as a name that does not resolve, if at all.
            for (const auto& [mac, sock] : *listed) EXPECT_NE(sock, named);
            uint16_t from = 0;
            auto d = silent_sn.receive(500ms, &from);
            EXPECT_FALSE(d.has_value()) << "a datagram from port " << from << " to " << named;
        } else {
            const std::map<std::string, std::string> want = {{"", named}};
            EXPECT_EQ(*listed, want) << "listed:\n" << listing_text(*listed);
            uint16_t from = 0;
            auto d = silent_sn.receive(FORMATION_LIMIT, &from);
            ASSERT_TRUE(d.has_value()) << "no REGISTER_SUPER to " << named;
            EXPECT_EQ(from, sn.port) << "not from the main port";
            auto m = unseal(keys, *d);
            ASSERT_TRUE(m.has_value()) << "not sealed under the federation's keys";
            EXPECT_EQ(m->hdr.msg_type, MSG_TYPE_REGISTER_SUPER);
            EXPECT_EQ(m->reg_super.edge_mac, SN_MAC);
        }
        show_output_on_failure(sn.proc);
    }
}

// ---- without --listen6 ----

TEST(Ipv6, WithoutListen6NoIpv6SocketAndTheSameAck) {
    if (const std::string why = ipv6_loopback_missing(); !why.empty()) GTEST_SKIP() << why;
    struct node_case {
        const char* what;
        bool listen6;
        test_supernode sn;
        parsed_msg ack;
    } cases[] = {{"without --listen6", false, {}, {}}, {"with --listen6", true, {}, {}}};
    test_edge e(0, ROOM, make_mac(0x02, 0, 0, 0, 0x06, 0x01));
    for (auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        std::vector<std::string> args = {"-m", mac_text(SN_MAC)};
        if (cs.listen6) args.insert(args.end(), {"--listen6", "[::1]"});
        ASSERT_TRUE(cs.sn.start(args)) << cs.sn.log();
        EXPECT_EQ(ipv6_port_taken(cs.sn.port), cs.listen6) << "an IPv6 socket on the main port";
        EXPECT_EQ(cs.sn.count("(main, IPv6)"), cs.listen6 ? 1u : 0u) << cs.sn.log();

        e.sn_port = cs.sn.port;
        auto r = e.register_super({.cookie = 0x0600beef, .tap_addr = ipv4(10, 6, 6, 6), .tap_prefix = 24});
        ASSERT_TRUE(r.has_value()) << cs.sn.log();
        ASSERT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
        cs.ack = std::move(*r);
        show_output_on_failure(cs.sn.proc);
    }
    // To an IPv4 edge the ACK is the same to the byte: the same edge, cookie,
    // MAC and (requested) address, a plain community, no other supernode.
    EXPECT_EQ(cases[0].ack.wire, cases[1].ack.wire);
}
