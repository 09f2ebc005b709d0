// soak: runs the real supernode inside a network namespace of its own,
// keeps honest edges of three kinds of community relaying through it, and
// at the same time throws every kind of bad datagram at it from many
// addresses, attacks it through spoofed addresses (victims on 127.0.0.2
// and 127.0.0.3 count what it sends them) and through a played member of
// its federation, and floods its management port; then checks that it is
// still answering, stops it cleanly and reads its exit and its sanitizer
// output. One line of key=value results.
// Where ::1 can be bound in the namespace, the supernode listens there too
// (--listen6) and both the honest and the hostile traffic go over IPv4 and
// IPv6; otherwise the IPv6 half is skipped with a message.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "honest.h"
#include "hostile.h"
#include "mgmt_flood.h"
#include "private_network.h"
#include "qev/sn_context.h"
#include "sn_control.h"
#include "spoofed.h"
#include "temp_dir.h"

using namespace std::chrono_literals;

namespace {

struct soak_options {
    std::string supernode;
    uint64_t hostile = 100000;
    int seconds = 60;
    double min_delivery = 99.0;
    int pairs = 3;  // with IPv6: one pair each of 4-4, 6-6 and 4-6
    unsigned threads = 2;
    unsigned sockets = 64;
    int tick_ms = 20;
    uint64_t queue_limit = 48 * 1024;
    bool spoofed = true;  // --mix all; classic: without the spoofed kinds and the management flood
    spoof_config spoof;
    unsigned mgmt_per_second = 100;
    int mgmt_timeout_ms = 5000;
    std::vector<std::string> sn_options;
    std::string sn_log;  // where the supernode's output goes at the end, if anywhere
};

void usage() {
    std::fprintf(stderr,
                 "usage: soak [--supernode PATH] [--hostile N] [--seconds S (1..3600)] [--min-delivery PCT]\n"
                 "            [--pairs N (1..8)] [--threads T (1..16)] [--sockets N (1..1024)]\n"
                 "            [--tick-ms MS (1..1000)] [--queue-limit BYTES] [--mix all|classic]\n"
                 "            [--fanout-sockets N (1..256)] [--fanout-macs N (1..65536)] [--joins N (1..1000)]\n"
                 "            [--mgmt-flood PER_S (0..10000)] [--mgmt-timeout-ms MS] [--sn-option ARG]...\n"
                 "            [--sn-log PATH]\n");
}

bool parse_options(int argc, char** argv, soak_options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        char* end = nullptr;
        const double n = std::strtod(v, &end);
        const bool numeric = end && *end == '\0' && n >= 0;
        if (a == "--supernode") o.supernode = v;
        else if (a == "--sn-option") o.sn_options.push_back(v);
        else if (a == "--sn-log") o.sn_log = v;
        else if (a == "--mix" && (std::strcmp(v, "all") == 0 || std::strcmp(v, "classic") == 0))
            o.spoofed = std::strcmp(v, "all") == 0;
        else if (!numeric) return false;
        else if (a == "--hostile") o.hostile = static_cast<uint64_t>(n);
        else if (a == "--seconds" && n >= 1 && n <= 3600) o.seconds = static_cast<int>(n);
        else if (a == "--min-delivery" && n <= 100) o.min_delivery = n;
        else if (a == "--pairs" && n >= 1 && n <= 8) o.pairs = static_cast<int>(n);
        else if (a == "--threads" && n >= 1 && n <= 16) o.threads = static_cast<unsigned>(n);
        else if (a == "--sockets" && n >= 1 && n <= 1024) o.sockets = static_cast<unsigned>(n);
        else if (a == "--tick-ms" && n >= 1 && n <= 1000) o.tick_ms = static_cast<int>(n);
        else if (a == "--queue-limit" && n >= 4096) o.queue_limit = static_cast<uint64_t>(n);
        else if (a == "--fanout-sockets" && n >= 1 && n <= 256) o.spoof.fanout_sockets = static_cast<unsigned>(n);
        else if (a == "--fanout-macs" && n >= 1 && n <= 65536) o.spoof.fanout_macs = static_cast<unsigned>(n);
        else if (a == "--joins" && n >= 1 && n <= 1000) o.spoof.joins = static_cast<unsigned>(n);
        else if (a == "--mgmt-flood" && n <= 10000) o.mgmt_per_second = static_cast<unsigned>(n);
        else if (a == "--mgmt-timeout-ms" && n >= 100 && n <= 60000) o.mgmt_timeout_ms = static_cast<int>(n);
        else return false;
    }
    return true;
}

std::string kind_fields(const hostile_counts& h) {
    std::string s;
    for (std::size_t k = 0; k < HOSTILE_KIND_COUNT; ++k)
        s += std::string(" hostile_") + hostile_kind_name(static_cast<hostile_kind>(k)) + "=" +
             std::to_string(h.by_kind[k].load());
    return s;
}

