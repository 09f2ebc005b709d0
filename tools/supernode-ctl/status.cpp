// status and metrics: one snapshot each, several queries.
#include <algorithm>
#include <iostream>

#include "columns.h"
#include "commands.h"
#include "human.h"

namespace {

std::string count(const supernode_snapshot& s, const char* counter, const char* label = nullptr,
                  const char* value = nullptr) {
    return std::to_string(traffic_count(s, counter, label, value).value_or(0));
}

// The datagrams sent to federated supernodes: all of them, then by cause.
std::string federation_forwards(const supernode_snapshot& s) {
    static const char* const causes[] = {"registration", "query", "unknown_destination", "broadcast", "remote_edge"};
    int64_t total = 0;
    std::string by_cause;
    for (const char* cause : causes) {
        const int64_t n = traffic_count(s, "federation_forwards", "cause", cause).value_or(0);
        total += n;
        std::string name = cause;
        std::replace(name.begin(), name.end(), '_', ' ');
        by_cause += (by_cause.empty() ? "" : ", ") + name + " " + std::to_string(n);
    }
    return std::to_string(total) + " datagrams (" + by_cause + ")";
}

int64_t drops_total(const supernode_snapshot& s) {
    int64_t total = 0;
    // A row without a count adds nothing rather than spoiling the sum.
    for (const nlohmann::json& row : s.drops) total += int_member(row, "count").value_or(0);
    return total;
}

const nlohmann::json& timestamps_row(const supernode_snapshot& s) {
    // Static, because a reference to it is returned: the empty object must outlive the call.
    // Lookups in it find nothing, so the callers' defaults apply.
    static const nlohmann::json none = nlohmann::json::object();
    return s.timestamps.empty() ? none : s.timestamps.front();
}

nlohmann::json status_object(const supernode_snapshot& s) {
    const snapshot_summary sum = summarize(s);
    const int64_t start = int_member(s.info, "start_time").value_or(0);
    const nlohmann::json& ts = timestamps_row(s);
    return {
        {"version", string_member(s.info, "version").value_or("")},
        {"start_time", start},
        {"uptime_seconds", std::max<int64_t>(0, s.taken_at - start)},
        {"communities", sum.communities},
        {"edges", sum.edges},
        {"federation_supernodes", sum.federation_supernodes},
        {"last_reg_super", int_member(ts, "last_reg_super").value_or(0)},
        {"last_fwd", int_member(ts, "last_fwd").value_or(0)},
        {"packetstats", s.packetstats},
        {"traffic", s.traffic},
        {"drops_total", drops_total(s)},
    };
}

std::string status_screen(const supernode_snapshot& s) {
    const nlohmann::json o = status_object(s);
    const int64_t now = s.taken_at;
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"version", printable(o["version"].get<std::string>())},
        {"started", local_time_text(o["start_time"].get<int64_t>()) + " (up " +
                        duration_text(o["uptime_seconds"].get<int64_t>()) + ")"},
        {"communities", std::to_string(o["communities"].get<std::size_t>())},
        {"edges", std::to_string(o["edges"].get<std::size_t>())},
        {"federated supernodes", std::to_string(o["federation_supernodes"].get<std::size_t>())},
        {"last registration", age_text(o["last_reg_super"].get<int64_t>(), now)},
        {"last forward", age_text(o["last_fwd"].get<int64_t>(), now)},
        {"frames relayed", count(s, "relayed_frames", "delivery", "unicast") + " unicast, " +
                               count(s, "relayed_frames", "delivery", "broadcast") + " broadcast copies"},
        {"peer registrations", count(s, "relayed_peer_registrations") + " relayed"},
        {"to supernodes", federation_forwards(s)},
        {"registrations", count(s, "registrations_received") + " received, " + count(s, "registration_naks") +
                              " refused (NAK)"},
        {"send errors", count(s, "send_errors")},
        {"dropped", std::to_string(o["drops_total"].get<int64_t>()) + " datagrams (see: drops)"},
    };
    std::size_t width = 0;
    for (const auto& [key, value] : lines) width = std::max(width, key.size());
    std::string out;
    for (const auto& [key, value] : lines) out += key + ":" + std::string(width + 2 - key.size(), ' ') + value + "\n";
    return out;
}

}  // namespace

int run_status(const ctl_options& options) {
    const supernode_snapshot s = take_snapshot(options.target);
    // Without an answer nothing goes to stdout, unlike run_metrics; the failure's report supplies
    // the exit status.
    if (!s.up) return report_failure("status", s.outcome, s.error);
    std::cout << (options.json ? json_line(status_object(s)) : status_screen(s)) << std::flush;
    return CTL_OK;
}

// The text is printed whether or not the supernode answered (then it is
// qev_supernode_up 0), so that a collector of text files always has it;
// the exit status still tells what happened.
int run_metrics(const ctl_options& options) {
    const supernode_snapshot s = take_snapshot(options.target);
    std::cout << metrics_text(s) << std::flush;
    return s.up ? CTL_OK : report_failure("metrics", s.outcome, s.error);
}
