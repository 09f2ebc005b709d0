// edgepairs: N sender/receiver pairs of edges in one community, each edge
// with its own loopback socket and MAC. All of them register, then every
// sender streams PACKETs to its receiver (or to the broadcast MAC, which
// every other edge of the community receives) through the supernode, and
// the receivers check each arrival. For capacity planning: how many frames
// a supernode relays, with what loss and one-way latency.
//
// Open loop (--open-loop), the senders keep to the rate whatever arrives,
// and every receiver counts per flow what it got: frames lost, duplicated,
// late, and the longest time no frame arrived anywhere. Meanwhile every edge
// keeps its registration up as a real edge does, idle edges fill the
// supernode's table beside the pairs, and commands run at set times into
// the run (a restart, a crash) without the load stopping; the kernel's drop
// counters of the server's sockets and of the tool's own tell where frames
// were lost. For measuring what a restart or a reload costs the edges.
//
//   edgepairs --server 127.x.y.z:PORT|[::1]:PORT [--community NAME] [--pairs N] [--payload BYTES]
//             [--rate FPS] [--window N] [--open-loop] [--seconds S] [--encrypted] [--broadcast]
//             [--threads T] [--reg-interval-ms MS] [--reg-retry-ms MS] [--idle-edges N]
//             [--idle-sockets K] [--restart-at-ms MS --restart-cmd CMD] [--crash-at-ms MS --crash-cmd CMD]
//             [--reload-at-ms MS --reload-cmd CMD]
//
// Prints one line of key=value (see usage()). Exit status 0 when the run
// took place, 1 when the edges could not be set up or registered, 2 on bad
// usage. It sends only to a server on 127.0.0.0/8 or ::1 and stops by
// itself. With an IPv6 server the edges are on ::1 and every relayed frame
// must name its sender's IPv6 socket.
#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "edgepairs/edges.h"
#include "edgepairs/frames.h"
#include "edgepairs/hooks.h"
#include "edgepairs/kernel_drops.h"
#include "edgepairs/registry.h"
#include "edgepairs/traffic.h"
#include "qev/log.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: edgepairs --server 127.x.y.z:PORT|[::1]:PORT [--community NAME] [--pairs N<=%d]\n"
                 "                 [--payload %zu..%zu (..%zu over IPv6)]\n"
                 "                 [--rate FPS (0: as the window allows)] [--window N] [--seconds S<=600]\n"
                 "                 [--encrypted] [--broadcast (pairs<=%d)] [--threads T]\n"
                 "                 [--open-loop (needs --rate)] [--reg-interval-ms MS] [--reg-retry-ms MS (0: none)]\n"
                 "                 [--idle-edges N<=%lld] [--idle-sockets K<=%d]\n"
                 "                 [--restart-at-ms MS --restart-cmd CMD] [--crash-at-ms MS --crash-cmd CMD]\n"
                 "                 [--reload-at-ms MS --reload-cmd CMD]\n"
                 "prints: sent received loss_pct pps p50_us p99_us bad reg_ms, then bad_first gaps\n"
                 "        stalls send_errors reg_acked and the run's settings, then lost duplicates late\n"
                 "        stale refused blocked gap_ms gap_at_ms flow_gap_p50_ms flow_gap_max_ms\n"
                 "        server_drops edge_drops server_rxq_max_kb reg_sent reg_acks naks re_register\n"
                 "        mac_changes address_changes, and for each command LABEL_at_ms LABEL_ms\n"
                 "        LABEL_status LABEL_rereg_edges LABEL_rereg_p50_ms LABEL_rereg_all_ms\n",
                 MAX_PAIRS, PAYLOAD_META, MAX_PAYLOAD, MAX_PAYLOAD_IPV6, MAX_BROADCAST_PAIRS,
                 static_cast<long long>(MAX_IDLE_EDGES), MAX_IDLE_SOCKETS);
}

// "a.b.c.d:PORT" or "[v6]:PORT"; loopback only: this is a load, not
// something to aim at a network.
bool parse_server(const char* text, run_settings& s) {
    const char* colon = std::strrchr(text, ':');
    if (!colon) return false;
    std::string host(text, colon);
    char* end = nullptr;
    const long port = std::strtol(colon + 1, &end, 10);
    if (*end || port <= 0 || port > 65535) return false;
    s.server = {};
    s.ipv6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    bool loopback = false;
    if (s.ipv6) {
        host = host.substr(1, host.size() - 2);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&s.server);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return false;
        s.server_len = sizeof(sockaddr_in6);
        loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&s.server);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) return false;
        s.server_len = sizeof(sockaddr_in);
        loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (loopback) return true;
    std::fprintf(stderr, "edgepairs: refusing %s: the server must be on 127.0.0.0/8 or ::1\n", text);
    return false;
}

