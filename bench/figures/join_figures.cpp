// join_figures: what spoofed joins make a supernode send, how large an
// edge's ACK is with a full federation, and whether a forged external
// address splits two supernodes -- measured on any supernode binary
// (--supernode PATH, the one of this tree by default), inside a network
// namespace of its own. Every loop is bounded in count and time. One
// key=value line per part:
//   joins:    datagrams and bytes toward the spoofed address per join, and
//             per later edge registration, QUERY_PEER and unknown-MAC PACKET;
//             once alone, once beside --members honest members in use
//   ack:      an edge's ACK over its 63-byte REGISTER_SUPER with --members
//             federated supernodes in use (median and largest of --rounds)
//   split:    frames crossing between two supernodes' edges each way after
//             a member forged the external address in its ACK
#include <poll.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "federation_support.h"
#include "private_network.h"
#include "test_edge.h"

using namespace std::chrono_literals;

namespace {

const std::string FED = "figures-fed";

struct options {
    std::string supernode;
    int joins = 200;
    int members = 44;
    int rounds = 50;
    int follow_ups = 20;
};

// A supernode on free ports at the default verbosity.
struct node {
    sn_process proc;
    uint16_t port = free_udp_port();
    uint16_t mgmt_port = free_udp_port();
    bool start(const mac_address& mac, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"-p", std::to_string(port), "-t", std::to_string(mgmt_port),
                                         "-F", FED, "-m", mac_text(mac)};
        args.insert(args.end(), extra.begin(), extra.end());
        return proc.start(args) && proc.wait_for_output("supernode started");
    }
    ~node() {
        proc.signal(SIGTERM);
        proc.wait_exit(5s);
    }
};

struct tally {
    std::size_t datagrams = 0;
    std::size_t bytes = 0;
    std::size_t acks = 0;
    std::size_t registrations = 0;
};

// Everything the sockets get until `quiet` passes without a datagram (at
// most `limit` in all); the supernode's log is drained meanwhile.
tally drain(std::deque<udp_client>& socks, node& sn, const federation_keys& keys,
            std::chrono::milliseconds quiet = 300ms, std::chrono::seconds limit = 20s) {
    tally t;
    std::vector<pollfd> fds;
    for (auto& s : socks) fds.push_back({s.fd(), POLLIN, 0});
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        sn.proc.output();
        if (::poll(fds.data(), fds.size(), static_cast<int>(quiet.count())) <= 0) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            while (auto d = socks[i].receive(0ms)) {
                ++t.datagrams;
                t.bytes += d->size();
                auto m = header_looks_plain(*d) ? parse_message(*d) : unseal(keys, *d);
                if (m && m->hdr.msg_type == MSG_TYPE_REGISTER_SUPER_ACK) ++t.acks;
                if (m && m->hdr.msg_type == MSG_TYPE_REGISTER_SUPER) ++t.registrations;
            }
        }
    }
    return t;
}

void print_per(const char* what, const tally& t, int count) {
    std::printf(" %s_datagrams=%.2f %s_bytes=%.1f", what, double(t.datagrams) / count, what,
                double(t.bytes) / count);
}

// `count` members join and answer the REGISTER_SUPER that comes at once,
// where one does: in use from then on.
void federate(node& sn, const federation_keys& keys, int count, uint8_t tag, std::deque<scripted_member>& members) {
    for (int i = 0; i < count; ++i) {
        members.emplace_back(make_mac(0x02, 0x5e, 0x46, 2, tag, static_cast<uint8_t>(i)), keys);
        members.back().join(sn.port);
    }
    for (auto& m : members) {
        sn.proc.output();
        m.answer_next(sn.port, 200ms);
    }
}

