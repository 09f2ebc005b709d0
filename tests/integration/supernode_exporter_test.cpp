// supernode-exporter against the real supernode: /metrics over HTTP, the
// answer once the supernode has gone, the status page as a browser renders
// it (headless Chromium, where installed), listening failures and a clean
// stop on SIGTERM. Its polls: supernode_exporter_poll_test.cpp.
#include <gtest/gtest.h>

#ifdef SUPERNODE_EXPORTER_BINARY

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "exporter_process.h"
#include "temp_dir.h"
#include "tool_run.h"

using namespace std::chrono_literals;

TEST(SupernodeExporter, MetricsOverHttpThenUpZeroOnceTheSupernodeHasGone) {
    exporter_setup x;
    ASSERT_TRUE(x.start()) << x.sn.log() << x.exporter.output();
    show_output_on_failure(x.sn.proc);

    auto r = x.get("/metrics");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const std::string& m = r->body;
    EXPECT_TRUE(has_line(m, "qev_supernode_up 1")) << m;
    EXPECT_TRUE(has_line(m, "qev_supernode_communities 2")) << m;
    EXPECT_TRUE(has_line(m, "qev_supernode_edges{community=\"plain\"} 2")) << m;
    EXPECT_TRUE(has_line(m, "qev_supernode_edges{community=\"<b>x</b>\"} 1")) << m;
    EXPECT_TRUE(has_line(m, "qev_supernode_federation_supernodes 0")) << m;
    for (const char* family : {"qev_supernode_build_info", "qev_supernode_uptime_seconds",
                               "qev_supernode_packets_total", "qev_supernode_drops_total"})
        EXPECT_NE(m.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
    EXPECT_NE(m.find("\nqev_supernode_packets_total{kind=\"reg_super\",direction=\"rx\"} "), std::string::npos) << m;
    // The families of one meaning each, from the supernode's own counters:
    // three edges registered, nothing relayed yet.
    EXPECT_TRUE(has_line(m, "qev_supernode_registrations_received_total 3")) << m;
    EXPECT_TRUE(has_line(m, "qev_supernode_relayed_frames_total{delivery=\"unicast\"} 0")) << m;
    EXPECT_TRUE(has_line(m, "qev_supernode_federation_forwards_total{cause=\"registration\"} 0")) << m;
    EXPECT_TRUE(has_line(m, "qev_supernode_send_errors_total 0")) << m;
    EXPECT_NE(m.find("# HELP qev_supernode_packets_total Deprecated: "), std::string::npos) << m;

    for (const char* path : {"/metrics/x", "/index.html", "/x"}) {
        r = x.get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
    }

    ASSERT_TRUE(x.wait_for_plot()) << "no rate line within 15 s";
    x.sn.proc.signal(SIGTERM);
    ASSERT_TRUE(x.sn.proc.wait_exit(10s));
    // Up 0 once the last snapshot is older than the limit (three polls).
    ASSERT_TRUE(wait_for_up(x.exporter.port, 0));
    r = x.get("/metrics");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(samples_of(r->body), std::vector<std::string>{"qev_supernode_up 0"}) << r->body;
    r = x.get("/");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("does not answer"), std::string::npos);
    EXPECT_NE(r->body.find("<polyline class=\"frames\""), std::string::npos) << "the plot taken before is kept";
    EXPECT_EQ(r->body.find(mac_text(x.edges[0].mac)), std::string::npos) << "no edges from an earlier snapshot";

    x.exporter.signal(SIGTERM);
    EXPECT_EQ(x.exporter.wait_exit(10s), 0) << x.exporter.output();
}