// The timed commands of a run, in the order of their options' labels.
struct run_commands {
    std::deque<timed_command> list;
    timed_command& get(const char* label) {
        for (timed_command& c : list)
            if (c.label == label) return c;
        timed_command& c = list.emplace_back();
        c.label = label;
        return c;
    }
};

bool parse_command(const std::string& key, const char* v, run_commands& cmds) {
    for (const char* label : {"restart", "crash", "reload"}) {
        const std::string opt = std::string("--") + label;
        if (key == opt + "-at-ms") cmds.get(label).at_ms = std::atoll(v);
        else if (key == opt + "-cmd") cmds.get(label).command = v;
        else continue;
        return true;
    }
    return false;
}

bool parse_value(const std::string& key, const char* v, run_settings& s, run_commands& cmds, bool& have_server) {
    if (key == "--server") return have_server = parse_server(v, s);
    if (parse_command(key, v, cmds)) return true;
    if (key == "--community") s.community = v;
    else if (key == "--pairs") s.pairs = std::atoi(v);
    else if (key == "--payload") s.payload = std::strtoul(v, nullptr, 10);
    else if (key == "--rate") s.rate = std::atof(v);
    else if (key == "--window") s.window = std::atoi(v);
    else if (key == "--seconds") s.seconds = std::atof(v);
    else if (key == "--threads") s.threads = std::atoi(v);
    else if (key == "--reg-interval-ms") s.reg_interval_ms = std::atoll(v);
    else if (key == "--reg-retry-ms") s.reg_retry_ms = std::atoll(v);
    else if (key == "--idle-edges") s.idle_edges = std::atoll(v);
    else if (key == "--idle-sockets") s.idle_sockets = std::atoi(v);
    else return false;
    return true;
}

// Every command has its time and its text, within the run.
bool commands_fit(const run_commands& cmds, const run_settings& s) {
    for (const timed_command& c : cmds.list)
        if (c.at_ms < 0 || c.command.empty() || static_cast<double>(c.at_ms) >= s.seconds * 1000) return false;
    return true;
}

bool parse(int argc, char** argv, run_settings& s, run_commands& cmds) {
    bool have_server = false;
    bool threads_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--encrypted") s.encrypted = true;
        else if (key == "--broadcast") s.broadcast = true;
        else if (key == "--open-loop") s.open_loop = true;
        else if (i + 1 < argc && parse_value(key, argv[i + 1], s, cmds, have_server)) {
            threads_given = threads_given || key == "--threads";
            ++i;
        } else {
            return false;
        }
    }
    if (!threads_given) s.threads = std::min(s.pairs, 2);
    const std::size_t max_payload = s.ipv6 ? MAX_PAYLOAD_IPV6 : MAX_PAYLOAD;
    return have_server && !s.community.empty() && s.community.size() < COMMUNITY_NAME_SIZE && s.pairs >= 1 &&
           s.pairs <= MAX_PAIRS && s.payload >= PAYLOAD_META && s.payload <= max_payload && s.rate >= 0 &&
           s.rate <= 1e8 && s.window >= 1 && s.window <= 1 << 20 && s.seconds > 0 && s.seconds <= 600 &&
           s.threads >= 1 && s.threads <= s.pairs && s.threads <= 64 && (!s.broadcast || s.pairs <= MAX_BROADCAST_PAIRS) &&
           (!s.open_loop || s.rate > 0) && s.reg_interval_ms >= 100 && s.reg_interval_ms <= 3600000 &&
           s.reg_retry_ms >= 0 && s.reg_retry_ms <= 3600000 && s.idle_edges >= 0 && s.idle_edges <= MAX_IDLE_EDGES &&
           s.idle_sockets >= 1 && s.idle_sockets <= MAX_IDLE_SOCKETS && commands_fit(cmds, s);
}

// Two sockets a pair; the usual soft limit of 1024 descriptors is too few
// for the largest runs.
void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

struct run_outcome {
    traffic_tally t;
    uint64_t lost = 0;
    double flow_gap_p50_ms = 0;
    double flow_gap_max_ms = 0;
    uint64_t server_drops = 0;
    uint64_t edge_drops = 0;
    uint64_t server_rxq_max = 0;
    int64_t start_ns = 0;  // of the streaming phase
};

