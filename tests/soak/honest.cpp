/*
 * Sends numbered frames between pairs of edges through the supernode and counts what arrives,
 * keeping losses, duplicates and foreign traffic apart. honest_register fills the groups with
 * admitted edges and their flows, honest_run then alternates sending a round with reading
 * arrivals, and honest_report turns the counters into fields, so they are called in that order.
 * All three share one honest_traffic without a lock, so it belongs to one thread at a time. A
 * frame can be rebuilt from its group, flow and sequence number, which lets an arrival be checked
 * without storing what was sent.
 */
#include "honest.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <type_traits>

using namespace std::chrono_literals;

namespace {

// Bytes 0 to 3 hold the magic, 4 the group, 5 the flow, 6 to 9 the sequence number, and a pattern
// fills the rest. Group and flow have one byte each, so their indices must stay below 256.
constexpr std::size_t FRAME_BYTES = 64;
constexpr char FRAME_MAGIC[4] = {'S', 'O', 'A', 'K'};
// Rounds between two re-registrations of one edge: a few seconds at the
// usual tick, well inside the registration's lifetime.
constexpr uint64_t REREGISTER_ROUNDS = 200;
constexpr int EDGE_RECEIVE_BUFFER = 8 << 20;

block_bytes challenge_for(std::size_t edge, uint64_t round) {
    block_bytes c{};
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(edge * 37 + round * 11 + i * 5);
    return c;
}

std::vector<uint8_t> frame(std::size_t group, std::size_t flow, uint32_t seq) {
    std::vector<uint8_t> f(FRAME_BYTES);
    std::memcpy(f.data(), FRAME_MAGIC, 4);
    f[4] = static_cast<uint8_t>(group);
    f[5] = static_cast<uint8_t>(flow);
    // Host byte order is enough, as sender and receiver are the same process.
    std::memcpy(f.data() + 6, &seq, 4);
    for (std::size_t i = 10; i < f.size(); ++i) f[i] = static_cast<uint8_t>(seq * 7 + i);
    return f;
}

// Pair p's edges: IPv4 and IPv4, IPv6 and IPv6, IPv4 and IPv6, in turn.
bool edge_on_ipv6(bool ipv6, std::size_t edge) {
    if (!ipv6) return false;
    const std::size_t pattern = (edge / 2) % 3;
    return pattern == 1 || (pattern == 2 && edge % 2 == 1);
}

// A new edge of `ipv6`'s family; returns whether it is on IPv6.
bool add_edge(std::deque<test_edge>& edges, uint16_t sn_port, const std::string& community, const mac_address& mac,
              bool ipv6) {
    edges.emplace_back(sn_port, community, mac, ipv6 ? AF_INET6 : AF_INET);
    return ipv6;
}

register_super_opts registration(honest_group& g, std::size_t i, uint64_t round) {
    register_super_opts o;
    // The edge sits above the round's low 12 bits: edge 3 in round 200 gives 0x50A030C8. The mask
    // keeps a long run from spilling into the next edge's cookies.
    o.cookie = static_cast<uint32_t>(0x50A00000u + i * 0x1000 + (round & 0xFFF));
    // A users edge gets a new token for each registration. It is stored because take_answer needs
    // the token of that same request to decode the answer; the other edges keep the one from
    // honest_register.
    if (g.community.kind == community_kind::users) g.tokens[i] = user_token(soak_users()[i], challenge_for(i, round));
    o.auth = g.tokens[i];
    return o;
}

// The answer to a registration: a user edge takes the dynamic key it reveals.
bool take_answer(honest_group& g, std::size_t i, const parsed_msg& m) {
    if (m.hdr.msg_type == MSG_TYPE_REGISTER_SUPER_NAK) {
        ++g.naks;
        return false;
    }
    ++g.reg_acks;
    if (g.community.kind != community_kind::users) return true;
    const user_answer a = decode_user_answer(soak_users()[i], g.tokens[i], m.ack.auth);
    if (!a.problem.empty()) return false;
    set_dynamic_key(*g.edges[i].keys, a.dyn_key);
    return true;
}

void on_arrival(honest_group& g, std::size_t group_index, std::size_t edge, const parsed_msg& m) {
    if (m.hdr.msg_type == MSG_TYPE_REGISTER_SUPER_ACK || m.hdr.msg_type == MSG_TYPE_REGISTER_SUPER_NAK) {
        take_answer(g, edge, m);
        return;
    }
    const std::vector<uint8_t>& p = m.payload;
    // The size is tested first, so the fixed offsets read afterwards lie inside the payload, and
    // the flow byte is bounded before it indexes g.flows.
    if (m.hdr.msg_type != MSG_TYPE_PACKET || p.size() != FRAME_BYTES || std::memcmp(p.data(), FRAME_MAGIC, 4) != 0 ||
        p[4] != group_index || p[5] >= g.flows.size()) {
        ++g.foreign;
        return;
    }
    honest_flow& f = g.flows[p[5]];
    uint32_t seq = 0;
    std::memcpy(&seq, p.data() + 6, 4);
    // A seq below f.sent is also inside f.seen, which send_round grows in step with that count.
    // Comparing with the rebuilt frame then catches a change in any byte.
    if (f.to != edge || seq >= f.sent || m.packet.src_mac != g.edges[f.from].mac ||
        m.packet.dst_mac != g.edges[edge].mac || p != frame(group_index, p[5], seq)) {
        ++g.foreign;
        return;
    }
    if (f.seen[seq]) {
        ++f.duplicates;
        return;
    }
    f.seen[seq] = 1;
    ++f.delivered;
}

// Reads every datagram waiting at any honest edge, without blocking.
void read_arrivals(honest_traffic& h) {
    for (std::size_t gi = 0; gi < h.groups.size(); ++gi) {
        honest_group& g = h.groups[gi];
        for (std::size_t i = 0; i < g.edges.size(); ++i) {
            test_edge& e = g.edges[i];
            // The cap per edge and pass stops one flooded edge from keeping the others unread and
            // holding up the next round.
            for (int n = 0; n < 256; ++n) {
                pollfd p{e.sock.fd(), POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0) break;
                // A datagram is waiting; the time-out only covers one that
                // does not open, and must round to at least a millisecond.
                if (auto m = e.receive(5ms)) on_arrival(g, gi, i, *m);
            }
        }
    }
}

void send_round(honest_traffic& h) {
    for (std::size_t gi = 0; gi < h.groups.size(); ++gi) {
        honest_group& g = h.groups[gi];
        for (std::size_t fi = 0; fi < g.flows.size(); ++fi) {
            honest_flow& f = g.flows[fi];
            test_edge& from = g.edges[f.from];
            // Counted before the send, so a frame that fails to go out still weighs as
            // undelivered. The entry added to `seen` keeps one slot per sequence number.
            const uint32_t seq = f.sent++;
            f.seen.push_back(0);
            if (!from.send_packet(g.edges[f.to].mac, frame(gi, fi, seq))) ++g.send_errors;
            h.capture->put(from.last_sent);
        }
        // One edge of the group re-registers in this round, in turn.
        const std::size_t i = (h.rounds / (REREGISTER_ROUNDS / g.edges.size())) % g.edges.size();
        // With 6 edges the step is 200 / 6 = 33 rounds: edge 0 is due in round 0, edge 1 in round
        // 33, and edge 0 again in round 198. A group needs 1 to 200 edges, or a division by zero
        // follows. The answer is not awaited; read_arrivals picks it up.
        if (h.rounds % (REREGISTER_ROUNDS / g.edges.size()) == 0) {
            if (!g.edges[i].send_register_super(registration(g, i, h.rounds))) ++g.send_errors;
            // Without stamps a plain registration resent from elsewhere
            // takes the edge over by design; only the encrypted ones are
            // offered for replay, which the stamps must refuse.
            if (g.community.kind != community_kind::plain) h.capture->put(g.edges[i].last_sent);
        }
    }
    ++h.rounds;
}

}  // namespace

