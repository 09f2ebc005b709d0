#include "sn_control.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "json_row.h"
#include "soak.h"

using namespace std::chrono_literals;

namespace {

// The rows of one JSON request, begin to end; empty unless complete.
// `busy` when management said so.
std::vector<json_row> request_once(sn_under_soak& sn, const std::string& text, bool& busy) {
    udp_client mgmt;
    enlarge_receive_buffer(mgmt.fd(), 32 << 20);  // listings of many thousand rows
    std::vector<json_row> rows;
    if (!mgmt.send_to(sn.mgmt_port, text)) return {};
    while (auto r = mgmt.receive_text(3s)) {
        auto row = parse_json_object(*r);
        if (!row) return {};
        const std::string type = member(*row, "_type");
        if (type == "error") {
            busy = member(*row, "error") == "busy";
            return {};
        }
        if (type == "row") rows.push_back(std::move(*row));
        if (type == "end") return rows;
    }
    return {};
}

// The same, asked again while management answers `busy` (its budget of
// requests per second, used up by a flood just before), for up to 10 s.
std::vector<json_row> request_rows(sn_under_soak& sn, const std::string& text) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        bool busy = false;
        auto rows = request_once(sn, text, busy);
        if (!busy) return rows;
        std::this_thread::sleep_for(500ms);
    }
    return {};
}

// Text without leading digits gives 0, the same as a real zero.
uint64_t number(const json_row& row, const std::string& key) {
    return std::strtoull(member(row, key).c_str(), nullptr, 10);
}

// " PREFIX_LABEL_KEY=N" for every number of a row, LABEL being the row's
// first string member (its type, say), if it has one.
std::string number_fields(const json_row& row, const std::string& prefix) {
    std::string label;
    for (const json_member& m : row)
        if (m.is_string && !m.key.empty() && m.key[0] != '_') {
            label = "_" + m.value;
            break;
        }
    std::string s;
    for (const json_member& m : row)
        if (!m.is_string && !m.key.empty() && m.key[0] != '_') s += " " + prefix + label + "_" + m.key + "=" + m.value;
    return s;
}

// The read commands this tool knows; `help` may name more (record counts,
// say), whose numbers the closing line then carries.
const char* const KNOWN_COMMANDS[] = {"supernodes", "stop",      "verbose",     "reload_communities",
                                      "communities", "edges",    "timestamps",  "packetstats",
                                      "help",        "drops",    "info"};

}  // namespace

bool start_soak_supernode(sn_under_soak& sn, const std::string& list_path, bool ipv6,
                          const std::vector<std::string>& extra, std::string& why) {
    sn.port = free_udp_port();
    sn.mgmt_port = free_udp_port();
    sn.list_path = list_path;
    sn.ipv6 = ipv6;
    // No debug logging: at this rate the log would cost more than the work.
    std::vector<std::string> args = {"-p", std::to_string(sn.port), "-t", std::to_string(sn.mgmt_port),
                                     "-c", list_path, "-F", "soakfed"};
    // A fresh namespace has nothing on the port in either family.
    if (ipv6) {
        args.push_back("--listen6");
        args.push_back("[::1]:" + std::to_string(sn.port));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    if (!sn.proc.start(args) || !sn.proc.wait_for_output("supernode started")) {
        why = "the supernode did not start: " + sn.proc.output();
        return false;
    }
    const std::string v6_line = "listening on UDP [::1]:" + std::to_string(sn.port) + " (main, IPv6)";
    if (ipv6 && sn.proc.output().find(v6_line) == std::string::npos) {
        why = "the supernode did not report \"" + v6_line + "\": " + sn.proc.output();
        return false;
    }
    return true;
}

sn_counts query_counts(sn_under_soak& sn) {
    sn_counts c;
    const auto drops = request_rows(sn, "r 1 drops");
    const auto stats = request_rows(sn, "r 2 packetstats");
    c.answered = !drops.empty() && !stats.empty();
    for (const json_row& r : drops) {
        const uint64_t n = number(r, "count");
        c.drops += n;
        if (n) c.drop_fields += " drop_" + member(r, "reason") + "=" + std::to_string(n);
    }
    for (const json_row& r : stats) {
        const std::string type = member(r, "type");
        if (type == "forward") c.forwarded = number(r, "tx_pkt");
        if (type == "broadcast") c.broadcast = number(r, "tx_pkt");
        if (type == "errors") c.errors = number(r, "tx_pkt");
        if (type == "reg_super") {
            c.reg_super = number(r, "rx_pkt");
            c.reg_super_naks = number(r, "nak");
        }
        if (type == "forward" || type == "broadcast" || type == "errors" || type == "reg_super") continue;
        c.extra_fields += number_fields(r, "sn_packetstats");  // rows added since
    }
    for (const json_row& h : request_rows(sn, "r 5 help")) {
        const std::string cmd = member(h, "cmd");
        bool known = false;
        for (const char* k : KNOWN_COMMANDS) known = known || cmd == k;
        if (known || cmd.empty() || cmd.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos)
            continue;
        const auto rows = request_rows(sn, "r 6 " + cmd);
        if (rows.size() > 64) continue;  // a listing, not counts
        for (const json_row& r : rows) c.extra_fields += number_fields(r, "sn_" + cmd);
    }
    return c;
}

sn_records query_records(sn_under_soak& sn) {
    sn_records r;
    const auto edges = request_rows(sn, "r 3 edges");
    const auto communities = request_rows(sn, "r 4 communities");
    r.answered = !edges.empty() && !communities.empty();  // the honest edges and the federation are always there
    for (const json_row& row : edges) {
        if (member(row, "community") == "-/-")
            ++r.supernodes;
        else
            ++r.edges;
    }
    r.communities = communities.size();
    return r;
}

uint64_t resident_kb(int pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    char line[256];
    uint64_t kb = 0;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long v = 0;
        if (std::sscanf(line, "VmRSS: %llu kB", &v) == 1) {
            kb = v;
            break;
        }
    }
    std::fclose(f);
    return kb;
}

void rss_samples::add(uint64_t kb) {
    // 0 means the reading failed, as when the process is already gone; skipping it leaves end at
    // the last real value.
    if (!kb) return;
    if (series.empty()) start = kb;
    end = kb;
    if (kb > peak) peak = kb;
    // Past the cap every other sample goes, so that the series keeps
    // covering the whole run at half the resolution.
    if (series.size() >= 400) {
        // At 400 samples the even indexes 0 to 398 stay, 200 values, and the new one makes 201.
        // peak is kept apart, so a dropped sample cannot lower it.
        std::vector<uint64_t> halved;
        for (std::size_t i = 0; i < series.size(); i += 2) halved.push_back(series[i]);
        series = std::move(halved);
    }
    series.push_back(kb);
}

sn_stop stop_supernode(sn_under_soak& sn) {
    sn_stop s;
    s.crashed_before = !sn.proc.running();
    sn.proc.signal(SIGINT);
    // Without a status after 30 s the process is killed, and exit_status keeps its default of -2.
    std::optional<int> status = sn.proc.wait_exit(30s);
    if (!status) {
        sn.proc.signal(SIGKILL);
        sn.proc.wait_exit(5s);
    } else {
        s.exit_status = *status;
    }
    const std::string& out = sn.proc.output();
    // The order of this list decides, not the position in the output: with both an
    // AddressSanitizer report and a runtime error, the former is named.
    for (const char* mark : {"ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer"}) {
        if (out.find(mark) != std::string::npos) {
            s.sanitizer = mark;
            break;
        }
    }
    return s;
}