namespace {

// Chromium where the machine has it (Debian package chromium), else empty.
std::string chromium_binary() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        for (const char* name : {"chromium", "chromium-browser"}) {
            const std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    return {};
}

// Headless Chromium with a profile of its own, no network of its own, and
// the sandbox off only where it cannot run (as root).
tool_result run_chromium(const std::string& binary, const temp_dir& profile, std::vector<std::string> args) {
    std::vector<std::string> all = {"--headless",
                                    "--disable-gpu",
                                    "--no-first-run",
                                    "--disable-background-networking",
                                    "--disable-component-update",
                                    "--disable-sync",
                                    "--disable-dev-shm-usage",
                                    "--user-data-dir=" + profile.path};
    if (::geteuid() == 0) all.push_back("--no-sandbox");
    all.insert(all.end(), args.begin(), args.end());
    return run_tool(binary, all, {}, 90s);
}

// The width in CSS pixels that Chromium lays the page's plot out at in a
// window `window_width` wide, or -1. The page runs no script (its
// Content-Security-Policy forbids any), so a copy of it served as a file,
// which has no such header, gets one that writes the measure into the DOM.
int plot_width(const std::string& binary, const temp_dir& profile, const std::string& page, int window_width) {
    const std::string measure =
        "<script>const r = document.querySelector('svg.rates').getBoundingClientRect();"
        "document.body.setAttribute('data-plot-width', Math.round(r.width));"
        "document.body.setAttribute('data-window-width', window.innerWidth);</script>";
    std::string copy = page;
    const std::size_t end = copy.rfind("</body>");
    if (end == std::string::npos) return -1;
    copy.insert(end, measure);
    const std::string file = profile.write("page-" + std::to_string(window_width) + ".html", copy);
    const tool_result dom = run_chromium(
        binary, profile, {"--window-size=" + std::to_string(window_width) + ",1000", "--dump-dom", "file://" + file});
    std::smatch m;
    static const std::regex measured(R"re(data-plot-width="([0-9]+)" data-window-width="([0-9]+)")re");
    if (dom.status != 0 || !std::regex_search(dom.out, m, measured)) return -1;
    if (std::stoi(m[2]) != window_width) return -1;  // the window is not as wide as asked
    return std::stoi(m[1]);
}

std::string host_name() {
    char name[256] = "";
    return ::gethostname(name, sizeof name - 1) == 0 ? name : "";
}

}  // namespace