std::string rss_fields(const rss_samples& r) {
    std::string series;
    const std::size_t stride = r.series.size() > 24 ? r.series.size() / 24 : 1;
    for (std::size_t i = 0; i < r.series.size(); i += stride) series += (series.empty() ? "" : ",") + std::to_string(r.series[i]);
    // Flat at its caps: what it still grew in the second half of the run.
    const uint64_t mid = r.series.empty() ? 0 : r.series[r.series.size() / 2];
    return " rss_start_kb=" + std::to_string(r.start) + " rss_peak_kb=" + std::to_string(r.peak) +
           " rss_end_kb=" + std::to_string(r.end) + " rss_second_half_growth_kb=" +
           std::to_string(static_cast<int64_t>(r.end) - static_cast<int64_t>(mid)) + " rss_series_kb=" + series;
}

// Until every sender has finished, the supernode has died or the time is
// up: samples memory and keeps the supernode's output pipe from filling.
void watch(sn_under_soak& sn, const std::atomic<unsigned>& senders_done, unsigned senders,
           std::chrono::steady_clock::time_point deadline, rss_samples& rss) {
    auto next_sample = std::chrono::steady_clock::now();
    while (senders_done.load() < senders && std::chrono::steady_clock::now() < deadline && sn.proc.running()) {
        if (std::chrono::steady_clock::now() >= next_sample) {
            rss.add(resident_kb(sn.proc.pid()));
            next_sample += 1s;
        }
        sn.proc.output();
        std::this_thread::sleep_for(50ms);
    }
    // What is still queued at the supernode counts once it is read.
    const auto drain_until = std::chrono::steady_clock::now() + 10s;
    const auto queued = [&](bool ipv6) {
        const auto s = read_udp_socket(sn.port, ipv6);
        return s && s->rx_queue > 0;
    };
    while (sn.proc.running() && std::chrono::steady_clock::now() < drain_until) {
        if (!queued(false) && !(sn.ipv6 && queued(true))) break;
        std::this_thread::sleep_for(20ms);
    }
    rss.add(resident_kb(sn.proc.pid()));
}

// After a management flood: until the requests still queued at the
// management port are read (at most `limit`), so that the closing questions
// are not asked behind them.
void wait_for_management(sn_under_soak& sn, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (sn.proc.running() && std::chrono::steady_clock::now() < until) {
        const auto s = read_udp_socket(sn.mgmt_port);
        if (!s || s->rx_queue == 0) break;
        sn.proc.output();
        std::this_thread::sleep_for(50ms);
    }
}

// What runs beside the honest edges and the hostile senders: the spoofed
// world (victims and member) and the management flood.
struct side_load {
    spoof_world* world = nullptr;
    mgmt_flood_counts mgmt;
};

// The victims and the member, bound before the load starts.
bool open_spoofed(const soak_options& o, const sn_under_soak& sn, spoof_world& world, side_load& side,
                  std::string& why) {
    spoof_config sc = o.spoof;
    sc.sn_port = sn.port;
    sc.honest_askers = 2 * o.pairs;
    if (!spoof_world_open(world, sc, why)) return false;
    side.world = &world;
    return true;
}

void keep_output(sn_under_soak& sn, const std::string& path) {
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fwrite(sn.proc.output().data(), 1, sn.proc.output().size(), f);
        std::fclose(f);
    }
}