// Spoofed joins from `joins` ports of one address, beside `federated`
// honest members, then honest traffic.
bool measure_joins(const options& o, const federation_keys& keys, int federated) {
    node sn;
    if (!sn.start(make_mac(0x02, 0x5e, 0x46, 0, 0, 1))) return false;
    std::deque<scripted_member> members;
    federate(sn, keys, federated, 1, members);
    std::deque<udp_client> victim(static_cast<std::size_t>(o.joins));
    std::size_t join_bytes = 0;
    for (std::size_t i = 0; i < victim.size(); ++i) {
        msg_register_super reg{};
        reg.cookie = static_cast<uint32_t>(0x1000 + i);
        reg.edge_mac = make_mac(0x02, 0x5e, 0x46, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
        reg.auth = make_token(AUTH_FIXED_TOKEN, "spoofed-join-16b");
        const std::vector<uint8_t> wire = seal(keys, build_register_super(keys.name, FLAG_FROM_SUPERNODE, reg));
        join_bytes = wire.size();
        victim[i].send_to(sn.port, wire.data(), wire.size());
        if (i % 16 == 15) sn.proc.output();
    }
    const tally joined = drain(victim, sn, keys);
    std::printf("joins binary=%s federated=%d joins=%d join_bytes=%zu", o.supernode.c_str(), federated, o.joins,
                join_bytes);
    print_per("per_join", joined, o.joins);
    std::printf(" per_join_acks=%.2f per_join_register_supers=%.2f", double(joined.acks) / o.joins,
                double(joined.registrations) / o.joins);

    test_edge a(sn.port, "fig-room", make_mac(0x02, 0, 0, 0, 0x46, 0xa0));
    a.register_super({.tap_addr = ipv4(10, 46, 0, 1), .tap_prefix = 24});
    drain(victim, sn, keys);
    std::deque<test_edge> edges;
    for (int i = 0; i < o.follow_ups; ++i) {
        edges.emplace_back(sn.port, "fig-room", make_mac(0x02, 0, 0, 0, 0x46, static_cast<uint8_t>(i)));
        edges.back().send_register_super({.tap_addr = ipv4(10, 46, 0, static_cast<uint8_t>(10 + i)), .tap_prefix = 24});
    }
    print_per("per_registration", drain(victim, sn, keys), o.follow_ups);
    for (int i = 0; i < o.follow_ups; ++i) a.query_peer(make_mac(0x02, 0, 0, 0, 0x47, static_cast<uint8_t>(i)));
    print_per("per_query_peer", drain(victim, sn, keys), o.follow_ups);
    for (int i = 0; i < o.follow_ups; ++i)
        a.send_packet(make_mac(0x02, 0, 0, 0, 0x48, static_cast<uint8_t>(i)), std::vector<uint8_t>(64, 0x55));
    print_per("per_unknown_mac_packet", drain(victim, sn, keys), o.follow_ups);
    std::printf("\n");
    return true;
}

// An edge's ACK in an on-demand community with `members` supernodes in use.
bool measure_ack(const options& o, const federation_keys& keys) {
    node sn;
    if (!sn.start(make_mac(0x02, 0x5e, 0x46, 0, 0, 2))) return false;
    std::deque<scripted_member> members;
    federate(sn, keys, o.members, 2, members);
    test_edge e(sn.port, "ack-room", make_mac(0x02, 0, 0, 0, 0x46, 0xee));
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> entries;
    std::size_t request = 0;
    for (int r = 0; r < o.rounds; ++r) {
        auto ack = e.register_super({.cookie = static_cast<uint32_t>(0xac00 + r)});
        sn.proc.output();
        if (!ack || ack->hdr.msg_type != MSG_TYPE_REGISTER_SUPER_ACK) continue;
        request = e.last_sent.size();
        sizes.push_back(ack->raw.size());
        entries.push_back(ack->ack.sn_count);
    }
    if (sizes.empty()) return false;
    std::sort(sizes.begin(), sizes.end());
    std::sort(entries.begin(), entries.end());
    const std::size_t median = sizes[sizes.size() / 2];
    std::printf("ack binary=%s members=%d request_bytes=%zu ack_bytes_median=%zu ack_bytes_max=%zu "
                "entries_median=%zu entries_max=%zu ratio_median=%.2f ratio_max=%.2f\n",
                o.supernode.c_str(), o.members, request, median, sizes.back(), entries[entries.size() / 2],
                entries.back(), double(median) / double(request), double(sizes.back()) / double(request));
    return true;
}

std::size_t frames_across(test_edge& from, test_edge& to, std::size_t n) {
    std::size_t got = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string text = "frame " + std::to_string(i);
        from.send_packet(to.mac, std::vector<uint8_t>(text.begin(), text.end()));
        auto m = to.receive(500ms);
        if (m && m->hdr.msg_type == MSG_TYPE_PACKET && payload_text(*m) == text) ++got;
    }
    return got;
}

