#include "amp_scenarios.h"

#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "member.h"
#include "sn_process.h"
#include "soak.h"
#include "test_edge.h"

using namespace std::chrono_literals;

namespace {

using clock_type = std::chrono::steady_clock;

const std::string FEDERATION = "*ampfed";
constexpr uint32_t ATTACKER = 0x7F000009;  // 127.0.0.9: sends the probes, spoofs nothing
constexpr std::size_t PAYLOAD = 64;
const mac_address BROADCAST = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// One scenario's supernode, victims and played supernodes.
struct amp_world {
    sn_process sn;
    uint16_t port = 0;
    victim_set victims;
    victim_set attacker;  // its answers are read and forgotten
    std::deque<played_supernode> members;
    std::vector<federation_keys> keys{static_pair_of(FEDERATION)};
    victim_tally* tally = nullptr;  // where the victims' arrivals count now
    victim_tally ignored;
    std::chrono::milliseconds quiet{300};

    // Reads everything waiting once: victims into `tally`, members answer.
    std::size_t pump(int timeout_ms) {
        std::size_t n = victims.drain(keys, tally ? *tally : ignored, timeout_ms);
        attacker.drain(keys, ignored, 0);
        for (played_supernode& m : members) m.serve(0);
        sn.output();  // keeps its output pipe from filling
        return n;
    }
    // Pumps until `quiet` passes without a victim arrival (at most `cap`).
    void settle(std::chrono::milliseconds cap = 5s) {
        const auto give_up = clock_type::now() + cap;
        auto last = clock_type::now();
        while (clock_type::now() - last < quiet && clock_type::now() < give_up)
            if (pump(5)) last = clock_type::now();
    }
    bool send_from(int fd, const std::vector<uint8_t>& d) const { return send_to_loopback(fd, port, d); }
};

bool start(amp_world& w, const amp_config& cfg, std::string& why) {
    w.port = free_udp_port();
    w.quiet = cfg.quiet;
    std::vector<std::string> args = {"-p", std::to_string(w.port), "-t", std::to_string(free_udp_port()),
                                     "-F", FEDERATION.substr(1)};
    args.insert(args.end(), cfg.sn_options.begin(), cfg.sn_options.end());
    if (!w.sn.start(args) || !w.sn.wait_for_output("supernode started")) {
        why = "the supernode did not start: " + w.sn.output();
        return false;
    }
    if (w.attacker.add(ATTACKER) < 0) {
        why = "no socket for the attacker";
        return false;
    }
    return true;
}

void stop(amp_world& w, const std::string& sc) {
    if (!w.sn.running()) std::fprintf(stderr, "ampmeter: the supernode of scenario %s died\n", sc.c_str());
    w.sn.signal(SIGTERM);
    w.sn.wait_exit(10s);
}

mac_address numbered(uint8_t kind, uint64_t n) {
    return make_mac(0x02, kind, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                    static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n));
}

// A registration as small as they come (63 bytes): no token, asking for an
// address.
std::vector<uint8_t> registration(const std::string& community, const mac_address& mac, uint32_t cookie) {
    msg_register_super m{};
    m.cookie = cookie;
    m.edge_mac = mac;
    return build_register_super(community, 0, m);
}

std::vector<uint8_t> packet(const std::string& community, const mac_address& src, const mac_address& dst) {
    const common_header h = make_header(community, MSG_TYPE_PACKET);
    msg_packet m{src, dst, {}, 0, 0};
    std::vector<uint8_t> d = encoded([&](uint8_t* b, std::size_t& i) { encode_packet(b, i, h, m); });
    d.resize(d.size() + PAYLOAD, 0x5A);
    return d;
}

using make_fn = std::function<std::vector<uint8_t>(unsigned)>;
using from_fn = std::function<int(unsigned)>;

// A REGISTER (or REGISTER_ACK, same body) from `src` to `dst`.
std::vector<uint8_t> register_of(const std::string& community, uint8_t type, const mac_address& src,
                                 const mac_address& dst) {
    const common_header h = make_header(community, type);
    msg_register m{};
    m.src_mac = src;
    m.dst_mac = dst;
    return encoded([&](uint8_t* b, std::size_t& i) { encode_register(b, i, h, m); });
}