// Runs the honest edges and the hostile senders together until the senders
// are done or the time is up; returns the seconds it took.
double run_load(const soak_options& o, sn_under_soak& sn, honest_traffic& honest, capture_ring& capture,
                hostile_counts& counts, rss_samples& rss, side_load& side) {
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::seconds(o.seconds);
    std::atomic<bool> stop_honest{false}, stop_hostile{false}, stop_side{false};
    std::atomic<unsigned> senders_done{0};
    const hostile_config cfg{sn.port,     sn.ipv6 ? sn.port : uint16_t{0}, o.hostile,     deadline,  o.threads,
                             o.sockets,   o.queue_limit,                   &capture,      hostile_mix(o.spoofed),
                             side.world};
    std::vector<std::thread> beside;
    if (side.world) beside.emplace_back([&] { spoof_world_run(*side.world, stop_side); });
    if (o.spoofed) {
        const mgmt_flood_config mc{sn.mgmt_port, o.mgmt_per_second, 1s, std::chrono::milliseconds(o.mgmt_timeout_ms)};
        beside.emplace_back([&, mc] { mgmt_flood_run(mc, side.mgmt, stop_side); });
    }
    std::thread honest_thread([&] { honest_run(honest, stop_honest, std::chrono::milliseconds(o.tick_ms), 1s); });
    std::vector<std::thread> senders;
    for (unsigned t = 0; t < o.threads; ++t)
        senders.emplace_back([&, t] {
            hostile_run(cfg, counts, t, stop_hostile);
            senders_done.fetch_add(1);
        });
    watch(sn, senders_done, o.threads, deadline, rss);
    stop_hostile = true;
    for (auto& t : senders) t.join();
    stop_honest = true;
    honest_thread.join();
    stop_side = true;
    for (auto& t : beside) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// What the supernode holds at the end, against the caps it runs with (the
// defaults; a soak run with other caps passes them with --sn-option).
bool records_within_caps(const sn_records& r) {
    const sn_limits caps;
    return r.answered && r.supernodes <= caps.max_supernodes && r.edges <= caps.max_edges &&
           r.communities <= caps.max_communities + soak_communities().size() + 1;
}

double per(uint64_t n, uint64_t d) {
    return d ? static_cast<double>(n) / static_cast<double>(d) : 0.0;
}

// The fields of the attacks through spoofed addresses and the management
// flood: the amplification toward the victims (datagrams and bytes sent to
// them per hostile datagram, bytes per hostile byte), what management
// answered, the records held and the log written.
std::string attack_fields(const hostile_counts& counts, side_load& side, const sn_records& rec, uint64_t log_bytes) {
    char buf[512];
    uint64_t dgrams = 0, bytes = 0;
    if (side.world) {
        dgrams = side.world->fanout_tally.total_datagrams() + side.world->join_tally.total_datagrams();
        bytes = side.world->fanout_tally.total_bytes() + side.world->join_tally.total_bytes();
    }
    const uint64_t sent = counts.sent.load();
    std::snprintf(buf, sizeof buf,
                  " hostile_bytes=%llu victim_datagrams=%llu victim_bytes=%llu amp_datagrams_per_datagram=%.4f"
                  " amp_bytes_per_datagram=%.3f amp_bytes_per_byte=%.4f",
                  static_cast<unsigned long long>(counts.bytes.load()), static_cast<unsigned long long>(dgrams),
                  static_cast<unsigned long long>(bytes), per(dgrams, sent), per(bytes, sent),
                  per(bytes, counts.bytes.load()));
    std::string s = buf;
    if (side.world) s += spoof_fields(*side.world);
    s += mgmt_flood_fields(side.mgmt) + " records_edges=" + std::to_string(rec.edges) +
         " records_supernodes=" + std::to_string(rec.supernodes) + " records_communities=" +
         std::to_string(rec.communities) + " records_ok=" + (records_within_caps(rec) ? "yes" : "no") +
         " sn_log_bytes=" + std::to_string(log_bytes) + " sn_log_bytes_per_hostile=" +
         std::to_string(per(log_bytes, sent));
    return s;
}

// Prints the summary line; true when the run passed: the supernode
// answered at the end, exited 0 after SIGINT without a sanitizer report,
// every community's honest delivery reached the threshold, its records
// stayed within their caps and, with the management flood, every probe of
// management was answered in time.
bool report(const soak_options& o, double elapsed, const hostile_counts& counts, const sn_counts& c,
            uint64_t kernel_drops, const honest_totals& ht, const std::string& community_fields, const sn_stop& st,
            const rss_samples& rss, const std::string& ipv6, const std::string& attacks, bool side_ok) {
    const bool delivery_ok = ht.sent > 0 && ht.worst_pct >= o.min_delivery;
    const bool pass = c.answered && !st.crashed_before && st.exit_status == 0 && st.sanitizer.empty() &&
                      delivery_ok && side_ok;
    const uint64_t handled = c.drops + c.reg_super + c.forwarded + c.broadcast;
    std::printf(
        "result=%s ipv6=%s honest_ipv6=%s seconds=%.1f hostile_sent=%llu hostile_sent_v6=%llu hostile_per_s=%.0f "
        "hostile_send_errors=%llu hostile_sources=%llu hostile_sources_v6=%llu hostile_holds=%llu%s handled=%llu "
        "drops=%llu%s forwarded=%llu broadcast=%llu reg_super=%llu "
        "reg_super_naks=%llu sn_errors=%llu sn_kernel_drops=%llu honest_sent=%llu honest_delivered=%llu "
        "honest_excluded=%llu%s min_delivery_pct=%.2f delivery_ok=%s alive=%s crashed=%s exit_status=%d "
        "sanitizer=%s%s%s%s\n",
        pass ? "pass" : "fail", ipv6.c_str(), ht.ipv6 ? "yes" : "no", elapsed,
        static_cast<unsigned long long>(counts.sent.load()),
        static_cast<unsigned long long>(counts.sent_v6.load()), static_cast<double>(counts.sent.load()) / elapsed,
        static_cast<unsigned long long>(counts.send_errors.load()),
        static_cast<unsigned long long>(counts.sources.load()),
        static_cast<unsigned long long>(counts.sources_v6.load()), static_cast<unsigned long long>(counts.holds.load()),
        kind_fields(counts).c_str(), static_cast<unsigned long long>(handled),
        static_cast<unsigned long long>(c.drops), c.drop_fields.c_str(), static_cast<unsigned long long>(c.forwarded),
        static_cast<unsigned long long>(c.broadcast), static_cast<unsigned long long>(c.reg_super),
        static_cast<unsigned long long>(c.reg_super_naks), static_cast<unsigned long long>(c.errors),
        static_cast<unsigned long long>(kernel_drops), static_cast<unsigned long long>(ht.sent),
        static_cast<unsigned long long>(ht.delivered), static_cast<unsigned long long>(ht.excluded),
        community_fields.c_str(), o.min_delivery, delivery_ok ? "yes" : "no", c.answered ? "yes" : "no",
        st.crashed_before ? "yes" : "no", st.exit_status, st.sanitizer.empty() ? "none" : "found",
        rss_fields(rss).c_str(), c.extra_fields.c_str(), attacks.c_str());
    std::fflush(stdout);
    return pass;
}

}  // namespace

