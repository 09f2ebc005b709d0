// The exporter's page without HTTP: escaping, the forms of times, the rate
// history (resets, silences, its bound), the SVG plot and the page built
// from hand-made snapshots.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "html.h"
#include "listen_address.h"
#include "page.h"
#include "plot.h"
#include "poll_state.h"
#include "rates.h"

namespace {

// Counts without overlap, since the search resumes after the whole match. The searched text must
// not be empty: the search would then stay where it is and never end.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The text between the first `from` and the next `to` after it.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
    // The result includes the opening text but not the closing one, and runs to the end when the
    // closing one is missing. It is empty when the opening text is missing, which would satisfy
    // any check that something is absent.
    const std::size_t a = text.find(from);
    if (a == std::string::npos) return {};
    const std::size_t b = text.find(to, a + from.size());
    return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// The (x, y) pairs of every polyline and dot of one series, in order.
std::vector<std::vector<std::pair<double, double>>> shapes(const std::string& svg, const std::string& css) {
    std::vector<std::vector<std::pair<double, double>>> out;
    // Group 1 is the element name, 3 the point list of a polyline, 4 and 5 the centre of a circle.
    // The [^>]*? part keeps a match within a single element. css goes into the pattern as it is,
    // so it must hold no special regex characters.
    const std::regex shape("<(polyline|circle) class=\"" + css +
                           "\"[^>]*?(points=\"([^\"]*)\"|cx=\"([^\"]*)\" cy=\"([^\"]*)\")");
    const std::regex pair_re(R"(([-0-9.]+),([-0-9.]+))");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), shape); it != std::sregex_iterator(); ++it) {
        std::vector<std::pair<double, double>> pts;
        if ((*it)[1] == "circle") {
            pts.emplace_back(std::stod((*it)[4]), std::stod((*it)[5]));
        } else {
            // The iterator below refers into the string it walks, so the match is copied into a
            // named string that outlives the loop; a temporary would be gone after the first step.
            const std::string list = (*it)[3];
            for (auto p = std::sregex_iterator(list.begin(), list.end(), pair_re); p != std::sregex_iterator(); ++p)
                pts.emplace_back(std::stod((*p)[1]), std::stod((*p)[2]));
        }
        out.push_back(pts);
    }
    return out;
}

}  // namespace