// Sends `n` datagrams made by `make(i)` from the socket `from(i)`, pumping
// between them, and counts what reaches the victims until they fall quiet.
amp_row measure(amp_world& w, const std::string& scenario, const std::string& what, unsigned n, const from_fn& from,
                const make_fn& make) {
    victim_tally t;
    w.tally = &t;
    amp_row r{scenario, what, 0, 0, {}};
    for (unsigned i = 0; i < n; ++i) {
        const std::vector<uint8_t> d = make(i);
        if (w.send_from(from(i), d)) {
            ++r.sent;
            r.sent_bytes += d.size();
        }
        w.pump(i % 64 == 63 ? 2 : 0);
    }
    w.settle();
    w.tally = nullptr;
    r.out = snapshot(t);
    std::fprintf(stderr, "ampmeter: %s %s: %llu sent, %llu datagrams and %llu bytes to the victim\n",
                 scenario.c_str(), what.c_str(), static_cast<unsigned long long>(r.sent),
                 static_cast<unsigned long long>(r.out.total_datagrams()),
                 static_cast<unsigned long long>(r.out.total_bytes()));
    return r;
}

// Every message type an edge (or anyone) sends in `community`, from the
// attacker's socket, with `spoofed` the MAC of an edge registered from the
// victim.
void edge_message_rows(amp_world& w, const amp_config& cfg, const std::string& sc, const std::string& community,
                       const std::optional<mac_address>& spoofed_edge, std::vector<amp_row>& rows) {
    const mac_address spoofed = spoofed_edge.value_or(mac_address{});
    const int attacker = w.attacker.fds[0];
    const from_fn a = [attacker](unsigned) { return attacker; };
    const mac_address src = make_mac(0x02, 0xA7, 0, 0, 0, 1);
    const mac_address unknown = make_mac(0x02, 0xEE, 0, 0, 0, 1);
    const auto row = [&](const std::string& what, auto&& make) {
        rows.push_back(measure(w, sc, what, cfg.probes, a, make));
    };
    row("PACKET to ff:ff:ff:ff:ff:ff", [&](unsigned) { return packet(community, src, BROADCAST); });
    row("PACKET to 01:00:5e:01:02:03",
        [&](unsigned) { return packet(community, src, make_mac(0x01, 0x00, 0x5E, 0x01, 0x02, 0x03)); });
    row("PACKET to 33:33:00:00:00:01",
        [&](unsigned) { return packet(community, src, make_mac(0x33, 0x33, 0, 0, 0, 1)); });
    if (spoofed_edge) row("PACKET to a spoofed edge", [&](unsigned) { return packet(community, src, spoofed); });
    row("PACKET to an unknown MAC", [&](unsigned) { return packet(community, src, unknown); });
    const auto reg = [&](const mac_address& dst) { return register_of(community, MSG_TYPE_REGISTER, src, dst); };
    if (spoofed_edge) row("REGISTER to a spoofed edge", [&](unsigned) { return reg(spoofed); });
    row("REGISTER to an unknown MAC", [&](unsigned) { return reg(unknown); });
    row("REGISTER to ff:ff:ff:ff:ff:ff", [&](unsigned) { return reg(BROADCAST); });
    const auto query = [&](const mac_address& target) {
        const common_header h = make_header(community, MSG_TYPE_QUERY_PEER);
        msg_query_peer m{src, target, 0};
        return encoded([&](uint8_t* b, std::size_t& i) { encode_query_peer(b, i, h, m); });
    };
    if (spoofed_edge) row("QUERY_PEER for a spoofed edge", [&](unsigned) { return query(spoofed); });
    row("QUERY_PEER for an unknown MAC", [&](unsigned) { return query(unknown); });
    row("QUERY_PEER PING", [&](unsigned) { return query(mac_address{}); });
    row("REGISTER_SUPER of a new edge",
        [&](unsigned i) { return registration(community, numbered(0xA8, i), i); });
    if (spoofed_edge) row("PEER_INFO naming a spoofed edge", [&](unsigned i) {
        msg_peer_info m{};
        m.src_mac = spoofed;
        m.peer_mac = numbered(0xA9, i);
        m.sock = ipv4_sock(127, 0, 0, 9, 4000);
        const common_header h = make_header(community, MSG_TYPE_PEER_INFO);
        return encoded([&](uint8_t* b, std::size_t& idx) { encode_peer_info(b, idx, h, m); });
    });
    if (spoofed_edge) row("REGISTER_ACK to a spoofed edge", [&](unsigned) {
        return register_of(community, MSG_TYPE_REGISTER_ACK, src, spoofed);
    });
    row("REGISTER_SUPER_ACK (not from a supernode)", [&](unsigned i) {
        msg_register_super_ack m{};
        m.cookie = i;
        m.src_mac = src;
        m.sock = ipv4_sock(127, 0, 0, 9, 4000);
        return build_register_super_ack(community, 0, m, {});
    });
    row("type 9 (unknown)", [&](unsigned) {
        return encoded([&](uint8_t* b, std::size_t& i) { encode_common(b, i, make_header(community, 9)); });
    });
}