int main(int argc, char** argv) {
    soak_options o;
    if (!parse_options(argc, argv, o)) {
        usage();
        return 2;
    }
    // Nothing the supernode is tricked into sending may leave the machine:
    // no socket is opened and no process started outside a namespace of
    // our own.
    std::string why;
    if (!enter_private_network(why)) {
        std::fprintf(stderr, "soak: refusing to run: %s\n", why.c_str());
        return 3;
    }
    if (!o.supernode.empty()) use_supernode_binary(o.supernode);

    const std::string no_ipv6 = ipv6_loopback_missing();
    if (!no_ipv6.empty())
        std::fprintf(stderr, "soak: %s in the namespace; the IPv6 half is skipped, IPv4 only\n", no_ipv6.c_str());

    temp_dir dir;
    sn_under_soak sn;
    if (!start_soak_supernode(sn, dir.write("community.list", soak_community_list()), no_ipv6.empty(), o.sn_options,
                              why)) {
        std::fprintf(stderr, "soak: %s\n", why.c_str());
        return 1;
    }
    // The kernel's drops at both main sockets.
    const auto kernel_drops_now = [&]() -> std::optional<uint64_t> {
        const auto v4 = read_udp_socket(sn.port);
        const auto v6 = sn.ipv6 ? read_udp_socket(sn.port, true) : std::optional<udp_socket_state>(udp_socket_state{});
        if (!v4 || !v6) return std::nullopt;
        return v4->drops + v6->drops;
    };
    const auto before = kernel_drops_now();
    capture_ring capture;
    honest_traffic honest;
    honest.sn_port = sn.port;
    honest.ipv6 = sn.ipv6;
    honest.capture = &capture;
    if (!honest_register(honest, o.pairs, why)) {
        std::fprintf(stderr, "soak: %s\n%s\n", why.c_str(), sn.proc.output().c_str());
        return 1;
    }

    side_load side;
    spoof_world world;
    if (o.spoofed && !open_spoofed(o, sn, world, side, why)) {
        std::fprintf(stderr, "soak: %s\n", why.c_str());
        return 1;
    }
    rss_samples rss;
    hostile_counts counts;
    const double elapsed = run_load(o, sn, honest, capture, counts, rss, side);

    const auto after = kernel_drops_now();
    const uint64_t kernel_drops = after && before ? *after - *before : 0;
    wait_for_management(sn, 60s);
    const sn_counts c = query_counts(sn);
    const sn_records rec = query_records(sn);
    std::string community_fields;
    const honest_totals ht = honest_report(honest, community_fields);
    const sn_stop st = stop_supernode(sn);
    const std::string attacks = attack_fields(counts, side, rec, sn.proc.output().size());
    const bool side_ok = records_within_caps(rec) && (!o.spoofed || mgmt_answered(side.mgmt));
    if (!o.sn_log.empty()) keep_output(sn, o.sn_log);

    const bool pass = report(o, elapsed, counts, c, kernel_drops, ht, community_fields, st, rss,
                             sn.ipv6 ? "yes" : "skipped", attacks, side_ok);
    if (!st.sanitizer.empty() || st.crashed_before || st.exit_status != 0) {
        const std::string& out = sn.proc.output();
        const std::size_t at = st.sanitizer.empty() ? (out.size() > 8000 ? out.size() - 8000 : 0)
                                                    : out.find(st.sanitizer);
        std::fprintf(stderr, "---- supernode output ----\n%s\n", out.substr(at, 16000).c_str());
    }
    return pass ? 0 : 1;
}
