// supernode-exporter against the real supernode: /metrics over HTTP, the
// answer once the supernode has gone, the status page as a browser renders
// it (headless Chromium, where installed), listening failures and a clean
// stop on SIGTERM.
#include <gtest/gtest.h>

#ifdef SUPERNODE_EXPORTER_BINARY

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "temp_dir.h"
#include "test_edge.h"
#include "tool_run.h"

using namespace std::chrono_literals;

namespace {

// The exporter as a long-running child: its output (both streams) is read
// as it comes, until it says where it listens. tool_run runs programs to
// their end, which a server does not reach by itself.
class exporter_process {
public:
    exporter_process() = default;
    exporter_process(const exporter_process&) = delete;
    exporter_process& operator=(const exporter_process&) = delete;
    ~exporter_process() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            wait_exit(5s);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    // Starts it on a free port of 127.0.0.1 for the management port `mgmt`;
    // true once it says it listens.
    bool start(uint16_t mgmt, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--listen",          "127.0.0.1:0", "--port",    std::to_string(mgmt),
                                         "--sample-interval", "1",           "--timeout", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!spawn(args)) return false;
        static const std::regex listening(R"(listening on http://127\.0\.0\.1:([0-9]+)/)");
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::smatch m;
        while (!std::regex_search(output_, m, listening)) {
            if (std::chrono::steady_clock::now() > deadline || !pump(200ms)) return false;
        }
        port = static_cast<uint16_t>(std::stoi(m[1]));
        return true;
    }

    void signal(int sig) { ::kill(pid_, sig); }
    // The exit status, -1 for a signal, nullopt after the time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            pump(50ms);
        }
        return status_;
    }
    const std::string& output() {
        pump(0ms);
        return output_;
    }
    uint16_t port = 0;

private:
    bool spawn(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            std::vector<char*> argv = {const_cast<char*>(SUPERNODE_EXPORTER_BINARY)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(SUPERNODE_EXPORTER_BINARY, argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        fd_ = fds[0];
        return pid_ > 0;
    }
    // Reads what has come within `wait`; false once the output has ended.
    bool pump(std::chrono::milliseconds wait) {
        if (fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
        char buf[4096];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        output_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string output_;
    std::optional<int> status_;
};

// The supernode with edges in two communities, one of them named in markup,
// and the exporter reading it.
struct exporter_setup {
    static inline const std::string PLAIN = "plain";
    static inline const std::string MARKUP = "<b>x</b>";
    static inline const char* const DESC = "<i>d</i>";

    test_supernode sn;
    std::deque<test_edge> edges;
    exporter_process exporter;

    bool start() {
        if (!sn.start()) return false;
        edges.emplace_back(sn.port, PLAIN, make_mac(0x02, 0, 0, 0, 0xe1, 0x01));
        edges.emplace_back(sn.port, PLAIN, make_mac(0x02, 0, 0, 0, 0xe1, 0x02));
        edges.emplace_back(sn.port, MARKUP, make_mac(0x02, 0, 0, 0, 0xe1, 0x03));
        for (auto& e : edges) {
            register_super_opts o;
            o.desc = DESC;
            const auto ack = e.register_super(o);
            if (!ack || ack->hdr.msg_type != MSG_TYPE_REGISTER_SUPER_ACK) return false;
        }
        return exporter.start(sn.mgmt_port);
    }
    httplib::Result get(const std::string& path) {
        httplib::Client c("127.0.0.1", exporter.port);
        c.set_connection_timeout(5);
        c.set_read_timeout(10);
        return c.Get(path.c_str());
    }
    // Waits (bounded) until the page's plot has a line of relayed frames,
    // relaying frames meanwhile so that the rate is not zero.
    bool wait_for_plot() {
        for (int i = 0; i < 30; ++i) {
            relay_some();
            const auto r = get("/");
            if (r && r->body.find("<polyline class=\"frames\"") != std::string::npos) return true;
            std::this_thread::sleep_for(500ms);
        }
        return false;
    }
    // Frames between the two edges of PLAIN, so that the rates move.
    void relay_some() {
        for (int i = 0; i < 5; ++i) {
            edges[0].send_packet(edges[1].mac, std::vector<uint8_t>(60, 0x42));
            edges[1].receive(1s);
        }
    }
};

// The lines of an exposition that are samples (no comments, no blank lines).
std::vector<std::string> samples_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
}

bool has_line(const std::string& text, const std::string& line) {
    const auto s = samples_of(text);
    return std::find(s.begin(), s.end(), line) != s.end();
}

}  // namespace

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

    for (const char* path : {"/metrics/x", "/index.html", "/x"}) {
        r = x.get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
    }

    ASSERT_TRUE(x.wait_for_plot()) << "no rate line within 15 s";
    x.sn.proc.signal(SIGTERM);
    ASSERT_TRUE(x.sn.proc.wait_exit(10s));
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

    // A picture of the page for people, kept with the test's output.
    const std::filesystem::path shot = std::filesystem::path(QEV_EXPORTER_ARTIFACT_DIR) / "supernode-exporter-page.png";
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