// The rows that take spoofed edges away come last: an UNREGISTER_SUPER with
// the empty token they registered with, a NAK for one.
void removing_rows(amp_world& w, const std::string& sc, const std::string& community,
                   const std::vector<mac_address>& spoofed, std::vector<amp_row>& rows) {
    const int attacker = w.attacker.fds[0];
    const from_fn a = [attacker](unsigned) { return attacker; };
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(spoofed.size() / 2, 20));
    rows.push_back(measure(w, sc, "REGISTER_SUPER_NAK for a spoofed edge", n, a, [&](unsigned i) {
        msg_register_super_nak m{0, spoofed[i], {}};
        const common_header h = make_header(community, MSG_TYPE_REGISTER_SUPER_NAK);
        return encoded([&](uint8_t* b, std::size_t& idx) { encode_register_super_nak(b, idx, h, m); });
    }));
    rows.push_back(measure(w, sc, "UNREGISTER_SUPER of a spoofed edge", n, a, [&](unsigned i) {
        msg_unregister_super m{{}, spoofed[spoofed.size() - 1 - i]};
        const common_header h = make_header(community, MSG_TYPE_UNREGISTER_SUPER);
        return encoded([&](uint8_t* b, std::size_t& idx) { encode_unregister_super(b, idx, h, m); });
    }));
}

// a) and b): K spoofed edges at `sockets` sockets of the victim address.
bool edges_at_victim(const amp_config& cfg, const std::string& sc, unsigned sockets, std::vector<amp_row>& rows,
                     std::string& why) {
    amp_world w;
    if (!start(w, cfg, why)) return false;
    for (unsigned i = 0; i < sockets; ++i)
        if (w.victims.add(sc == "a" ? 0x7F000002 : 0x7F000003) < 0) {
            why = "no socket for the victim";
            return false;
        }
    const std::string community = "amp" + sc;
    std::vector<mac_address> spoofed;
    for (unsigned i = 0; i < cfg.k; ++i) spoofed.push_back(numbered(0xFA, i));
    // The registrations themselves, edge i from socket i % sockets: each
    // ACK goes to the victim.
    const auto victim = [&](unsigned i) { return w.victims.fds[i % w.victims.fds.size()]; };
    rows.push_back(measure(w, sc, "REGISTER_SUPER (spoofed registration)", cfg.k, victim,
                           [&](unsigned i) { return registration(community, spoofed[i], i); }));
    edge_message_rows(w, cfg, sc, community, spoofed[0], rows);
    rows.push_back(measure(w, sc, "PACKET to ff:ff:ff:ff:ff:ff from the victim's socket", cfg.probes,
                           [&](unsigned) { return w.victims.fds[0]; },
                           [&](unsigned) { return packet(community, spoofed[0], BROADCAST); }));
    removing_rows(w, sc, community, spoofed, rows);
    stop(w, sc);
    return true;
}