bool honest_register(honest_traffic& h, int pairs, std::string& why) {
    const auto& communities = soak_communities();
    for (std::size_t gi = 0; gi < communities.size(); ++gi) {
        honest_group& g = h.groups.emplace_back();
        g.community = communities[gi];
        for (int i = 0; i < 2 * pairs; ++i) {
            const mac_address mac =
                make_mac(0x02, 0x50, 0xAC, static_cast<uint8_t>(gi), static_cast<uint8_t>(i), 0x01);
            g.on_ipv6.push_back(
                add_edge(g.edges, h.sn_port, g.community.name, mac, edge_on_ipv6(h.ipv6, static_cast<std::size_t>(i))));
            test_edge& e = g.edges.back();
            enlarge_receive_buffer(e.sock.fd(), EDGE_RECEIVE_BUFFER);
            if (g.community.kind == community_kind::encrypted) e.encrypt_headers();
            if (g.community.kind == community_kind::users) e.authenticate_as(soak_users()[static_cast<std::size_t>(i)]);
            g.tokens.push_back(make_token(AUTH_FIXED_TOKEN, "honest" + std::to_string(gi * 100 + i)));
            auto r = e.register_super(registration(g, static_cast<std::size_t>(i), 0));
            // A missing answer, a NAK or a user answer that does not decode ends the whole setup.
            // The groups built so far stay in h, this one without flows.
            if (!r || !take_answer(g, static_cast<std::size_t>(i), *r)) {
                why = "edge " + std::to_string(i) + " of " + g.community.name + (g.on_ipv6.back() ? " (IPv6)" : "") +
                      " not admitted";
                return false;
            }
            while (e.receive(0ms)) {
            }
        }
        for (std::size_t p = 0; p < static_cast<std::size_t>(pairs); ++p) {
            g.flows.push_back(honest_flow{2 * p, 2 * p + 1, 0, 0, 0, {}});
            g.flows.push_back(honest_flow{2 * p + 1, 2 * p, 0, 0, 0, {}});
        }
    }
    return true;
}

