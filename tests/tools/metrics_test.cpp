// metrics_text on snapshots made by hand: which samples a supernode's rows
// give, how label values are escaped, and that promtool accepts the text.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "snapshot.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace {

using nlohmann::json;

json edge(const std::string& community, const std::string& mac) {
    return {{"community", community}, {"ip4addr", ""},       {"purgeable", 1},     {"macaddr", mac},
            {"sockaddr", "127.0.0.1:4000"}, {"proto", "UDP"}, {"desc", ""}, {"last_seen", 1000}};
}

json community(const std::string& name, int is_federation) {
    return {{"community", name}, {"purgeable", is_federation ? 0 : 1}, {"is_federation", is_federation},
            {"ip4addr", ""}};
}

json traffic_row(const char* counter, int64_t count, const char* label = nullptr, const char* value = nullptr) {
    json row = {{"counter", counter}};
    if (label) row[label] = value;
    row["count"] = count;
    return row;
}

// A supernode with communities "plain" (one edge), "a\"b\\c" (two), "lf\nx"
// (none) and two federated supernodes, asked 100 s after it started.
supernode_snapshot sample_snapshot() {
    supernode_snapshot s;
    s.up = true;
    s.taken_at = 10100;
    s.info = {{"version", "3.0-stable"}, {"start_time", 10000}, {"main_port", 7000}, {"mgmt_port", 7001}};
    s.communities = {community("-/-", 1), community("plain", 0), community("a\"b\\c", 0), community("lf\nx", 0)};
    s.edges = {edge("-/-", "02:00:00:00:00:01"), edge("-/-", "02:00:00:00:00:02"),
               edge("plain", "02:00:00:00:00:03"), edge("a\"b\\c", "02:00:00:00:00:04"),
               edge("a\"b\\c", "02:00:00:00:00:05")};
    s.packetstats = {{{"type", "forward"}, {"tx_pkt", 11}},
                     {{"type", "broadcast"}, {"tx_pkt", 12}},
                     {{"type", "reg_super"}, {"rx_pkt", 13}, {"nak", 4}},
                     {{"type", "errors"}, {"tx_pkt", 15}}};
    // A counter of a newer supernode that no family takes is left out.
    s.traffic = {traffic_row("relayed_frames", 7, "delivery", "unicast"),
                 traffic_row("relayed_frames", 2, "delivery", "broadcast"),
                 traffic_row("relayed_peer_registrations", 3),
                 traffic_row("federation_forwards", 5, "cause", "registration"),
                 traffic_row("federation_forwards", 1, "cause", "query"),
                 traffic_row("federation_forwards", 0, "cause", "unknown_destination"),
                 traffic_row("federation_forwards", 1, "cause", "broadcast"),
                 traffic_row("federation_forwards", 6000000000, "cause", "remote_edge"),
                 traffic_row("registrations_received", 13),
                 traffic_row("registration_naks", 4),
                 traffic_row("send_errors", 15),
                 traffic_row("forwards_waited", 17),
                 traffic_row("forwards_unpaced", 2),
                 traffic_row("forwards_abandoned", 1),
                 traffic_row("purge_slices", 21),
                 traffic_row("purge_longest_slice_us", 1800),
                 traffic_row("registration_forwards", 8, "cause", "new_edge"),
                 traffic_row("registration_forwards", 3, "cause", "interest"),
                 traffic_row("news_repeats_dropped", 0),
                 traffic_row("not_known_yet", 99)};
    s.timestamps = {{{"start_time", 10000}, {"last_fwd", 0}, {"last_reg_super", 10090}}};
    s.drops = {{{"reason", "short_datagram"}, {"count", 3}}, {{"reason", "expired_ttl"}, {"count", 0}}};
    return s;
}

// The sample lines: "name{labels}" -> value text.
std::map<std::string, std::string> samples(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // Splitting at the last space keeps a label value that itself holds spaces whole. A sample
        // that occurs twice leaves just its later value in the map.
        const std::size_t space = line.rfind(' ');
        out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

TEST(Metrics, DownIsUpZeroAndNothingElse) {
    supernode_snapshot s = sample_snapshot();
    s.up = false;  // rows of an earlier answer must not leak out
    const auto got = samples(metrics_text(s));
    // Comparing the whole map also catches a sample that should not be there.
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"qev_supernode_up", "0"}}));
}