// An ampersand is escaped even where it already begins an entity, so the reader sees the text as
// it was sent. Control characters become U+FFFD, except tab and newline, and UTF-8 bytes pass
// through.
TEST(ExporterHtml, EscapesEverythingThatCouldBecomeMarkup) {
    const std::pair<std::string, std::string> cases[] = {
        {"<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
        {"a&b", "a&amp;b"},
        {"\"'", "&quot;&#39;"},
        {"&lt;", "&amp;lt;"},
        {std::string("a\x01z\x7f", 4), "a\xEF\xBF\xBDz\xEF\xBF\xBD"},
        {"tab\tline\n", "tab\tline\n"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(html_escape(in), out) << in;
}

// A duration shows at most its two largest units and drops the rest: 90061 s is 1 day, 1 hour, 1
// minute and 1 second, shown as 1d 1h. The second unit stays even when it is zero, as in 1h 0m. A
// negative duration counts as zero.
TEST(ExporterHtml, AgesAndDurations) {
    const std::pair<int64_t, std::string> cases[] = {
        {0, "0s"}, {45, "45s"}, {125, "2m 5s"}, {3600, "1h 0m"}, {90061, "1d 1h"}, {-5, "0s"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(duration_text(seconds), text) << seconds;
    EXPECT_EQ(age_text(1000 - 12, 1000), "12s ago");
    // Zero marks an event that has not happened, so it must not turn into an age of 1000 s.
    EXPECT_EQ(age_text(0, 1000), "never");
    EXPECT_EQ(member_text(nlohmann::json{{"n", 7}}, "n"), "7");
    EXPECT_EQ(member_text(nlohmann::json{{"n", nullptr}}, "n"), "");
}

TEST(ExporterHtml, DigitsGroupedAndRatesRounded) {
    const std::pair<int64_t, std::string> counts[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {1234567, "1,234,567"},
        {-1234, "-1,234"},
        {INT64_MIN, "-9,223,372,036,854,775,808"},
    };
    for (const auto& [v, text] : counts) EXPECT_EQ(grouped(v), text) << v;
    const std::pair<double, std::string> rates[] = {
        {0, "0"}, {-1, "0"}, {0.033, "0.033"}, {0.5, "0.5"}, {12.46, "12.5"}, {99.94, "99.9"}, {1234.4, "1,234"},
    };
    for (const auto& [v, text] : rates) EXPECT_EQ(rate_text(v), text) << v;
}

// Frames are those sent to edges, never what went to supernodes (a
// registration passed on is no frame).
TEST(ExporterRates, CountersFromTrafficRows) {
    const std::vector<nlohmann::json> rows = {
        {{"counter", "relayed_frames"}, {"delivery", "unicast"}, {"count", 40}},
        {{"counter", "relayed_frames"}, {"delivery", "broadcast"}, {"count", 2}},
        {{"counter", "federation_forwards"}, {"cause", "registration"}, {"count", 500}},
        {{"counter", "registrations_received"}, {"count", 9}},
        {{"counter", "send_errors"}, {"count", 3}},
    };
    const auto r = reading_of_traffic(rows, 1234);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at_ms, 1234);
    EXPECT_EQ(r->frames, 42u);
    EXPECT_EQ(r->registrations, 9u);
    EXPECT_FALSE(reading_of_traffic({rows[0], rows[2], rows[3]}, 0)) << "broadcast missing";
    EXPECT_FALSE(reading_of_traffic({rows[0], rows[1], {{"counter", "registrations_received"}}}, 0))
        << "count missing";
}

// A rate is the difference of two readings over the seconds between them: (150 - 100) / 5 = 10
// frames and (20 - 10) / 5 = 2 registrations. When a counter falls, as from 250 to 30, that
// reading gives no point and becomes the new base, so 20000 gives (80 - 30) / 5 = 10 and starts a
// segment. missed() drops the base, so 30000 gives no point either and 35000 starts afresh with
// (95 - 90) / 5 = 1.
TEST(ExporterRates, RatesFromDifferencesStartAfreshAfterResetsAndSilences) {
    rate_history h(100);
    h.add({0, 100, 10});
    EXPECT_TRUE(h.points().empty()) << "one reading is no rate";
    h.add({5000, 150, 20});
    h.add({10000, 250, 20});
    h.add({15000, 30, 1});  // the supernode restarted
    h.add({20000, 80, 6});
    h.missed();
    h.add({30000, 90, 7});  // the base after a silence
    h.add({35000, 95, 8});
    const auto p = h.points();
    ASSERT_EQ(p.size(), 4u);
    const struct {
        int64_t at;
        double frames, regs;
        bool starts;
    } want[] = {{5000, 10, 2, true}, {10000, 20, 0, false}, {20000, 10, 1, true}, {35000, 1, 0.2, true}};
    for (std::size_t i = 0; i < p.size(); ++i) {
        EXPECT_EQ(p[i].at_ms, want[i].at) << i;
        EXPECT_DOUBLE_EQ(p[i].frames_per_s, want[i].frames) << i;
        EXPECT_DOUBLE_EQ(p[i].registrations_per_s, want[i].regs) << i;
        EXPECT_EQ(p[i].starts_segment, want[i].starts) << i;
    }
}

// The first reading is just a base, so ten readings make nine points, at 1000 to 9000. The bound
// of 3 then drops the oldest six.
TEST(ExporterRates, HistoryKeepsTheLatestPointsOnly) {
    rate_history h(3);
    for (int i = 0; i < 10; ++i) h.add({i * 1000, static_cast<uint64_t>(i), 0});
    const auto p = h.points();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p.front().at_ms, 7000);
    EXPECT_EQ(p.back().at_ms, 9000);
}

TEST(ExporterPlot, EmptySeriesSaysSoInBothPanels) {
    for (const auto& points : {std::vector<rate_point>{}, std::vector<rate_point>{{1000, 5, 5, true}}}) {
        // The second: one point, but older than the window.
        const std::string svg = rate_plot_svg(points, 1000 + 700000);
        EXPECT_EQ(svg.rfind("<svg", 0), 0u);
        // One message for each of the two panels.
        EXPECT_EQ(occurrences(svg, "no samples yet"), 2u);
        EXPECT_EQ(occurrences(svg, "<polyline"), 0u);
        EXPECT_EQ(occurrences(svg, "<circle"), 0u);
        EXPECT_NE(svg.find("</svg>"), std::string::npos);
    }
}

TEST(ExporterPlot, SegmentsStayApartAndValuesFitThePanels) {
    const int64_t now = 1'000'000;
    // The first visible point has starts_segment false, because its predecessor lies outside the
    // window; a shape has to begin there all the same. Each series then gives three shapes, of 3,
    // 1 and 2 points.
    std::vector<rate_point> points = {
        {now - 700000, 999, 999, true},  // outside the window: must not set the scale
        {now - 590000, 10, 1, false},   {now - 585000, 30, 2, false},
        {now - 580000, 20, 1, false},   {now - 300000, 5, 0, true},  // a lone point after a reset
        {now - 100000, 40, 3, true},    {now - 5000, 35, 3, false},
    };
    const plot_geometry g;
    const std::string svg = rate_plot_svg(points, now, g);
    EXPECT_EQ(occurrences(svg, "no samples yet"), 0u);
    for (const char* css : {"frames", "registrations"}) {
        const auto s = shapes(svg, css);
        ASSERT_EQ(s.size(), 3u) << css;
        EXPECT_EQ(s[0].size(), 3u) << css;
        EXPECT_EQ(s[1].size(), 1u) << css << ": a lone point is a dot";
        EXPECT_EQ(s[2].size(), 2u) << css;
        // last_x runs on across the shapes, so a later segment may not reach back over an earlier
        // one. SVG counts y downwards, which makes the highest point the one with the smallest y.
        double last_x = -1, top_y = 1e9;
        for (const auto& shape : s)
            for (const auto& [x, y] : shape) {
                EXPECT_GT(x, last_x) << css << ": time runs left to right";
                last_x = x;
                EXPECT_GE(x, 0);
                EXPECT_LE(x, g.width);
                EXPECT_GE(y, 0);
                EXPECT_LE(y, 2 * g.panel_height);
                top_y = std::min(top_y, y);
            }
        // The largest value in the window (frames 40, registrations 3) is
        // the highest point, at the top of a scale that ends at 50 and 5.
        const auto& peak = s[2][0];
        EXPECT_DOUBLE_EQ(peak.second, top_y) << css;
        // The end of the scale is looked up as a label: nice_ceiling takes 40 to 50 and 3 to 5.
        // Had the old point of 999 counted, the scale would end at 1000.
        EXPECT_NE(svg.find(std::string(">") + (css == std::string("frames") ? "50" : "5") + "</text>"),
                  std::string::npos)
            << css;
    }
}

// The plot fills the width the page gives it (a fixed pixel width left half
// of a wide window empty), and each panel names its latest value.
TEST(ExporterPlot, ScalesToItsContainerAndHeadsEachPanelWithItsLatestValue) {
    const int64_t now = 1'000'000;
    const std::vector<rate_point> points = {{now - 10000, 1000000, 0.5, true}, {now - 5000, 1234567, 0.033, false}};
    const std::string svg = rate_plot_svg(points, now);
    const std::string open = svg.substr(0, svg.find('>'));
    EXPECT_NE(open.find(" width=\"100%\""), std::string::npos) << open;
    EXPECT_NE(open.find(" viewBox=\"0 0 760 320\""), std::string::npos) << open;
    EXPECT_EQ(open.find(" height="), std::string::npos) << open << ": the height follows from the width";
    const std::string frames = between(svg, "<g class=\"panel frames\">", "</g>");
    const std::string registrations = between(svg, "<g class=\"panel registrations\">", "</g>");
    EXPECT_NE(frames.find(">latest 1,234,567</text>"), std::string::npos) << frames;
    EXPECT_NE(registrations.find(">latest 0.033</text>"), std::string::npos) << registrations;
    // The scale of large rates in grouped digits too.
    EXPECT_NE(frames.find(">2,000,000</text>"), std::string::npos) << frames;
    EXPECT_NE(frames.find(">1,000,000</text>"), std::string::npos) << frames;
    EXPECT_EQ(rate_plot_svg({}, now).find("latest"), std::string::npos) << "no latest value without samples";
}

// The result is the smallest of 1, 2 or 5 times a power of ten that is not below the value, so 100
// stays and 101 goes to 200. Zero and negative values give 1, which keeps an all-zero plot from
// having a scale of no height.
TEST(ExporterPlot, NiceCeiling) {
    const std::pair<double, double> cases[] = {{0, 1}, {-3, 1}, {0.3, 0.5}, {1, 1},     {1.2, 2},
                                               {3, 5}, {7, 10}, {40, 50},   {100, 100}, {101, 200}};
    for (const auto& [v, top] : cases) EXPECT_DOUBLE_EQ(nice_ceiling(v), top) << v;
}

// An IPv6 host needs brackets, since ::1:80 can also be read as an address without a port. The
// port is required and must fit into 16 bits; 0 is accepted. host is kept without brackets, and
// text() puts them back.
TEST(ExporterListen, Addresses) {
    const struct {
        const char* text;
        const char* host;  // nullptr: refused
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:9645", "127.0.0.1", 9645},
        {"[::1]:80", "::1", 80},
        {"localhost:0", "localhost", 0},
        {"::1:80", nullptr, 0},
        {"127.0.0.1", nullptr, 0},
        {":80", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:x", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto a = parse_listen_address(c.text, error);
        if (!c.host) {
            EXPECT_FALSE(a) << c.text;
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        ASSERT_TRUE(a) << c.text << ": " << error;
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
        EXPECT_EQ(a->text(), c.text);
    }
}

namespace {

nlohmann::json edge_row(const std::string& community, const std::string& mac, const std::string& desc,
                        int64_t last_seen) {
    return {{"community", community},        {"ip4addr", "10.1.2.3/24"}, {"purgeable", 1}, {"macaddr", mac},
            {"sockaddr", "127.0.0.1:40001"}, {"proto", "UDP"},           {"desc", desc},   {"last_seen", last_seen}};
}

supernode_snapshot sample_snapshot() {
    supernode_snapshot s;
    s.up = true;
    s.taken_at = 2'000'000'000;
    s.info = {{"version", "3.0-test"}, {"start_time", s.taken_at - 3725}, {"main_port", 7000}, {"mgmt_port", 7001}};
    s.communities = {
        {{"community", "-/-"}, {"purgeable", 0}, {"is_federation", 1}, {"ip4addr", ""}},
        {{"community", "plain"}, {"purgeable", 1}, {"is_federation", 0}, {"ip4addr", "10.1.2.0/24"}},
        {{"community", "<b>x</b>"}, {"purgeable", 1}, {"is_federation", 0}, {"ip4addr", ""}},
        {{"community", "empty"}, {"purgeable", 1}, {"is_federation", 0}, {"ip4addr", ""}},
    };
    s.edges = {
        edge_row("plain", "02:00:00:00:00:01", "one", s.taken_at - 12),
        edge_row("plain", "02:00:00:00:00:02", "<script>alert(1)</script>", s.taken_at - 70),
        edge_row("<b>x</b>", "02:00:00:00:00:03", "", s.taken_at),
        edge_row("-/-", "02:00:00:00:00:99", "sn-b", s.taken_at - 3),
    };
    s.packetstats = {{{"type", "forward"}, {"tx_pkt", 123}},
                     {{"type", "broadcast"}, {"tx_pkt", 4}},
                     {{"type", "reg_super"}, {"rx_pkt", 56}, {"nak", 7}},
                     {{"type", "errors"}, {"tx_pkt", 0}}};
    s.traffic = {{{"counter", "relayed_frames"}, {"delivery", "unicast"}, {"count", 123}},
                 {{"counter", "relayed_frames"}, {"delivery", "broadcast"}, {"count", 4}},
                 {{"counter", "federation_forwards"}, {"cause", "query"}, {"count", 89}},
                 {{"counter", "registrations_received"}, {"count", 56}},
                 {{"counter", "registration_naks"}, {"count", 7}},
                 {{"counter", "send_errors"}, {"count", 0}}};
    s.timestamps = {{{"start_time", s.taken_at - 3725}, {"last_fwd", s.taken_at - 2}, {"last_reg_super", 0}}};
    s.drops = {{{"reason", "short_datagram"}, {"count", 5}}, {{"reason", "expired_ttl"}, {"count", 0}}};
    return s;
}

page_context context_with_plot(const std::string& svg) {
    page_context c;
    c.target = "127.0.0.1:7001";
    c.refresh_seconds = 5;
    c.plot_svg = svg;
    c.host = "sn.example.net";
    c.stale_after_seconds = 15;
    return c;
}

}  // namespace

TEST(ExporterPage, ShowsTheSnapshotWithEveryNetworkValueEscaped) {
    const supernode_snapshot s = sample_snapshot();
    const std::string html = render_page(s, context_with_plot("<svg class=\"rates\"></svg>"));
    EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
    EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_NE(html.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(html.find("<svg class=\"rates\"></svg>"), std::string::npos) << "the plot goes in as it is";

    const std::string status = between(html, "<table class=\"status\">", "</table>");
    for (const char* want :
         {"3.0-test", "1h 2m", "<td class=\"n\">3</td>", "<td class=\"n\">1</td>", "2s ago", "never"})
        EXPECT_NE(status.find(want), std::string::npos) << want;
    // Each traffic counter under its own name.
    for (const char* want : {"<td>Frames to edges, unicast</td><td class=\"n\">123</td>",
                             "<td>Frames to edges, broadcast copies</td><td class=\"n\">4</td>",
                             "<td>To supernodes: queries</td><td class=\"n\">89</td>",
                             "<td>Registrations received</td><td class=\"n\">56</td>",
                             "<td>Registrations refused</td><td class=\"n\">7</td>"})
        EXPECT_NE(status.find(want), std::string::npos) << want << "\n" << status;

    // Counts per community, the federation's row not among them.
    const std::string communities = between(html, "<table class=\"communities\">", "</table>");
    EXPECT_NE(communities.find("<td>plain</td><td class=\"n\">2</td>"), std::string::npos) << communities;
    EXPECT_NE(communities.find("<td>&lt;b&gt;x&lt;/b&gt;</td><td class=\"n\">1</td>"), std::string::npos);
    EXPECT_NE(communities.find("<td>empty</td><td class=\"n\">0</td>"), std::string::npos);
    EXPECT_EQ(communities.find("-/-"), std::string::npos);

    // Each community's edges under its heading; the federation's supernode
    // in its own section only.
    const std::string plain = between(html, "<h3 class=\"community\">plain</h3>", "<h3");
    EXPECT_NE(plain.find("02:00:00:00:00:01"), std::string::npos);
    EXPECT_NE(plain.find("12s ago"), std::string::npos);
    EXPECT_NE(plain.find("1m 10s ago"), std::string::npos);
    EXPECT_EQ(plain.find("02:00:00:00:00:03"), std::string::npos);
    EXPECT_NE(between(html, "<h3 class=\"community\">empty</h3>", "<h2").find("No edges."), std::string::npos);
    EXPECT_EQ(occurrences(html, "02:00:00:00:00:99"), 1u);
    EXPECT_NE(between(html, "id=\"federation\"", "</table>").find("02:00:00:00:00:99"), std::string::npos);
    EXPECT_NE(between(html, "<table class=\"drops\">", "</table>").find("short_datagram"), std::string::npos);
}

TEST(ExporterPage, ASupernodeThatDoesNotAnswerIsSaidSoAndThePlotStays) {
    supernode_snapshot s;
    s.up = false;
    s.error = "no answer from <127.0.0.1:7001>";
    s.taken_at = 2'000'000'000;
    const std::string html = render_page(s, context_with_plot("<svg class=\"rates\"><polyline/></svg>"));
    EXPECT_NE(html.find("id=\"down\""), std::string::npos);
    EXPECT_NE(html.find("does not answer"), std::string::npos);
    EXPECT_NE(html.find("&lt;127.0.0.1:7001&gt;"), std::string::npos);
    EXPECT_NE(html.find("<svg class=\"rates\"><polyline/></svg>"), std::string::npos);
    EXPECT_EQ(html.find("<table"), std::string::npos) << "no tables without data";
}

namespace {

// Reasons as the supernode lists them, two of twenty having counted.
std::vector<nlohmann::json> drop_rows(int64_t short_count, int64_t large_count) {
    std::vector<nlohmann::json> rows = {{{"reason", "short_datagram"}, {"count", short_count}}};
    for (int i = 0; i < 18; ++i) rows.push_back({{"reason", "reason_" + std::to_string(i)}, {"count", 0}});
    rows.push_back({{"reason", "too_large"}, {"count", large_count}});
    return rows;
}

std::size_t table_rows(const std::string& table) { return occurrences(table, "<tr>"); }

}  // namespace

TEST(ExporterPage, LargeCountsAreGroupedAndZeroDropCountersFoldIntoOneLine) {
    supernode_snapshot s = sample_snapshot();
    s.traffic[0]["count"] = 1234567;
    s.edges[0]["desc"] = "12345";  // a description of digits is text, not a count
    s.drops = drop_rows(5, 7654321);
    std::string html = render_page(s, context_with_plot(""));
    EXPECT_NE(between(html, "<table class=\"status\">", "</table>").find("<td class=\"n\">1,234,567</td>"),
              std::string::npos);
    EXPECT_NE(html.find("<td>12345</td>"), std::string::npos);
    const std::string drops = between(html, "<table class=\"drops\">", "</table>");
    EXPECT_EQ(table_rows(drops), 3u) << "the head and the two reasons that counted: " << drops;
    EXPECT_NE(drops.find("<td>too_large</td><td class=\"n\">7,654,321</td>"), std::string::npos) << drops;
    EXPECT_EQ(drops.find("reason_0"), std::string::npos) << drops;
    const std::string folded = between(html, "<details class=\"zero\"", "</details>");
    EXPECT_NE(folded.find("<summary>18 other reasons at 0</summary>"), std::string::npos) << folded;
    EXPECT_NE(folded.find("reason_0, reason_1, "), std::string::npos) << folded;
    EXPECT_NE(folded.find("reason_17"), std::string::npos) << folded;
    EXPECT_EQ(occurrences(html, "<details"), 1u);

    s.drops = drop_rows(0, 0);
    html = render_page(s, context_with_plot(""));
    EXPECT_EQ(html.find("<table class=\"drops\">"), std::string::npos);
    EXPECT_NE(html.find("No datagram dropped."), std::string::npos);
    EXPECT_NE(html.find("<summary>All 20 reasons at 0</summary>"), std::string::npos);
}

// The title names the supernode by where edges reach it: its main port, on
// this machine's name when the exporter reads it over loopback.
TEST(ExporterPage, TitleNamesTheMainAddressNotTheManagementPort) {
    const struct {
        const char* polled;
        const char* shown;
    } hosts[] = {
        {"127.0.0.1", "box"},  {"127.3.2.1", "box"},       {"::1", "box"},
        {"localhost", "box"},  {"192.0.2.7", "192.0.2.7"}, {"sn.example.net", "sn.example.net"},
        {"2001:db8::1", "2001:db8::1"},
    };
    for (const auto& h : hosts) EXPECT_EQ(shown_host(h.polled, "box"), h.shown) << h.polled;
    EXPECT_EQ(shown_host("127.0.0.1", ""), "127.0.0.1") << "no host name: the address polled";

    supernode_snapshot s = sample_snapshot();  // main_port 7000, management port 7001
    page_context c = context_with_plot("");
    std::string html = render_page(s, c);
    EXPECT_NE(html.find("<title>Supernode sn.example.net:7000</title>"), std::string::npos);
    EXPECT_NE(html.find("<h1>Supernode <code>sn.example.net:7000</code></h1>"), std::string::npos);
    EXPECT_EQ(between(html, "<title>", "</h1>").find("7001"), std::string::npos);
    EXPECT_NE(html.find("management port <code>127.0.0.1:7001</code>"), std::string::npos);
    c.host = "2001:db8::1";
    EXPECT_NE(render_page(s, c).find("<title>Supernode [2001:db8::1]:7000</title>"), std::string::npos);
    s.up = false;  // no info: the host alone
    EXPECT_NE(render_page(s, c).find("<title>Supernode 2001:db8::1</title>"), std::string::npos);
}

TEST(ExporterPage, AnEarlierSnapshotIsShownWithWhyTheLatestPollFailed) {
    const supernode_snapshot s = sample_snapshot();
    page_context c = context_with_plot("");
    EXPECT_EQ(render_page(s, c).find("id=\"stale\""), std::string::npos) << "the latest poll was answered";
    const struct {
        bool busy;
        const char* failure;
        const char* says;
    } cases[] = {
        {true, "packetstats: busy", "answered the latest poll with <code>busy</code> (packetstats: busy)"},
        {false, "no answer from <127.0.0.1:7001>", "The latest poll failed (no answer from &lt;127.0.0.1:7001&gt;)"},
    };
    for (const auto& k : cases) {
        c.latest_busy = k.busy;
        c.latest_failure = k.failure;
        const std::string html = render_page(s, c);
        const std::string note = between(html, "id=\"stale\"", "</p>");
        EXPECT_NE(note.find(k.says), std::string::npos) << note;
        EXPECT_NE(note.find("shown until they are 15 s old"), std::string::npos) << note;
        EXPECT_EQ(html.find("id=\"down\""), std::string::npos) << k.failure;
        EXPECT_NE(html.find("<table class=\"status\">"), std::string::npos) << "the figures are still shown";
    }
    // Busy past the staleness limit: down, and said to be busy.
    supernode_snapshot busy;
    busy.up = false;
    busy.outcome = mgmt_outcome::error_reply;
    busy.refusal = "busy";
    busy.error = "packetstats: busy";
    const std::string html = render_page(busy, context_with_plot(""));
    EXPECT_NE(between(html, "id=\"down\"", "</p>").find("too busy to answer"), std::string::npos) << html;
}
