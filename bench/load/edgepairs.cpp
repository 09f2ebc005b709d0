// edgepairs: N sender/receiver pairs of edges in one community, each edge
// with its own loopback socket and MAC. All of them register, then every
// sender streams PACKETs to its receiver (or to the broadcast MAC, which
// every other edge of the community receives) through the supernode, and
// the receivers check each arrival. For capacity planning: how many frames
// a supernode relays, with what loss and one-way latency.
//
//   edgepairs --server 127.x.y.z:PORT|[::1]:PORT [--community NAME] [--pairs N] [--payload BYTES]
//             [--rate FPS] [--window N] [--seconds S] [--encrypted] [--broadcast] [--threads T]
//
// Prints one line of key=value (see usage()). Exit status 0 when the run
// took place, 1 when the edges could not be set up or registered, 2 on bad
// usage. It sends only to a server on 127.0.0.0/8 or ::1 and stops by
// itself. With an IPv6 server the edges are on ::1 and every relayed frame
// must name its sender's IPv6 socket.
#include <arpa/inet.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "edgepairs/edges.h"
#include "edgepairs/frames.h"
#include "edgepairs/traffic.h"
#include "qev/log.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: edgepairs --server 127.x.y.z:PORT|[::1]:PORT [--community NAME] [--pairs N<=%d]\n"
                 "                 [--payload %zu..%zu (..%zu over IPv6)]\n"
                 "                 [--rate FPS (0: as the window allows)] [--window N] [--seconds S<=600]\n"
                 "                 [--encrypted] [--broadcast] [--threads T]\n"
                 "prints: sent received loss_pct pps p50_us p99_us bad reg_ms, then bad_first gaps\n"
                 "        stalls send_errors reg_acked and the run's settings\n",
                 MAX_PAIRS, PAYLOAD_META, MAX_PAYLOAD, MAX_PAYLOAD_IPV6);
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

bool parse_value(const std::string& key, const char* v, run_settings& s, bool& have_server) {
    if (key == "--server") return have_server = parse_server(v, s);
    if (key == "--community") s.community = v;
    else if (key == "--pairs") s.pairs = std::atoi(v);
    else if (key == "--payload") s.payload = std::strtoul(v, nullptr, 10);
    else if (key == "--rate") s.rate = std::atof(v);
    else if (key == "--window") s.window = std::atoi(v);
    else if (key == "--seconds") s.seconds = std::atof(v);
    else if (key == "--threads") s.threads = std::atoi(v);
    else return false;
    return true;
}

bool parse(int argc, char** argv, run_settings& s) {
    bool have_server = false;
    bool threads_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--encrypted") s.encrypted = true;
        else if (key == "--broadcast") s.broadcast = true;
        else if (i + 1 < argc && parse_value(key, argv[i + 1], s, have_server)) {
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
           s.threads >= 1 && s.threads <= s.pairs && s.threads <= 64;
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

traffic_tally run_threads(edge_set& set, const run_settings& s) {
    std::vector<traffic_tally> tallies(static_cast<std::size_t>(s.threads));
    std::vector<std::thread> threads;
    sent_totals totals(s.pairs);
    for (int t = 0; t < s.threads; ++t) {
        const int first = s.pairs * t / s.threads;
        const int end = s.pairs * (t + 1) / s.threads;
        threads.emplace_back(run_slice, std::ref(set), std::cref(s), first, end, std::ref(totals), std::ref(tallies[static_cast<std::size_t>(t)]));
    }
    for (std::thread& th : threads) th.join();
    traffic_tally all;
    for (const traffic_tally& t : tallies) {
        all.sent += t.sent;
        all.received += t.received;
        all.bad += t.bad;
        if (!all.bad_first) all.bad_first = t.bad_first;
        all.gaps += t.gaps;
        all.stalls += t.stalls;
        all.send_errors += t.send_errors;
        all.send_seconds = std::max(all.send_seconds, t.send_seconds);
        hist_merge(all.latency, t.latency);
    }
    return all;
}

void report(const run_settings& s, const registration_result& reg, const traffic_tally& t) {
    // Every frame reaches one receiver, a broadcast every edge but its sender.
    const uint64_t copies = s.broadcast ? static_cast<uint64_t>(2 * s.pairs - 1) : 1;
    const double expected = static_cast<double>(t.sent * copies);
    const double lost = expected - static_cast<double>(t.received);
    std::printf("sent=%llu received=%llu loss_pct=%.3f pps=%.0f p50_us=%.0f p99_us=%.0f bad=%llu reg_ms=%.1f "
                "bad_first=%s gaps=%llu stalls=%llu send_errors=%llu reg_acked=%d/%d mode=%s encrypted=%d "
                "pairs=%d payload=%zu rate=%.0f window=%d threads=%d seconds=%.2f family=%s\n",
                static_cast<unsigned long long>(t.sent), static_cast<unsigned long long>(t.received),
                expected > 0 && lost > 0 ? 100.0 * lost / expected : 0.0,
                t.send_seconds > 0 ? static_cast<double>(t.received) / t.send_seconds : 0.0,
                hist_quantile_us(t.latency, 0.50), hist_quantile_us(t.latency, 0.99),
                static_cast<unsigned long long>(t.bad), reg.ms, t.bad_first ? t.bad_first : "none",
                static_cast<unsigned long long>(t.gaps), static_cast<unsigned long long>(t.stalls),
                static_cast<unsigned long long>(t.send_errors), reg.acked, 2 * s.pairs,
                s.broadcast ? "broadcast" : "unicast", s.encrypted ? 1 : 0, s.pairs, s.payload, s.rate, s.window,
                s.threads, t.send_seconds, s.ipv6 ? "ipv6" : "ipv4");
}

}  // namespace

int main(int argc, char** argv) {
    run_settings s;
    if (!parse(argc, argv, s)) {
        usage();
        return 2;
    }
    traceLevel = -1;  // the codec's debug lines are for the supernode
    raise_descriptor_limit();
    edge_set set;
    if (!open_edges(set, s)) {
        close_edges(set);
        return 1;
    }
    const registration_result reg = register_edges(set);
    if (reg.acked != 2 * s.pairs) {
        std::fprintf(stderr, "edgepairs: %d of %d edges registered (%d refused)\n", reg.acked, 2 * s.pairs, reg.naks);
        report(s, reg, traffic_tally{});
        close_edges(set);
        return 1;
    }
    const traffic_tally t = run_threads(set, s);
    report(s, reg, t);
    close_edges(set);
    return 0;
}