TEST(Metrics, SamplesFromTheRows) {
    const auto got = samples(metrics_text(sample_snapshot()));
    const std::map<std::string, std::string> expected = {
        {"qev_supernode_up", "1"},
        {"qev_supernode_build_info{version=\"3.0-stable\"}", "1"},
        {"qev_supernode_start_time_seconds", "10000"},
        {"qev_supernode_uptime_seconds", "100"},
        {"qev_supernode_communities", "3"},
        {"qev_supernode_edges{community=\"plain\"}", "1"},
        {"qev_supernode_edges{community=\"a\\\"b\\\\c\"}", "2"},
        {"qev_supernode_edges{community=\"lf\\nx\"}", "0"},
        {"qev_supernode_federation_supernodes", "2"},
        {"qev_supernode_packets_total{kind=\"forward\",direction=\"tx\"}", "11"},
        {"qev_supernode_packets_total{kind=\"broadcast\",direction=\"tx\"}", "12"},
        {"qev_supernode_packets_total{kind=\"reg_super\",direction=\"rx\"}", "13"},
        {"qev_supernode_packets_total{kind=\"errors\",direction=\"tx\"}", "15"},
        {"qev_supernode_relayed_frames_total{delivery=\"unicast\"}", "7"},
        {"qev_supernode_relayed_frames_total{delivery=\"broadcast\"}", "2"},
        {"qev_supernode_relayed_peer_registrations_total", "3"},
        {"qev_supernode_federation_forwards_total{cause=\"registration\"}", "5"},
        {"qev_supernode_federation_forwards_total{cause=\"query\"}", "1"},
        {"qev_supernode_federation_forwards_total{cause=\"unknown_destination\"}", "0"},
        {"qev_supernode_federation_forwards_total{cause=\"broadcast\"}", "1"},
        {"qev_supernode_federation_forwards_total{cause=\"remote_edge\"}", "6000000000"},
        {"qev_supernode_registrations_received_total", "13"},
        {"qev_supernode_registration_naks_total", "4"},
        {"qev_supernode_send_errors_total", "15"},
        {"qev_supernode_forwards_waited_total", "17"},
        {"qev_supernode_forwards_unpaced_total", "2"},
        {"qev_supernode_forwards_abandoned_total", "1"},
        {"qev_supernode_purge_slices_total", "21"},
        {"qev_supernode_registration_forwards_total{cause=\"new_edge\"}", "8"},
        {"qev_supernode_registration_forwards_total{cause=\"interest\"}", "3"},
        {"qev_supernode_news_repeats_dropped_total", "0"},
        {"qev_supernode_purge_longest_slice_seconds", "0.001800"},
        {"qev_supernode_drops_total{reason=\"short_datagram\"}", "3"},
        {"qev_supernode_drops_total{reason=\"expired_ttl\"}", "0"},
        {"qev_supernode_last_registration_age_seconds", "10"},
        // last_fwd 0: never forwarded, so no age sample.
    };
    EXPECT_EQ(got, expected);
}

// The family that mixed meanings stays for the dashboards that use it, and
// says that it is deprecated and what replaces it.
TEST(Metrics, TheMixedFamilyIsMarkedDeprecated) {
    const std::string text = metrics_text(sample_snapshot());
    const std::size_t help = text.find("# HELP qev_supernode_packets_total Deprecated: ");
    ASSERT_NE(help, std::string::npos) << text;
    const std::string line = text.substr(help, text.find('\n', help) - help);
    for (const char* family : {"qev_supernode_relayed_frames_total", "qev_supernode_federation_forwards_total",
                               "qev_supernode_registrations_received_total", "qev_supernode_send_errors_total"})
        EXPECT_NE(line.find(family), std::string::npos) << family;
}

// HELP and TYPE once for each family, before its samples; counters, and
// only they, end in _total.
TEST(Metrics, EveryFamilyIsDescribedOnceBeforeItsSamples) {
    std::istringstream in(metrics_text(sample_snapshot()));
    std::map<std::string, std::string> types;
    std::map<std::string, int> helps;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first, second, name, type;
        words >> first;
        if (first == "#") {
            // On a HELP line the last of these receives the first word of the description; it is
            // used for TYPE lines alone.
            words >> second >> name >> type;
            if (second == "HELP") ++helps[name];
            if (second == "TYPE") {
                EXPECT_FALSE(types.contains(name)) << name;
                types[name] = type;
                EXPECT_EQ(type == "counter", name.ends_with("_total")) << name;
            }
            continue;
        }
        // Without labels find returns npos and the whole word is the name. Cutting at the brace
        // also drops whatever part of the labels the word took in.
        name = first.substr(0, first.find('{'));
        EXPECT_TRUE(types.contains(name)) << "sample before TYPE: " << line;
        // The lines are read in order, so a count of 1 here means that HELP came before this
        // sample.
        EXPECT_EQ(helps[name], 1) << name;
        EXPECT_TRUE(name.starts_with("qev_supernode_")) << name;
    }
    // A HELP without a TYPE in a family that has no samples would escape the checks in the loop;
    // the sizes then differ.
    EXPECT_EQ(types.size(), helps.size());
}

TEST(Metrics, PromtoolAcceptsTheText) {
    // command -v ends with a non-zero status when the shell finds no such program, and the test is
    // then skipped, not failed.
    if (run_tool("/bin/sh", {"-c", "command -v promtool"}).status != 0)
        GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
    temp_dir dir;
    // The text of a supernode that is down has a single sample and must be valid too.
    for (bool up : {true, false}) {
        supernode_snapshot s = sample_snapshot();
        s.up = up;
        const std::string path = dir.write("metrics.txt", metrics_text(s));
        // The argument after the script becomes $0, so the path reaches the shell as data and
        // needs no escaping within the command.
        const tool_result r = run_tool("/bin/sh", {"-c", "promtool check metrics < \"$0\"", path});
        EXPECT_EQ(r.status, 0) << "up " << up << "\n" << r.out << r.err << metrics_text(s);
    }
}

}  // namespace
