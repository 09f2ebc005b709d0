// What the operator tools read from a supernode in one go: the management
// commands that describe it, each asked once. supernode-ctl's status and
// metrics and each scrape of the exporter take one snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mgmt_client.h"

struct supernode_snapshot {
    bool up = false;          // every query below was answered
    std::string error;        // why not, when !up
    // How the first unanswered query ended (ok when up): lets a caller tell
    // a supernode that refused from one that did not answer at all.
    mgmt_outcome outcome = mgmt_outcome::ok;
    // The code of the error row when outcome is error_reply ("busy", ...).
    std::string refusal;
    int64_t taken_at = 0;     // seconds since the epoch, the tool's clock
    // When the packetstats and traffic answers were complete, in
    // milliseconds of the steady clock: the moment their counters stand
    // for, for rates between two snapshots (a retried query can come a
    // time-out late).
    int64_t counters_at_ms = 0;
    // The members of each command's rows, framing members left out.
    nlohmann::json info;                      // info: version, start_time, main_port, mgmt_port
    std::vector<nlohmann::json> communities;  // communities
    std::vector<nlohmann::json> edges;        // edges (federated supernodes under community "-/-")
    std::vector<nlohmann::json> packetstats;  // packetstats
    std::vector<nlohmann::json> traffic;      // traffic: one counter per row
    std::vector<nlohmann::json> timestamps;   // timestamps (one row)
    std::vector<nlohmann::json> drops;        // drops
};

// The community under which the management port lists the federation.
constexpr const char* FEDERATION_LISTED_AS = "-/-";

// Asks the commands in turn and stops at the first that is not answered,
// so that a silent supernode costs one time-out, not seven.
supernode_snapshot take_snapshot(const mgmt_target& target);

// What status and the metrics count, from the rows as the supernode sent
// them. A member that is missing or of another type counts as absent.
struct snapshot_summary {
    std::size_t communities = 0;            // is_federation 0
    std::size_t edges = 0;                  // rows of every community but "-/-"
    std::size_t federation_supernodes = 0;  // rows of community "-/-"
    // Edges by community: every listed community (0 when it has none) and
    // every community that edges rows name.
    std::map<std::string, std::size_t> edges_by_community;
};
snapshot_summary summarize(const supernode_snapshot& s);

// An integer member of a row, or nullopt.
std::optional<int64_t> int_member(const nlohmann::json& row, const char* key);
// The count of the traffic row of `counter` (with `label` = `value`
// where the counter has a label), or nullopt.
std::optional<int64_t> traffic_count(const supernode_snapshot& s, const char* counter, const char* label = nullptr,
                                     const char* value = nullptr);
// A string member of a row, or nullopt.
std::optional<std::string> string_member(const nlohmann::json& row, const char* key);
// The first row whose member `key` is the string `value`, or nullptr.
const nlohmann::json* row_where(const std::vector<nlohmann::json>& rows, const char* key, const std::string& value);

// The Prometheus text exposition format (0.0.4) of a snapshot: qev_supernode_up
// 0 and nothing else when it is not up.
std::string metrics_text(const supernode_snapshot& s);
