#include "spoofed.h"

#include <chrono>

#include "test_edge.h"

namespace {

constexpr std::size_t BROADCAST_PAYLOAD = 64;
constexpr auto MEMBER_REJOIN = std::chrono::seconds(5);

std::vector<uint8_t> fanout_registration(spoof_world& w, int& from_fd) {
    const uint64_t n = w.next_fanout.fetch_add(1);
    const std::size_t sock = n % w.fanout.fds.size();
    const uint64_t mac_index = n / w.fanout.fds.size() % w.cfg.fanout_macs;
    msg_register_super m{};
    m.cookie = static_cast<uint32_t>(n);
    // A registration as small as they come: no token, and asking for an
    // address of the community's sub-network.
    m.edge_mac = make_mac(0x02, 0xFA, static_cast<uint8_t>(sock), static_cast<uint8_t>(mac_index >> 16),
                          static_cast<uint8_t>(mac_index >> 8), static_cast<uint8_t>(mac_index));
    from_fd = w.fanout.fds[sock];
    return build_register_super(FANOUT_COMMUNITY, 0, m);
}

std::vector<uint8_t> fanout_broadcast(hostile_gen& g) {
    static const mac_address targets[] = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                          {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03},
                                          {0x33, 0x33, 0x00, 0x00, 0x00, 0x01}};
    const uint64_t step = g.step[static_cast<std::size_t>(hostile_kind::fanout_broadcast)]++;
    msg_packet m{};
    m.src_mac = make_mac(0x02, 0xBB, static_cast<uint8_t>(g.rng()), static_cast<uint8_t>(g.rng()),
                         static_cast<uint8_t>(g.rng()), static_cast<uint8_t>(g.rng()));
    m.dst_mac = targets[step % 3];
    const common_header h = make_header(FANOUT_COMMUNITY, MSG_TYPE_PACKET);
    std::vector<uint8_t> d = encoded([&](uint8_t* b, std::size_t& i) { encode_packet(b, i, h, m); });
    d.resize(d.size() + BROADCAST_PAYLOAD, static_cast<uint8_t>(step));
    return d;
}

std::vector<uint8_t> spoofed_join(spoof_world& w, int& from_fd) {
    const uint64_t n = w.next_join.fetch_add(1);
    const std::size_t port = n % w.joins.fds.size();
    from_fd = w.joins.fds[port];
    const mac_address mac = make_mac(0x02, 0x5A, 0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port));
    return federation_join(w.member.federation, mac, static_cast<uint32_t>(n), w.join_stamps);
}

// New MACs (02:F2:... forwarded, 02:F3:... described by PEER_INFOs) behind
// made-up edge sockets on the member's side.
mac_address numbered_mac(uint8_t kind, uint64_t n) {
    return make_mac(0x02, kind, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                    static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n));
}
wire_sock member_edge_sock(uint64_t n) {
    return ipv4_sock(127, 0, 0, 5, static_cast<uint16_t>(1024 + n % 60000));
}

std::vector<uint8_t> member_flood(spoof_world& w, hostile_kind k, int& from_fd) {
    const uint64_t n = w.next_member.fetch_add(1);
    from_fd = w.member.fd;
    const std::string& plain = soak_communities()[0].name;
    if (k == hostile_kind::forwarded_registration)
        return w.member.forwarded_registration(plain, numbered_mac(0xF2, n), member_edge_sock(n));
    // The asker is one of the honest edges of the plain community.
    const auto asker = static_cast<uint8_t>(n % static_cast<uint64_t>(w.cfg.honest_askers));
    return w.member.peer_info(plain, make_mac(0x02, 0x50, 0xAC, 0, asker, 0x01), numbered_mac(0xF3, n),
                              member_edge_sock(n));
}

