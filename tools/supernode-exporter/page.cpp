#include "page.h"

#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "html.h"
#include "listen_address.h"
#include "poll_state.h"

namespace {

// A table cell: its text, escaped when it is written, and whether it is a
// count (right-aligned, its digits grouped).
struct cell {
    std::string text;
    bool count = false;
    cell(std::string t) : text(std::move(t)) {}
    cell(const char* t) : text(t) {}
};
using cells = std::vector<cell>;

cell count_cell(std::optional<int64_t> v) {
    cell c(v ? grouped(*v) : std::string());
    c.count = true;
    return c;
}
cell count_cell(std::size_t v) { return count_cell(std::optional<int64_t>(static_cast<int64_t>(v))); }

const char* const STYLE =
    "body{font-family:sans-serif;margin:1.5em;color:#222;max-width:120em}"
    "h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.6em}h3{font-size:1em}"
    "table{border-collapse:collapse;margin:.4em 0}"
    "th,td{border:1px solid #ccc;padding:.2em .6em;text-align:left}"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}"
    "th{background:#f0f0f0}.none{color:#777}"
    ".down{background:#fde8e8;border:2px solid #c0392b;padding:.6em;font-size:1.1em}"
    "code{font-family:monospace}"
    ".stale{background:#fff6db;border:1px solid #d4a017;padding:.5em}"
    "details.zero{margin:.4em 0;color:#555}"
    // The plot takes what the status table leaves of the row, and the SVG
    // scales to it; the row wraps the plot below the table on a narrow window.
    ".row{display:flex;flex-wrap:wrap;gap:0 2.5em;align-items:flex-start}"
    ".row>.plot{flex:1 1 30em;min-width:0}"
    "svg.rates{display:block;width:100%;height:auto}";

// A table whose cells are all escaped here; counts are right-aligned.
void table(std::ostringstream& o, const char* css_class, const cells& head, const std::vector<cells>& rows) {
    o << "<table class=\"" << css_class << "\">\n";
    if (!head.empty()) {
        o << "<tr>";
        for (const auto& h : head) o << "<th>" << html_escape(h.text) << "</th>";
        o << "</tr>\n";
    }
    for (const auto& row : rows) {
        o << "<tr>";
        for (const auto& c : row) o << (c.count ? "<td class=\"n\">" : "<td>") << html_escape(c.text) << "</td>";
        o << "</tr>\n";
    }
    o << "</table>\n";
}

void none(std::ostringstream& o, const char* text) { o << "<p class=\"none\">" << html_escape(text) << "</p>\n"; }

cell traffic_cell(const supernode_snapshot& s, const char* counter, const char* label = nullptr,
                  const char* value = nullptr) {
    return count_cell(traffic_count(s, counter, label, value));
}

bool is_federation_edge(const nlohmann::json& e) { return member_text(e, "community") == FEDERATION_LISTED_AS; }

// The communities in the supernode's order, with the edges of each; the
// federation's row is left out (its supernodes have a section of their own).
std::vector<std::pair<std::string, std::vector<const nlohmann::json*>>> communities_with_edges(
    const supernode_snapshot& s) {
    std::vector<std::pair<std::string, std::vector<const nlohmann::json*>>> out;
    // Maps a name to its place in out, so that lookups are quick while out keeps the order in
    // which names first appear.
    std::map<std::string, std::size_t> index;
    // Finds the group of a name or appends an empty one. The reference points into out, and the
    // next new name may move its elements, so use it at once and don't keep it.
    auto slot = [&](const std::string& name) -> std::vector<const nlohmann::json*>& {
        auto [it, added] = index.emplace(name, out.size());
        if (added) out.emplace_back(name, std::vector<const nlohmann::json*>{});
        return out[it->second].second;
    };
    // Listed communities come first, so that those without edges get a group too. An edge whose
    // community is not in the list still shows: the second loop adds a group for it at the end.
    for (const auto& c : s.communities)
        if (int_member(c, "is_federation").value_or(0) == 0 && member_text(c, "community") != FEDERATION_LISTED_AS)
            slot(member_text(c, "community"));
    for (const auto& e : s.edges)
        if (!is_federation_edge(e)) slot(member_text(e, "community")).push_back(&e);
    return out;
}