TEST(SupernodeExporter, StatusPageInABrowserShowsCommunitiesEdgesAndThePlotWithNamesAsText) {
    const std::string chromium = chromium_binary();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (Debian package chromium): page not rendered";
    exporter_setup x;
    ASSERT_TRUE(x.start()) << x.sn.log() << x.exporter.output();
    show_output_on_failure(x.sn.proc);

    ASSERT_TRUE(x.wait_for_plot()) << "no rate line within 15 s";

    const std::string url = "http://127.0.0.1:" + std::to_string(x.exporter.port) + "/";
    const temp_dir profile;
    const tool_result dom = run_chromium(chromium, profile, {"--dump-dom", url});
    ASSERT_EQ(dom.status, 0) << dom.err;
    const std::string& d = dom.out;
    EXPECT_NE(d.find("<svg"), std::string::npos) << d;
    EXPECT_NE(d.find("<h3 class=\"community\">plain</h3>"), std::string::npos) << d;
    for (const auto& e : x.edges) EXPECT_NE(d.find(mac_text(e.mac)), std::string::npos) << mac_text(e.mac);
    // The names in markup as text: escaped when the browser serialises the
    // DOM again, and no element <b> or <i> in it.
    EXPECT_NE(d.find("<h3 class=\"community\">&lt;b&gt;x&lt;/b&gt;</h3>"), std::string::npos) << d;
    EXPECT_NE(d.find("&lt;i&gt;d&lt;/i&gt;"), std::string::npos) << d;
    EXPECT_EQ(d.find("<b>"), std::string::npos) << d;
    EXPECT_EQ(d.find("<i>"), std::string::npos) << d;
    // The traffic counters as the supernode counts them: the frames that
    // wait_for_plot relayed, the three registrations.
    EXPECT_NE(d.find("<td>Registrations received</td><td class=\"n\">3</td>"), std::string::npos) << d;
    EXPECT_EQ(d.find("<td>Frames to edges, unicast</td><td class=\"n\">0</td>"), std::string::npos) << d;
    EXPECT_NE(d.find("<td>Frames to edges, unicast</td>"), std::string::npos) << d;
    // Named by where edges reach it: this machine and the main port.
    EXPECT_NE(d.find("<title>Supernode " + host_name() + ":" + std::to_string(x.sn.port) + "</title>"),
              std::string::npos)
        << d;

    // The plot takes the width the window leaves it: more than its old
    // fixed 760 px in a window of 1280, and no more than a narrow one has.
    const auto page = x.get("/");
    ASSERT_TRUE(page);
    const int wide = plot_width(chromium, profile, page->body, 1280);
    EXPECT_GT(wide, 760);
    const int narrow = plot_width(chromium, profile, page->body, 600);
    EXPECT_GT(narrow, 0);
    EXPECT_LE(narrow, 600);

    // A picture of the page for people, kept with the test's output; one
    // file per run of the suite (with 1 worker, with several), which ctest
    // may run at the same time: one run must not remove the other's.
    const std::string variant = test_workers() > 1 ? "-workers" + std::to_string(test_workers()) : "";
    const std::filesystem::path shot =
        std::filesystem::path(QEV_EXPORTER_ARTIFACT_DIR) / ("supernode-exporter-page" + variant + ".png");
    std::filesystem::create_directories(shot.parent_path());
    std::filesystem::remove(shot);
    const tool_result pic =
        run_chromium(chromium, profile, {"--screenshot=" + shot.string(), "--window-size=1280,1600", url});
    EXPECT_EQ(pic.status, 0) << pic.err;
    EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0, 10000u) << shot;
    std::cout << "screenshot of the status page: " << shot.string() << "\n";
    RecordProperty("screenshot", shot.string());
}

TEST(SupernodeExporter, RefusesWhatItCannotListenOnAndStopsCleanlyOnSignals) {
    // A port held by another listening socket.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--listen", taken}, 1, "cannot listen on"},
        {{"--listen", "192.0.2.1:9645"}, 1, "cannot listen on"},  // no address of this machine
        {{"--listen", "127.0.0.1"}, 2, "--listen"},
        {{"--listen", "::1:9645"}, 2, "brackets"},
        // A limit no longer than the interval would make every snapshot stale between two polls.
        {{"--stale-after", "5", "--poll-interval", "5"}, 2, "--stale-after must be longer than --poll-interval"},
    };
    for (const auto& c : cases) {
        const tool_result r = run_tool(SUPERNODE_EXPORTER_BINARY, c.args, {}, 20s);
        EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args[1] << ": " << r.err;
    }
    ::close(held);

    // Without a supernode, before and after a scrape.
    for (const int sig : {SIGTERM, SIGINT}) {
        exporter_process e;
        ASSERT_TRUE(e.start(free_udp_port())) << e.output();
        e.signal(sig);
        EXPECT_EQ(e.wait_exit(10s), 0) << sig << ": " << e.output();
    }
    exporter_process e;
    ASSERT_TRUE(e.start(free_udp_port())) << e.output();
    // A scraper that keeps its connection open, as Prometheus does.
    httplib::Client client("127.0.0.1", e.port);
    client.set_keep_alive(true);
    const auto r = client.Get("/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(samples_of(r->body), std::vector<std::string>{"qev_supernode_up 0"}) << r->body;
    e.signal(SIGTERM);
    EXPECT_EQ(e.wait_exit(10s), 0) << e.output();
}

#else

TEST(SupernodeExporter, NotBuilt) { GTEST_SKIP() << "supernode-exporter is not built (QEV_BUILD_TOOLS=OFF)"; }

#endif