// Kinds of datagram that each make the supernode write a log line at its
// default verbosity.
std::vector<uint8_t> log_line(spoof_world& w) {
    const std::string& plain = soak_communities()[0].name;
    switch (w.next_log_line.fetch_add(1) % 3) {
    case 0: {  // a PING whose hop count is used up
        const common_header h = make_header(plain, MSG_TYPE_QUERY_PEER, 0, 0);
        msg_query_peer m{make_mac(0x02, 0xBC, 0, 0, 0, 1), {}, 0};
        return encoded([&](uint8_t* b, std::size_t& i) { encode_query_peer(b, i, h, m); });
    }
    case 1: {  // a type nobody handles
        const common_header h = make_header(plain, 9);
        return encoded([&](uint8_t* b, std::size_t& i) { encode_common(b, i, h); });
    }
    default: {  // a REGISTER to a multicast MAC
        const common_header h = make_header(plain, MSG_TYPE_REGISTER);
        msg_register m{};
        m.src_mac = make_mac(0x02, 0xBC, 0, 0, 0, 2);
        m.dst_mac = make_mac(0x01, 0x00, 0x5E, 0x00, 0x00, 0x01);
        return encoded([&](uint8_t* b, std::size_t& i) { encode_register(b, i, h, m); });
    }
    }
}

}  // namespace

bool spoof_world_open(spoof_world& w, const spoof_config& cfg, std::string& why) {
    w.cfg = cfg;
    for (unsigned i = 0; i < cfg.fanout_sockets; ++i)
        if (w.fanout.add(FANOUT_VICTIM) < 0) {
            why = "no socket for the fan-out victim";
            return false;
        }
    for (unsigned i = 0; i < cfg.joins; ++i)
        if (w.joins.add(JOIN_VICTIM) < 0) {
            why = "no socket for the join victim";
            return false;
        }
    if (!w.member.open(MEMBER_ADDRESS, make_mac(0x02, 0x4D, 0x45, 0x4D, 0, 1), SOAK_FEDERATION,
                       cfg.sn_port)) {
        why = "no socket for the played member";
        return false;
    }
    w.keys = {w.member.federation, static_pair_of(soak_communities()[1].name),
              static_pair_of(soak_communities()[2].name)};
    return !w.fanout.fds.empty() && !w.joins.fds.empty();
}

void spoof_world_run(spoof_world& w, const std::atomic<bool>& stop) {
    auto next_join = std::chrono::steady_clock::now();
    while (!stop.load()) {
        if (std::chrono::steady_clock::now() >= next_join) {
            w.member.send_join();
            next_join += MEMBER_REJOIN;
        }
        w.member.serve(0);
        w.fanout.drain(w.keys, w.fanout_tally, 1);
        w.joins.drain(w.keys, w.join_tally, 1);
    }
    // What is still on its way.
    for (int i = 0; i < 20; ++i) {
        w.member.serve(0);
        w.fanout.drain(w.keys, w.fanout_tally, 5);
        w.joins.drain(w.keys, w.join_tally, 5);
    }
}

std::vector<uint8_t> spoofed_datagram(spoof_world& w, hostile_gen& g, hostile_kind k, int& from_fd) {
    from_fd = -1;
    switch (k) {
    case hostile_kind::fanout_registration: return fanout_registration(w, from_fd);
    case hostile_kind::fanout_broadcast: return fanout_broadcast(g);
    case hostile_kind::spoofed_join: return spoofed_join(w, from_fd);
    case hostile_kind::forwarded_registration:
    case hostile_kind::peer_info_flood: return member_flood(w, k, from_fd);
    case hostile_kind::log_lines: return log_line(w);
    default: return {};
    }
}

std::string spoof_fields(spoof_world& w) {
    const victim_counts f = snapshot(w.fanout_tally);
    const victim_counts j = snapshot(w.join_tally);
    return " victim_fanout_datagrams=" + std::to_string(f.total_datagrams()) +
           " victim_fanout_bytes=" + std::to_string(f.total_bytes()) + " victim_fanout_types=" + victim_types_text(f) +
           " victim_join_datagrams=" + std::to_string(j.total_datagrams()) +
           " victim_join_bytes=" + std::to_string(j.total_bytes()) + " victim_join_types=" + victim_types_text(j) +
           " victim_kernel_drops=" + std::to_string(f.kernel_drops + j.kernel_drops) +
           " member_registrations_answered=" + std::to_string(w.member.registrations_answered.load()) +
           " member_received=" + std::to_string(w.member.received.load());
}