void merge(traffic_tally& all, const traffic_tally& t) {
    all.sent += t.sent;
    all.received += t.received;
    all.bad += t.bad;
    if (!all.bad_first) all.bad_first = t.bad_first;
    all.duplicates += t.duplicates;
    all.late += t.late;
    all.stale += t.stale;
    all.stalls += t.stalls;
    all.send_errors += t.send_errors;
    all.refused += t.refused;
    all.blocked += t.blocked;
    all.send_seconds = std::max(all.send_seconds, t.send_seconds);
    if (t.gap_ns > all.gap_ns) {
        all.gap_ns = t.gap_ns;
        all.gap_at_ns = t.gap_at_ns;
    }
    all.flow_gaps_ns.insert(all.flow_gaps_ns.end(), t.flow_gaps_ns.begin(), t.flow_gaps_ns.end());
    hist_merge(all.latency, t.latency);
    reg_tally_add(all.reg, t.reg);
}

// Frames that never arrived where they were sent to: per flow, what its
// sender sent less what its receiver got of it.
uint64_t frames_lost(const edge_set& set, const run_shared& shared) {
    uint64_t lost = 0;
    for (int q = 0; q < set.pairs; ++q) {
        const uint64_t sent = shared.totals.per_pair[static_cast<std::size_t>(q)].load();
        if (!set.broadcast) {
            lost += flow_lost(set.edges[static_cast<std::size_t>(receiver_of(q))].flows[0], sent);
            continue;
        }
        for (std::size_t i = 0; i < set.edges.size(); ++i)
            if (static_cast<int>(i) != sender_of(q)) lost += flow_lost(set.edges[i].flows[static_cast<std::size_t>(q)], sent);
    }
    return lost;
}

