#include "snapshot.h"

#include <chrono>
#include <ctime>

namespace {

// What a supernode that does not know a command has: rows it cannot give,
// or a failed snapshot.
enum class command_need { required, optional };

// Runs one command; false (with the snapshot marked down) when it was not
// answered with begin, rows and end. An optional command that the
// supernode does not know ("unknowncmd": one older than the command) gives
// no rows and leaves the snapshot up.
bool ask(const mgmt_target& target, const char* command, supernode_snapshot& s, std::vector<nlohmann::json>& rows,
         command_need need = command_need::required) {
    mgmt_result r = mgmt_query(target, command);
    rows.clear();
    if (need == command_need::optional && r.outcome == mgmt_outcome::error_reply && r.error == "unknowncmd")
        return true;
    if (r.outcome != mgmt_outcome::ok) {
        s.up = false;
        s.outcome = r.outcome;
        s.error = r.outcome == mgmt_outcome::error_reply ? std::string(command) + ": " + r.error : r.error;
        if (r.outcome == mgmt_outcome::error_reply) s.refusal = r.error;
        return false;
    }
    for (const nlohmann::json& row : r.rows) rows.push_back(row_members(row));
    return true;
}

// The two commands of counters back to back, so that both stand for about
// the same moment. Without the traffic rows the families made of them are
// left out.
bool ask_counters(const mgmt_target& target, supernode_snapshot& s) {
    if (!ask(target, "packetstats", s, s.packetstats) ||
        !ask(target, "traffic", s, s.traffic, command_need::optional))
        return false;
    s.counters_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    return true;
}

}  // namespace

supernode_snapshot take_snapshot(const mgmt_target& target) {
    supernode_snapshot s;
    s.taken_at = static_cast<int64_t>(std::time(nullptr));
    std::vector<nlohmann::json> info;
    const bool answered = ask(target, "info", s, info) && ask(target, "communities", s, s.communities) &&
                          ask(target, "edges", s, s.edges) && ask_counters(target, s) &&
                          ask(target, "timestamps", s, s.timestamps) && ask(target, "drops", s, s.drops);
    if (!answered) return s;
    s.up = true;
    s.outcome = mgmt_outcome::ok;
    s.info = info.empty() ? nlohmann::json::object() : info.front();
    return s;
}

std::optional<int64_t> int_member(const nlohmann::json& row, const char* key) {
    if (!row.is_object()) return std::nullopt;
    auto it = row.find(key);
    // Nothing is converted: 5.0, true and "5" all give nullopt.
    if (it == row.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

std::optional<std::string> string_member(const nlohmann::json& row, const char* key) {
    if (!row.is_object()) return std::nullopt;
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<int64_t> traffic_count(const supernode_snapshot& s, const char* counter, const char* label,
                                     const char* value) {
    for (const nlohmann::json& row : s.traffic) {
        if (string_member(row, "counter") != counter) continue;
        if (label && string_member(row, label) != value) continue;
        return int_member(row, "count");
    }
    return std::nullopt;
}

// The pointer refers into `rows` and is good only while that vector is unchanged. A row without
// the member does not match, even when `value` is empty.
const nlohmann::json* row_where(const std::vector<nlohmann::json>& rows, const char* key, const std::string& value) {
    for (const nlohmann::json& row : rows)
        if (string_member(row, key) == value) return &row;
    return nullptr;
}

snapshot_summary summarize(const supernode_snapshot& s) {
    snapshot_summary sum;
    for (const nlohmann::json& row : s.communities) {
        // A row without the flag counts as an ordinary community.
        if (int_member(row, "is_federation").value_or(0) != 0) continue;
        ++sum.communities;
        // Enters the community with 0 so that one without edges still shows; a repeated name
        // leaves the entry as it is.
        if (auto name = string_member(row, "community")) sum.edges_by_community.try_emplace(*name, 0);
    }
    for (const nlohmann::json& row : s.edges) {
        const std::optional<std::string> name = string_member(row, "community");
        if (!name) continue;
        if (*name == FEDERATION_LISTED_AS) {
            ++sum.federation_supernodes;
            continue;
        }
        ++sum.edges;
        // Creates the entry if no community row named it. Communities a and b with edge rows a, a
        // and "-/-" give edges 2, federation_supernodes 1 and {a: 2, b: 0}.
        ++sum.edges_by_community[*name];
    }
    return sum;
}