// The counts as supernode-ctl status and the metrics give them.
void status_section(std::ostringstream& o, const supernode_snapshot& s) {
    const snapshot_summary sum = summarize(s);
    const nlohmann::json times = s.timestamps.empty() ? nlohmann::json::object() : s.timestamps.front();
    const char* const F = "federation_forwards";
    const std::vector<cells> rows = {
        {"Version", member_text(s.info, "version")},
        {"Uptime", duration_text(s.taken_at - int_member(s.info, "start_time").value_or(s.taken_at))},
        {"Communities", count_cell(sum.communities)},
        {"Edges", count_cell(sum.edges)},
        {"Federated supernodes", count_cell(sum.federation_supernodes)},
        {"Frames to edges, unicast", traffic_cell(s, "relayed_frames", "delivery", "unicast")},
        {"Frames to edges, broadcast copies", traffic_cell(s, "relayed_frames", "delivery", "broadcast")},
        {"Peer registrations relayed", traffic_cell(s, "relayed_peer_registrations")},
        {"To supernodes: registrations", traffic_cell(s, F, "cause", "registration")},
        {"To supernodes: queries", traffic_cell(s, F, "cause", "query")},
        {"To supernodes: unknown destinations", traffic_cell(s, F, "cause", "unknown_destination")},
        {"To supernodes: broadcast frames", traffic_cell(s, F, "cause", "broadcast")},
        {"To supernodes: for edges behind them", traffic_cell(s, F, "cause", "remote_edge")},
        {"Registrations received", traffic_cell(s, "registrations_received")},
        {"Registrations refused", traffic_cell(s, "registration_naks")},
        {"Send errors", traffic_cell(s, "send_errors")},
        {"Last frame relayed", age_text(int_member(times, "last_fwd").value_or(0), s.taken_at)},
        {"Last registration", age_text(int_member(times, "last_reg_super").value_or(0), s.taken_at)},
    };
    o << "<h2 id=\"status\">Status</h2>\n";
    table(o, "status", {}, rows);
}

// The order of the cells must match EDGE_HEAD, since table() pairs them by position alone.
cells edge_cells(const nlohmann::json& e, int64_t now) {
    return {member_text(e, "macaddr"),  member_text(e, "ip4addr"),
            member_text(e, "sockaddr"), member_text(e, "proto"),
            member_text(e, "desc"),     age_text(int_member(e, "last_seen").value_or(0), now)};
}

const cells EDGE_HEAD = {"MAC", "Tunnel address", "Socket", "Protocol", "Description", "Last seen"};

void communities_section(std::ostringstream& o, const supernode_snapshot& s,
                         const std::vector<std::pair<std::string, std::vector<const nlohmann::json*>>>& groups) {
    o << "<h2 id=\"communities\">Communities</h2>\n";
    if (groups.empty()) return none(o, "No communities.");
    std::vector<cells> rows;
    for (const auto& [name, edges] : groups) rows.push_back({name, count_cell(edges.size())});
    table(o, "communities", {"Community", "Edges"}, rows);
    o << "<h2 id=\"edges\">Edges</h2>\n";
    for (const auto& [name, edges] : groups) {
        o << "<h3 class=\"community\">" << html_escape(name) << "</h3>\n";
        if (edges.empty()) {
            none(o, "No edges.");
            continue;
        }
        std::vector<cells> edge_rows;
        for (const nlohmann::json* e : edges) edge_rows.push_back(edge_cells(*e, s.taken_at));
        table(o, "edges", EDGE_HEAD, edge_rows);
    }
}

// Takes exactly the edges that communities_with_edges leaves out, by the same test, so an edge
// appears in one of the two sections and never in both.
void federation_section(std::ostringstream& o, const supernode_snapshot& s) {
    o << "<h2 id=\"federation\">Federated supernodes</h2>\n";
    std::vector<cells> rows;
    for (const auto& e : s.edges)
        if (is_federation_edge(e))
            rows.push_back({member_text(e, "macaddr"), member_text(e, "sockaddr"), member_text(e, "desc"),
                            age_text(int_member(e, "last_seen").value_or(0), s.taken_at)});
    if (rows.empty()) return none(o, "No federated supernodes.");
    table(o, "federation", {"MAC", "Socket", "Description", "Last seen"}, rows);
}