// A names B and the member M; B names A; M says it sees A at B's address.
bool measure_split(const options& o, const federation_keys& keys) {
    scripted_member m(make_mac(0x02, 0x5e, 0x46, 3, 0, 0x4d), keys);
    node a, b;
    if (!a.start(make_mac(0x02, 0x5e, 0x46, 3, 0, 0xa), {"-l", "127.0.0.1:" + std::to_string(b.port), "-l",
                                                           "127.0.0.1:" + std::to_string(m.sock.port())}) ||
        !b.start(make_mac(0x02, 0x5e, 0x46, 3, 0, 0xb), {"-l", "127.0.0.1:" + std::to_string(a.port)}))
        return false;
    udp_client mgmt;
    mgmt_read(mgmt, a.mgmt_port, "edges");  // wakes A's main loop: its first pass registers with B and M
    mgmt_read(mgmt, b.mgmt_port, "edges");
    auto reg = m.receive_from(a.port, MSG_TYPE_REGISTER_SUPER, 15s);
    if (!reg) return false;
    std::this_thread::sleep_for(500ms);  // A and B have federated
    m.answer(a.port, reg->reg_super, loopback_sock(b.port));
    std::this_thread::sleep_for(200ms);
    test_edge ea(a.port, "split-room", make_mac(0x02, 0, 0, 0, 0x46, 0xaa));
    test_edge eb(b.port, "split-room", make_mac(0x02, 0, 0, 0, 0x46, 0xbb));
    ea.register_super({.tap_addr = ipv4(10, 47, 0, 1), .tap_prefix = 24});
    eb.register_super({.tap_addr = ipv4(10, 47, 0, 2), .tap_prefix = 24});
    std::this_thread::sleep_for(300ms);
    a.proc.output();
    b.proc.output();
    const std::size_t ab = frames_across(ea, eb, 20);
    const std::size_t ba = frames_across(eb, ea, 20);
    const bool dropped = a.proc.output().find("no longer using supernode 127.0.0.1:" + std::to_string(b.port)) !=
                         std::string::npos;
    std::printf("split binary=%s frames_a_to_b=%zu/20 frames_b_to_a=%zu/20 b_dropped_as_own=%d\n",
                o.supernode.c_str(), ab, ba, dropped ? 1 : 0);
    return true;
}

bool parse(int argc, char** argv, options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int n = std::atoi(argv[i + 1]);
        if (a == "--supernode") o.supernode = argv[i + 1];
        else if (a == "--joins" && n >= 1 && n <= 1000) o.joins = n;
        else if (a == "--members" && n >= 1 && n <= 44) o.members = n;
        else if (a == "--rounds" && n >= 1 && n <= 1000) o.rounds = n;
        else return false;
    }
    return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: join_figures [--supernode PATH] [--joins N (1..1000)] [--members N (1..44)] "
                             "[--rounds N (1..1000)]\n");
        return 2;
    }
    std::string why;
    if (!enter_private_network(why)) {
        std::fprintf(stderr, "join_figures: no network namespace of its own (%s); nothing sent\n", why.c_str());
        return 1;
    }
    if (!o.supernode.empty()) use_supernode_binary(o.supernode);
    o.supernode = supernode_binary();
    const federation_keys keys = make_federation_keys(FED);
    const bool ok = measure_joins(o, keys, 0) && measure_joins(o, keys, o.members) && measure_ack(o, keys) &&
                    measure_split(o, keys);
    return ok ? 0 : 1;
}