void sample_drops(drop_watch& w, const std::atomic<bool>& running) {
    while (running.load()) {
        drop_watch_sample(w);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

run_outcome run_threads(edge_set& set, const run_settings& s, registry& reg, run_commands& cmds, drop_watch& w) {
    std::vector<traffic_tally> tallies(static_cast<std::size_t>(s.threads));
    std::vector<std::thread> threads;
    drop_watch_sample(w);
    run_shared shared(reg, s.pairs, steady_ns());
    hook_runner hooks;
    hooks_start(hooks, cmds.list, shared.start_ns);
    std::atomic<bool> sampling{true};
    std::thread sampler(sample_drops, std::ref(w), std::cref(sampling));
    for (int t = 0; t < s.threads; ++t) {
        const int first = s.pairs * t / s.threads;
        const int end = s.pairs * (t + 1) / s.threads;
        threads.emplace_back(run_slice, std::ref(set), std::cref(s), t, first, end, std::ref(shared),
                             std::ref(tallies[static_cast<std::size_t>(t)]));
    }
    for (std::thread& th : threads) th.join();
    hooks_finish(hooks);
    sampling.store(false);
    sampler.join();
    drop_watch_sample(w);
    run_outcome out;
    out.start_ns = shared.start_ns;
    for (const traffic_tally& t : tallies) merge(out.t, t);
    out.lost = frames_lost(set, shared);
    std::vector<int64_t>& gaps = out.t.flow_gaps_ns;
    if (!gaps.empty()) {
        std::sort(gaps.begin(), gaps.end());
        out.flow_gap_p50_ms = static_cast<double>(gaps[gaps.size() / 2]) / 1e6;
        out.flow_gap_max_ms = static_cast<double>(gaps.back()) / 1e6;
    }
    out.server_drops = drops_since_start(w.server);
    out.edge_drops = drops_since_start(w.own);
    out.server_rxq_max = w.server_rx_queue_max;
    return out;
}

void report_commands(const registry& reg, const run_commands& cmds, int64_t start_ns) {
    for (std::size_t h = 0; h < cmds.list.size(); ++h) {
        const timed_command& c = cmds.list[h];
        const int64_t began = c.started_ns.load();
        const rereg_summary r = registry_rereg(reg, h);
        std::printf(" %s_at_ms=%.1f %s_ms=%.1f %s_status=%d %s_rereg_edges=%lld %s_rereg_p50_ms=%.0f %s_rereg_all_ms=%.0f",
                    c.label.c_str(), began ? static_cast<double>(began - start_ns) / 1e6 : -1.0, c.label.c_str(),
                    began ? static_cast<double>(c.ended_ns.load() - began) / 1e6 : -1.0, c.label.c_str(), c.status,
                    c.label.c_str(), static_cast<long long>(r.edges), c.label.c_str(), r.p50_ms, c.label.c_str(),
                    r.all_ms);
    }
}

void report(const run_settings& s, const registry& reg, const registration_result& rr, const run_outcome& o,
            const run_commands& cmds) {
    const traffic_tally& t = o.t;
    // Every frame reaches one receiver, a broadcast every edge but its sender.
    const uint64_t copies = s.broadcast ? static_cast<uint64_t>(2 * s.pairs - 1) : 1;
    const double expected = static_cast<double>(t.sent * copies);
    const double lost = expected - static_cast<double>(t.received);
    std::printf("sent=%llu received=%llu loss_pct=%.3f pps=%.0f p50_us=%.0f p99_us=%.0f bad=%llu reg_ms=%.1f "
                "bad_first=%s gaps=%llu stalls=%llu send_errors=%llu reg_acked=%lld/%lld mode=%s encrypted=%d "
                "pairs=%d payload=%zu rate=%.0f window=%d threads=%d seconds=%.2f family=%s",
                static_cast<unsigned long long>(t.sent), static_cast<unsigned long long>(t.received),
                expected > 0 && lost > 0 ? 100.0 * lost / expected : 0.0,
                t.send_seconds > 0 ? static_cast<double>(t.received) / t.send_seconds : 0.0,
                hist_quantile_us(t.latency, 0.50), hist_quantile_us(t.latency, 0.99),
                static_cast<unsigned long long>(t.bad), rr.ms, t.bad_first ? t.bad_first : "none",
                static_cast<unsigned long long>(o.lost), static_cast<unsigned long long>(t.stalls),
                static_cast<unsigned long long>(t.send_errors), static_cast<long long>(rr.acked),
                static_cast<long long>(reg.total), s.broadcast ? "broadcast" : "unicast", s.encrypted ? 1 : 0, s.pairs,
                s.payload, s.rate, s.open_loop ? 0 : s.window, s.threads, t.send_seconds, s.ipv6 ? "ipv6" : "ipv4");
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf(" open_loop=%d idle_edges=%lld reg_interval_ms=%lld lost=%llu duplicates=%llu late=%llu stale=%llu "
                "refused=%llu blocked=%llu gap_ms=%.1f gap_at_ms=%.1f flow_gap_p50_ms=%.1f flow_gap_max_ms=%.1f "
                "server_drops=%llu edge_drops=%llu server_rxq_max_kb=%llu reg_sent=%llu reg_acks=%llu naks=%llu "
                "re_register=%llu mac_changes=%llu address_changes=%llu unmatched=%llu",
                s.open_loop ? 1 : 0, static_cast<long long>(s.idle_edges), static_cast<long long>(s.reg_interval_ms),
                u(o.lost), u(t.duplicates), u(t.late), u(t.stale), u(t.refused), u(t.blocked),
                static_cast<double>(t.gap_ns) / 1e6, static_cast<double>(t.gap_at_ns) / 1e6, o.flow_gap_p50_ms,
                o.flow_gap_max_ms, u(o.server_drops), u(o.edge_drops), u(o.server_rxq_max / 1024), u(t.reg.sent),
                u(t.reg.acks), u(t.reg.naks), u(t.reg.re_register), u(t.reg.mac_changes), u(t.reg.address_changes),
                u(t.reg.unmatched));
    report_commands(reg, cmds, o.start_ns);
    std::printf("\n");
    std::fflush(stdout);
}

void watch_own_ports(drop_watch& w, const edge_set& set, const registry& reg, const run_settings& s) {
    // sin_port and sin6_port lie at the same offset.
    w.server_port = ntohs(reinterpret_cast<const sockaddr_in*>(&s.server)->sin_port);
    for (const sim_edge& e : set.edges) w.own_ports[e.port] = true;
    for (uint16_t p : reg.idle_ports) w.own_ports[p] = true;
}

}  // namespace

int main(int argc, char** argv) {
    run_settings s;
    run_commands cmds;
    if (!parse(argc, argv, s, cmds)) {
        usage();
        return 2;
    }
    traceLevel = -1;  // the codec's debug lines are for the supernode
    raise_descriptor_limit();
    edge_set set;
    registry reg;
    if (!open_edges(set, s) || !registry_open(reg, set, s, cmds.list)) {
        registry_close(reg);
        close_edges(set);
        return 1;
    }
    reg_tally first;
    const registration_result rr = registry_register_all(reg, first);
    if (rr.acked != reg.total) {
        std::fprintf(stderr, "edgepairs: %lld of %lld edges registered (%lld refused)\n",
                     static_cast<long long>(rr.acked), static_cast<long long>(reg.total),
                     static_cast<long long>(rr.naks));
        report(s, reg, rr, run_outcome{}, cmds);
        registry_close(reg);
        close_edges(set);
        return 1;
    }
    drop_watch w;
    watch_own_ports(w, set, reg, s);
    const run_outcome o = run_threads(set, s, reg, cmds, w);
    report(s, reg, rr, o, cmds);
    registry_close(reg);
    close_edges(set);
    return 0;
}
