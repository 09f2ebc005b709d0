// The Prometheus text exposition format (version 0.0.4) of a snapshot.
// Every family has its HELP and TYPE lines even when it has no sample, so
// that a scrape always describes the same families.
#include <algorithm>
#include <string>

#include "snapshot.h"

namespace {

// A label value as the format wants it: backslash, double quote and line
// feed escaped, every other byte as it came (the supernode's JSON is UTF-8).
std::string label_value(const std::string& v) {
    std::string out;
    out.reserve(v.size() + 2);
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

class exposition {
public:
    void family(const char* name, const char* type, const char* help) {
        name_ = name;
        text_ += "# HELP " + name_ + " " + help + "\n# TYPE " + name_ + " " + type + "\n";
    }
    // A sample of the current family; `labels` as name="escaped value",...
    void sample(int64_t value, const std::string& labels = "") {
        text_ += name_;
        if (!labels.empty()) text_ += "{" + labels + "}";
        text_ += " " + std::to_string(value) + "\n";
    }
    // A sample of microseconds, written in seconds (the base unit).
    void sample_micros(int64_t us) {
        const int64_t whole = us / 1'000'000;
        std::string frac = std::to_string(us % 1'000'000 + 1'000'000).substr(1);
        text_ += name_ + " " + std::to_string(whole) + "." + frac + "\n";
    }
    std::string take() { return std::move(text_); }

private:
    std::string name_;
    std::string text_;
};

// Only the value is escaped; the name must already be a valid label name. Callers with several
// labels join the results with a comma themselves.
std::string label(const char* name, const std::string& value) {
    return std::string(name) + "=\"" + label_value(value) + "\"";
}

// Seconds from `then` to the snapshot, never negative (the supernode's
// clock and the tool's may disagree a little).
int64_t age(const supernode_snapshot& s, int64_t then) { return std::max<int64_t>(0, s.taken_at - then); }

void identity(exposition& out, const supernode_snapshot& s) {
    out.family("qev_supernode_build_info", "gauge", "Always 1; the supernode's version text in the label version.");
    out.sample(1, label("version", string_member(s.info, "version").value_or("")));
    const std::optional<int64_t> start = int_member(s.info, "start_time");
    out.family("qev_supernode_start_time_seconds", "gauge", "When the supernode started, seconds since the epoch.");
    if (start) out.sample(*start);
    out.family("qev_supernode_uptime_seconds", "gauge",
               "Seconds since the supernode started, by the clock of the tool that asked.");
    // With a start of 1000 and a snapshot taken at 1060 this gives 60; with a start of 1062 it
    // gives 0.
    if (start) out.sample(age(s, *start));
}

void population(exposition& out, const supernode_snapshot& s) {
    const snapshot_summary sum = summarize(s);
    out.family("qev_supernode_communities", "gauge", "Communities the supernode knows, the federation not counted.");
    out.sample(static_cast<int64_t>(sum.communities));
    out.family("qev_supernode_edges", "gauge",
               "Edges registered, by community; 0 for a community without edges. Federated supernodes not counted.");
    for (const auto& [name, count] : sum.edges_by_community)
        out.sample(static_cast<int64_t>(count), label("community", name));
    out.family("qev_supernode_federation_supernodes", "gauge", "Supernodes of the federation this one knows.");
    out.sample(static_cast<int64_t>(sum.federation_supernodes));
}

// The traffic families: one meaning each, so that a sum over a label
// means something (all frames sent to edges, all datagrams sent to
// supernodes). Each row of the traffic command that names the counter is
// one sample.
struct traffic_family {
    const char* counter;  // the rows' counter member
    const char* name;
    const char* label;    // the label the rows carry, or nullptr
    const char* help;
    bool when_shown = false;  // only when the supernode gives its rows (the kernel's fast path runs)
};
const traffic_family TRAFFIC_FAMILIES[] = {
    {"relayed_frames", "qev_supernode_relayed_frames_total", "delivery",
     "Frames sent in full to edges registered here since start, by delivery: unicast to the destination edge, "
     "broadcast one copy per edge reached."},
    {"relayed_peer_registrations", "qev_supernode_relayed_peer_registrations_total", nullptr,
     "Registrations of one edge with another (REGISTER) sent in full to the destination edge here since start."},
    {"federation_forwards", "qev_supernode_federation_forwards_total", "cause",
     "Datagrams sent in full to federated supernodes since start, one per supernode, by cause: registration (an "
     "edge's), query (about an edge not known here), unknown_destination (a frame or REGISTER for an edge not known "
     "here), broadcast (a broadcast frame), remote_edge (to the supernode the destination edge is behind)."},
    {"registrations_received", "qev_supernode_registrations_received_total", nullptr,
     "Registrations (REGISTER_SUPER) received since start, from edges and supernodes, before any check."},
    {"registration_naks", "qev_supernode_registration_naks_total", nullptr,
     "Registrations refused with a NAK since start."},
    {"send_errors", "qev_supernode_send_errors_total", nullptr,
     "Sends that failed since start: relayed datagrams and management replies."},
    {"forwards_waited", "qev_supernode_forwards_waited_total", nullptr,
     "Registrations passed on to federated supernodes that waited for their supernode's pace before they left, "
     "since start, one per supernode."},
    {"forwards_unpaced", "qev_supernode_forwards_unpaced_total", nullptr,
     "Registrations passed on to federated supernodes at once, over their pace, for want of room to wait, since "
     "start, one per supernode."},
    {"forwards_abandoned", "qev_supernode_forwards_abandoned_total", nullptr,
     "Registrations that waited for a federated supernode no longer in use when their turn came, since start."},
    {"purge_slices", "qev_supernode_purge_slices_total", nullptr,
     "Slices of the purge of idle edges, old associations and idle communities run since start, one a pass of "
     "the loop at most."},
    {"registration_forwards", "qev_supernode_registration_forwards_total", "cause",
     "Edges' registrations passed on to federated supernodes since start, one per supernode, by why it went: every "
     "(to all: --federation-forward all, or an edge used by more supernodes than its set holds), new_edge (to all: "
     "the edge is new here), new_edge_again (to all: the repeat 5 s later), interest (a refresh, to a supernode "
     "that uses the edge), new_interest (at once, to a supernode that just started using it)."},
    {"news_repeats_dropped", "qev_supernode_news_repeats_dropped_total", nullptr,
     "Repeats of a new edge's registration not queued since start: too many waited."},
    {"xdp_relayed_frames", "qev_supernode_xdp_relayed_frames_total", nullptr,
     "Frames relayed by the kernel's fast path (XDP) since it was attached; also counted in relayed_frames.", true},
    {"xdp_passed", "qev_supernode_xdp_passed_total", "reason",
     "Frames the kernel's fast path passed up to the supernode since it was attached, by reason.", true},
    {"xdp_tx_errors", "qev_supernode_xdp_tx_errors_total", nullptr,
     "Frames the drivers of the fast path's interfaces failed to send (their xdp_tx_errors statistics).", true},
    {"xdp_map_mismatches", "qev_supernode_xdp_map_mismatches_total", nullptr,
     "Entries of the fast path's maps that the purge found out of step with the tables (0 when all is well).",
     true},
    {"xdp_map_write_errors", "qev_supernode_xdp_map_write_errors_total", nullptr,
     "Writes to the fast path's maps that the kernel refused.", true},
};

void traffic(exposition& out, const supernode_snapshot& s) {
    // A supernode older than the traffic command gives no rows: no families.
    if (s.traffic.empty()) return;
    out.family("qev_supernode_purge_longest_slice_seconds", "gauge",
               "The longest slice of the purge since start: the most one pass of the loop waited for it.");
    if (const std::optional<int64_t> us = traffic_count(s, "purge_longest_slice_us"); us && *us >= 0)
        out.sample_micros(*us);
    for (const traffic_family& f : TRAFFIC_FAMILIES) {
        if (f.when_shown &&
            std::none_of(s.traffic.begin(), s.traffic.end(),
                         [&](const nlohmann::json& row) { return string_member(row, "counter") == f.counter; }))
            continue;
        out.family(f.name, "counter", f.help);
        for (const nlohmann::json& row : s.traffic) {
            if (string_member(row, "counter") != f.counter) continue;
            const std::optional<int64_t> count = int_member(row, "count");
            if (!count) continue;
            if (!f.label) {
                out.sample(*count);
                continue;
            }
            if (auto value = string_member(row, f.label)) out.sample(*count, label(f.label, *value));
        }
    }
}

// The family of before the traffic families, kept for the dashboards that
// use it; its kinds mix meanings (see the exporter's man page).
void packets(exposition& out, const supernode_snapshot& s) {
    // kind and the member of its packetstats row that holds the count.
    struct counter {
        const char* kind;
        const char* member;
        const char* direction;
    };
    static const counter counters[] = {
        {"forward", "tx_pkt", "tx"},
        {"broadcast", "tx_pkt", "tx"},
        {"reg_super", "rx_pkt", "rx"},
        {"errors", "tx_pkt", "tx"},
    };
    out.family("qev_supernode_packets_total", "counter",
               "Deprecated: its kinds mix meanings, so a sum over kind means nothing; use "
               "qev_supernode_relayed_frames_total, qev_supernode_federation_forwards_total, "
               "qev_supernode_registrations_received_total and qev_supernode_send_errors_total. Packets since "
               "start: forward and broadcast sent (tx), registrations received (reg_super, rx), sends that failed "
               "(errors, tx).");
    for (const counter& c : counters) {
        const nlohmann::json* row = row_where(s.packetstats, "type", c.kind);
        if (!row) continue;
        if (auto v = int_member(*row, c.member))
            out.sample(*v, label("kind", c.kind) + "," + label("direction", c.direction));
    }
}

void drops(exposition& out, const supernode_snapshot& s) {
    out.family("qev_supernode_drops_total", "counter", "Datagrams dropped since start, by reason.");
    // The reasons come from the rows themselves, so a new one shows up without a change here. A
    // row lacking its reason or count is skipped.
    for (const nlohmann::json& row : s.drops) {
        const std::optional<std::string> reason = string_member(row, "reason");
        const std::optional<int64_t> count = int_member(row, "count");
        if (reason && count) out.sample(*count, label("reason", *reason));
    }
}

void recency(exposition& out, const supernode_snapshot& s) {
    // Stands in when there is no timestamps row, so that both lookups below find nothing. It is a
    // named local because ts may refer to it until the function ends.
    const nlohmann::json none = nlohmann::json::object();
    const nlohmann::json& ts = s.timestamps.empty() ? none : s.timestamps.front();
    const std::optional<int64_t> reg = int_member(ts, "last_reg_super");
    const std::optional<int64_t> fwd = int_member(ts, "last_fwd");
    out.family("qev_supernode_last_registration_age_seconds", "gauge",
               "Seconds since the last registration was received; no sample before the first one.");
    // Zero stands for "not yet"; without this test the age would come out as the whole of
    // taken_at.
    if (reg && *reg != 0) out.sample(age(s, *reg));
    out.family("qev_supernode_last_forward_age_seconds", "gauge",
               "Seconds since the last packet was forwarded; no sample before the first one.");
    if (fwd && *fwd != 0) out.sample(age(s, *fwd));
}

}  // namespace

std::string metrics_text(const supernode_snapshot& s) {
    exposition out;
    out.family("qev_supernode_up", "gauge",
               "1 when the supernode answered every management query of a recent snapshot, else 0.");
    out.sample(s.up ? 1 : 0);
    if (!s.up) return out.take();
    identity(out, s);
    population(out, s);
    traffic(out, s);
    packets(out, s);
    drops(out, s);
    recency(out, s);
    return out.take();
}