bool honest_uses_ipv6(const honest_traffic& h) {
    for (const honest_group& g : h.groups)
        for (bool v6 : g.on_ipv6)
            if (v6) return true;
    return false;
}

void honest_run(honest_traffic& h, const std::atomic<bool>& stop, std::chrono::milliseconds tick,
                std::chrono::milliseconds quiet) {
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
        send_round(h);
        // The deadline moves on by whole ticks from the start, not from the current time, so a
        // late round shortens the next wait and the average rate holds.
        next += tick;
        while (std::chrono::steady_clock::now() < next) {
            read_arrivals(h);
            std::this_thread::sleep_for(1ms);
        }
    }
    auto last_arrival = std::chrono::steady_clock::now();
    // Bounds the closing phase: with `quiet` at 2 s, reading ends after about 20 s even if frames
    // still trickle in.
    const auto give_up = last_arrival + 10 * quiet;
    while (std::chrono::steady_clock::now() - last_arrival < quiet && std::chrono::steady_clock::now() < give_up) {
        uint64_t before = 0, after = 0;
        for (const honest_group& g : h.groups)
            for (const honest_flow& f : g.flows) before += f.delivered;
        read_arrivals(h);
        for (const honest_group& g : h.groups)
            for (const honest_flow& f : g.flows) after += f.delivered;
        // Only first deliveries extend the wait. Duplicates and foreign arrivals do not, so
        // replays from the hostile side cannot keep the run going.
        if (after != before) last_arrival = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(5ms);
    }
}

honest_totals honest_report(const honest_traffic& h, std::string& fields) {
    honest_totals all;
    char buf[512];
    // sent and delivered per path, "4to6" and so on
    std::map<std::string, std::pair<uint64_t, uint64_t>> paths;
    for (const honest_group& g : h.groups) {
        uint64_t sent = 0, delivered = 0, dups = 0, excluded = 0;
        for (const honest_flow& f : g.flows) {
            const auto state = read_udp_socket(g.edges[f.to].port(), g.on_ipv6[f.to]);
            // Frames dropped at the receiver's own socket cannot be told from frames lost on the
            // way, so the flow's whole count moves to `excluded`, as it does when the socket's
            // state cannot be read.
            if (!state || state->drops > 0) {
                excluded += f.sent;
                continue;
            }
            sent += f.sent;
            delivered += f.delivered;
            dups += f.duplicates;
            auto& path = paths[std::string(g.on_ipv6[f.from] ? "6" : "4") + "to" + (g.on_ipv6[f.to] ? "6" : "4")];
            path.first += f.sent;
            path.second += f.delivered;
        }
        const double pct = sent ? 100.0 * static_cast<double>(delivered) / static_cast<double>(sent) : 0.0;
        const std::string& n = g.community.name;
        std::snprintf(buf, sizeof buf,
                      " %s_sent=%llu %s_delivered=%llu %s_delivery_pct=%.3f %s_excluded=%llu %s_dups=%llu"
                      " %s_foreign=%llu %s_reg_acks=%llu %s_naks=%llu",
                      n.c_str(), static_cast<unsigned long long>(sent), n.c_str(),
                      static_cast<unsigned long long>(delivered), n.c_str(), pct, n.c_str(),
                      static_cast<unsigned long long>(excluded), n.c_str(), static_cast<unsigned long long>(dups),
                      n.c_str(), static_cast<unsigned long long>(g.foreign), n.c_str(),
                      static_cast<unsigned long long>(g.reg_acks), n.c_str(),
                      static_cast<unsigned long long>(g.naks));
        fields += buf;
        all.sent += sent;
        all.delivered += delivered;
        all.excluded += excluded;
        // A community with nothing counted has a pct of 0 and pulls the worst value down to 0, so
        // a run whose flows were all excluded does not look perfect. 399 delivered of 400 gives
        // 99.75.
        if (sent == 0 || pct < all.worst_pct) all.worst_pct = pct;
    }
    all.ipv6 = honest_uses_ipv6(h);
    for (const auto& [path, n] : paths)
        fields += " path_" + path + "_sent=" + std::to_string(n.first) + " path_" + path +
                  "_delivered=" + std::to_string(n.second);
    return all;
}