// c): joins from ports of the victim; then what an edge's datagrams send
// toward them, and what the supernode sends them later on its own.
bool spoofed_joins(const amp_config& cfg, std::vector<amp_row>& rows, std::string& why) {
    amp_world w;
    if (!start(w, cfg, why)) return false;
    for (unsigned i = 0; i < cfg.joins; ++i)
        if (w.victims.add(0x7F000004) < 0) {
            why = "no socket for the victim";
            return false;
        }
    stamp_source stamps;
    const auto joined = clock_type::now();
    rows.push_back(measure(
        w, "c", "REGISTER_SUPER join (federation)", cfg.joins, [&](unsigned i) { return w.victims.fds[i]; },
        [&](unsigned i) { return federation_join(w.keys[0], numbered(0x5A, i), i, stamps); }));
    const amp_row join_row = rows.back();
    // The attacker's own edge makes the community exist.
    w.send_from(w.attacker.fds[0], registration("ampc", make_mac(0x02, 0xA7, 0, 0, 0, 1), 1));
    w.settle();
    edge_message_rows(w, cfg, "c", "ampc", std::nullopt, rows);
    victim_tally later;
    w.tally = &later;
    while (clock_type::now() < joined + cfg.join_window) w.pump(20);
    w.tally = nullptr;
    rows.push_back(amp_row{"c",
                           "REGISTER_SUPER join: sent to it later, within " +
                               std::to_string(cfg.join_window.count()) + " s",
                           join_row.sent, join_row.sent_bytes, snapshot(later)});
    stop(w, "c");
    return true;
}

// d): F supernodes of our playing federated (they answer the supernode's
// registrations), then registrations from the victim, each in a new
// community made on demand.
bool ack_with_federation(const amp_config& cfg, std::vector<amp_row>& rows, std::string& why) {
    amp_world w;
    if (!start(w, cfg, why)) return false;
    for (unsigned f = 0; f < cfg.federated; ++f) {
        played_supernode& m = w.members.emplace_back();
        if (!m.open(0x7F000005, numbered(0x4D, f), FEDERATION, w.port) || !m.send_join()) {
            why = "no socket for a played supernode";
            return false;
        }
    }
    // Time for the supernode to register with them, where it does so at once.
    const auto until = clock_type::now() + cfg.confirm_wait;
    while (clock_type::now() < until) {
        w.pump(5);
        bool all = true;
        for (const played_supernode& m : w.members) all = all && m.registrations_answered.load() > 0;
        if (all) break;
    }
    if (w.victims.add(0x7F000006) < 0) {
        why = "no socket for the victim";
        return false;
    }
    rows.push_back(measure(
        w, "d", "REGISTER_SUPER in a new community, " + std::to_string(cfg.federated) + " federated", cfg.probes,
        [&](unsigned) { return w.victims.fds[0]; },
        [&](unsigned i) { return registration("ampd" + std::to_string(i), numbered(0xFD, i), i); }));
    stop(w, "d");
    return true;
}


}  // namespace

bool run_amp_scenarios(const amp_config& cfg, const std::string& which, std::vector<amp_row>& rows,
                       std::string& why) {
    for (const char sc : which) {
        bool ok = true;
        if (sc == 'a') ok = edges_at_victim(cfg, "a", 1, rows, why);
        if (sc == 'b') ok = edges_at_victim(cfg, "b", cfg.k, rows, why);
        if (sc == 'c') ok = spoofed_joins(cfg, rows, why);
        if (sc == 'd') ok = ack_with_federation(cfg, rows, why);
        if (!ok) return false;
    }
    return true;
}

std::string amp_table(const std::vector<amp_row>& rows) {
    std::string t =
        "| | datagram received | sent | datagrams out per datagram | bytes out per datagram | bytes out per byte in "
        "| largest out | toward the victim (type:datagrams/bytes) |\n|---|---|---|---|---|---|---|---|\n";
    char buf[1024];
    for (const amp_row& r : rows) {
        const double n = r.sent ? static_cast<double>(r.sent) : 1.0;
        const double in = r.sent_bytes ? static_cast<double>(r.sent_bytes) : 0.0;
        const double per_byte = in > 0 ? static_cast<double>(r.out.total_bytes()) / in : 0.0;
        std::snprintf(buf, sizeof buf, "| %s | %s | %llu | %.2f | %.1f | %.3f | %llu | %s |\n", r.scenario.c_str(),
                      r.what.c_str(), static_cast<unsigned long long>(r.sent),
                      static_cast<double>(r.out.total_datagrams()) / n, static_cast<double>(r.out.total_bytes()) / n,
                      per_byte, static_cast<unsigned long long>(r.out.largest),
                      (victim_types_text(r.out) + (r.out.kernel_drops ? " and " + std::to_string(r.out.kernel_drops) +
                                                                            " the kernel dropped"
                                                                      : ""))
                          .c_str());
        t += buf;
    }
    return t;
}