// The reasons that counted something, in the supernode's order; those at 0
// (most of them, most of the time) folded into one line that opens to
// their names.
void drops_section(std::ostringstream& o, const supernode_snapshot& s) {
    o << "<h2 id=\"drops\">Dropped datagrams</h2>\n";
    if (s.drops.empty()) return none(o, "No drop counters.");
    std::vector<cells> rows;
    std::string zero_names;
    std::size_t zeros = 0;
    for (const auto& d : s.drops) {
        const std::optional<int64_t> count = int_member(d, "count");
        if (count == 0) {
            zero_names += (zeros++ ? ", " : "") + member_text(d, "reason");
            continue;
        }
        rows.push_back({member_text(d, "reason"), count_cell(count)});
    }
    if (rows.empty())
        none(o, "No datagram dropped.");
    else
        table(o, "drops", {"Reason", "Count"}, rows);
    if (zeros == 0) return;
    o << "<details class=\"zero\" id=\"zero-drops\"><summary>" << (rows.empty() ? "All " : "")
      << grouped(static_cast<int64_t>(zeros)) << (rows.empty() ? "" : " other") << (zeros == 1 ? " reason" : " reasons")
      << " at 0</summary>" << html_escape(zero_names) << "</details>\n";
}

std::string utc_text(int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    // Starts empty, so a time that gmtime_r cannot convert gives an empty string.
    char text[40] = "";
    if (gmtime_r(&tt, &tm)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// Why the figures are not from the latest poll, while they are recent
// enough to be shown.
void earlier_snapshot_note(std::ostringstream& o, const supernode_snapshot& s, const page_context& c) {
    o << "<p class=\"stale\" id=\"stale\" role=\"status\">";
    if (c.latest_busy)
        o << "The supernode answered the latest poll with <code>busy</code> (" << html_escape(c.latest_failure)
          << "); it is asked again at the next poll.";
    else
        o << "The latest poll failed (" << html_escape(c.latest_failure) << ").";
    o << " The figures below were taken at " << html_escape(utc_text(s.taken_at)) << " and are shown until they are "
      << c.stale_after_seconds << " s old.</p>\n";
}

}  // namespace

std::string page_address(const std::string& host, const supernode_snapshot& s) {
    const std::optional<int64_t> port = s.up ? int_member(s.info, "main_port") : std::nullopt;
    if (!port || *port < 0 || *port > 65535) return host;
    return listen_address{host, static_cast<uint16_t>(*port)}.text();
}

std::string render_page(const supernode_snapshot& s, const page_context& c) {
    std::ostringstream o;
    const std::string target = html_escape(c.target);
    const std::string address = html_escape(page_address(c.host, s));
    o << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      << "<meta http-equiv=\"refresh\" content=\"" << c.refresh_seconds << "\">\n"
      << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      << "<title>Supernode " << address << "</title>\n<style>" << STYLE << "</style>\n</head>\n<body>\n"
      << "<h1>Supernode <code>" << address << "</code></h1>\n"
      << "<p class=\"none\">Read through its management port <code>" << target << "</code>.</p>\n";
    const auto groups = communities_with_edges(s);
    if (!s.up) {
        o << "<p class=\"down\" id=\"down\" role=\"alert\"><strong>"
          << (is_busy(s) ? "The supernode has been too busy to answer" : "The supernode does not answer")
          << "</strong> on its management port <code>" << target << "</code>";
        if (!s.error.empty()) o << " (" << html_escape(s.error) << ")";
        o << ". The plot keeps the rates sampled before.</p>\n";
    } else if (!c.latest_failure.empty()) {
        earlier_snapshot_note(o, s, c);
    }
    // The status and the plot side by side where the window is wide enough.
    o << "<div class=\"row\">\n";
    if (s.up) {
        o << "<section>\n";
        status_section(o, s);
        o << "</section>\n";
    }
    o << "<section class=\"plot\">\n<h2 id=\"rates\">Rates, last ten minutes</h2>\n"
      << c.plot_svg << "</section>\n</div>\n";
    if (s.up) {
        communities_section(o, s, groups);
        federation_section(o, s);
        drops_section(o, s);
    }
    o << "<p class=\"none\">Taken at " << html_escape(utc_text(s.taken_at)) << "; this page reloads every "
      << c.refresh_seconds << " s.</p>\n</body>\n</html>\n";
    return o.str();
}
