// supernode-exporter against the real supernode: /metrics over HTTP, the
// answer once the supernode has gone, scrapes that do not wait for a
// supernode that does not answer, polls at a fixed interval however many
// scrape (at a fake management port, which also answers busy), the status
// page as a browser renders it (headless Chromium, where installed),
// listening failures and a clean stop on SIGTERM.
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
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>
#include <map>
#include <mutex>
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

    // Starts it on a free port of 127.0.0.1 for the management port `mgmt`,
    // polling every second with a time-out of 1 s unless `extra` says
    // otherwise; true once it says it listens.
    bool start(uint16_t mgmt, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--port", std::to_string(mgmt)};
        for (const char* option : {"--poll-interval", "--timeout"})
            if (std::find(extra.begin(), extra.end(), option) == extra.end()) args.insert(args.end(), {option, "1"});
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

httplib::Result get_from(uint16_t port, const std::string& path, std::chrono::seconds limit = 10s) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(limit);
    c.set_read_timeout(limit);
    return c.Get(path.c_str());
}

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

// Scrapes /metrics (bounded, 100 ms apart) until qev_supernode_up is `up`.
bool wait_for_up(uint16_t port, int up, std::chrono::milliseconds limit = 15s) {
    const std::string want = "qev_supernode_up " + std::to_string(up);
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        const auto r = get_from(port, "/metrics");
        if (r && has_line(r->body, want)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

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
        return exporter.start(sn.mgmt_port, exporter_args) && wait_for_up(exporter.port, 1);
    }
    httplib::Result get(const std::string& path) { return get_from(exporter.port, path); }
    std::vector<std::string> exporter_args;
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

// Scrapes from `threads` threads at once, `each` times each, /metrics and /
// in turn; every answer is waited for 1 s at most.
struct scrapes {
    int failed = 0;                    // no answer within 1 s, or not 200
    std::string first_failure;         // how the first of them failed
    std::vector<std::string> metrics;  // the bodies of /metrics
};
scrapes scrape_in_parallel(uint16_t port, int threads, int each) {
    scrapes out;
    std::mutex m;
    std::vector<std::thread> scrapers;
    for (int t = 0; t < threads; ++t)
        scrapers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                const bool metrics = (t + i) % 2 == 0;
                const auto r = get_from(port, metrics ? "/metrics" : "/", 1s);
                std::lock_guard<std::mutex> lock(m);
                if (!r || r->status != 200) {
                    if (out.failed++ == 0)
                        out.first_failure = r ? "status " + std::to_string(r->status) : httplib::to_string(r.error());
                } else if (metrics) {
                    out.metrics.push_back(r->body);
                }
            }
        });
    for (auto& s : scrapers) s.join();
    return out;
}

// Sends SIGCONT to a stopped supernode when the test ends, however it ends.
struct resumes {
    sn_process& p;
    ~resumes() { p.signal(SIGCONT); }
};

}  // namespace

// A stopped supernode (its sockets open, nothing answered): scrapes in
// parallel are answered at once from the last snapshot, up 1 until it is
// older than the limit and up 0 after; it is up again once it answers.
TEST(SupernodeExporter, ScrapesDoNotWaitForASupernodeThatDoesNotAnswer) {
    exporter_setup x;
    // Each query waits 2 s for an answer: a scrape that waited for one
    // would miss its 1 s.
    x.exporter_args = {"--poll-interval", "0.5", "--stale-after", "5", "--timeout", "2"};
    ASSERT_TRUE(x.start()) << x.sn.log() << x.exporter.output();
    show_output_on_failure(x.sn.proc);

    x.sn.proc.signal(SIGSTOP);
    const resumes resume{x.sn.proc};
    const scrapes before = scrape_in_parallel(x.exporter.port, 8, 4);
    EXPECT_EQ(before.failed, 0) << before.first_failure;
    ASSERT_FALSE(before.metrics.empty());
    for (const auto& m : before.metrics) EXPECT_TRUE(has_line(m, "qev_supernode_up 1")) << m;

    ASSERT_TRUE(wait_for_up(x.exporter.port, 0)) << "up 0 after the staleness limit";
    const scrapes after = scrape_in_parallel(x.exporter.port, 8, 4);
    EXPECT_EQ(after.failed, 0) << after.first_failure;
    for (const auto& m : after.metrics) EXPECT_EQ(samples_of(m), std::vector<std::string>{"qev_supernode_up 0"}) << m;
    const auto page = x.get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("does not answer"), std::string::npos);

    x.sn.proc.signal(SIGCONT);
    EXPECT_TRUE(wait_for_up(x.exporter.port, 1)) << "up again once it answers";
}

namespace {

// A management port of the test's own: it counts the requests by command
// and answers each with the rows of a small supernode, or with the error
// row busy.
class fake_management {
public:
    fake_management() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~fake_management() {
        stopping_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    fake_management(const fake_management&) = delete;
    fake_management& operator=(const fake_management&) = delete;

    int requests(const std::string& command) {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_[command];
    }
    int total() {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& [command, count] : counts_) n += count;
        return n;
    }

    uint16_t port = 0;
    std::atomic<bool> busy{false};

private:
    void run() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            std::istringstream words(std::string(buf, static_cast<std::size_t>(n)));
            std::string type, tag, command;
            words >> type >> tag >> command;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++counts_[command];
            }
            for (const std::string& row : answer(tag, command))
                ::sendto(fd_, row.data(), row.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
        }
    }
    std::vector<std::string> answer(const std::string& tag, const std::string& command) const {
        const std::string head = "{\"_tag\":\"" + tag + "\",\"_type\":";
        if (busy) return {head + "\"error\",\"error\":\"busy\"}\n"};
        std::vector<std::string> rows = {head + "\"begin\",\"cmd\":\"" + command + "\"}\n"};
        auto row = [&](const std::string& members) { rows.push_back(head + "\"row\"," + members + "}\n"); };
        if (command == "info") {
            row("\"version\":\"fake\",\"start_time\":1700000000,\"main_port\":17000,\"mgmt_port\":" +
                std::to_string(port));
        } else if (command == "packetstats") {
            row("\"type\":\"forward\",\"tx_pkt\":0");
            row("\"type\":\"broadcast\",\"tx_pkt\":0");
            row("\"type\":\"reg_super\",\"rx_pkt\":0,\"nak\":0");
            row("\"type\":\"errors\",\"tx_pkt\":0");
        } else if (command == "timestamps") {
            row("\"start_time\":1700000000,\"last_fwd\":0,\"last_reg_super\":0");
        }
        rows.push_back(head + "\"end\",\"cmd\":\"" + command + "\"}\n");
        return rows;
    }

    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, int> counts_;
};

// Scrapes /metrics and / from `threads` threads for `span` (each at most
// 1000 times); the number of answers.
int scrape_for(uint16_t port, int threads, std::chrono::milliseconds span) {
    std::atomic<int> answered{0};
    const auto end = std::chrono::steady_clock::now() + span;
    std::vector<std::thread> scrapers;
    for (int t = 0; t < threads; ++t)
        scrapers.emplace_back([&, t] {
            httplib::Client c("127.0.0.1", port);
            c.set_keep_alive(true);
            c.set_read_timeout(5);
            for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < end; ++i)
                if (const auto r = c.Get((t + i) % 2 ? "/" : "/metrics"); r && r->status == 200) ++answered;
        });
    for (auto& s : scrapers) s.join();
    return answered;
}

std::chrono::duration<double> since(std::chrono::steady_clock::time_point t) {
    return std::chrono::steady_clock::now() - t;
}

}  // namespace

// One poll per interval however many scrape: the scrapers never reach the
// management port. A busy answer is asked again at the next interval only,
// and keeps the last snapshot served (up 1) until the staleness limit.
TEST(SupernodeExporter, PollsOncePerIntervalHoweverManyScrapeAndBusyIsAskedAgainLater) {
    fake_management fake;
    ASSERT_NE(fake.port, 0);
    exporter_process e;
    ASSERT_TRUE(e.start(fake.port, {"--poll-interval", "0.5", "--stale-after", "3"})) << e.output();
    ASSERT_TRUE(wait_for_up(e.port, 1)) << e.output();

    const int polls_before = fake.requests("packetstats");
    auto t0 = std::chrono::steady_clock::now();
    const int answered = scrape_for(e.port, 6, 3s);
    const double seconds = since(t0).count();
    const int polls = fake.requests("packetstats") - polls_before;
    EXPECT_GE(answered, 30) << "the scrapers were answered";
    EXPECT_GE(polls, 2);
    EXPECT_LE(polls, seconds / 0.5 + 2) << answered << " scrapes in " << seconds << " s";
    // Each poll asks every command once.
    for (const char* command : {"info", "communities", "edges", "timestamps", "drops"})
        EXPECT_NEAR(fake.requests(command), fake.requests("packetstats"), 1) << command;

    fake.busy = true;
    const int asked = fake.total();
    t0 = std::chrono::steady_clock::now();
    // Until the limit, the last snapshot is served and the page says why.
    bool noted = false;
    for (int i = 0; i < 40 && !noted; ++i) {
        const auto page = get_from(e.port, "/");
        noted = page && page->body.find("id=\"stale\"") != std::string::npos &&
                page->body.find(": busy)") != std::string::npos;
        if (!noted) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(noted) << "no note of the busy poll";
    const auto m = get_from(e.port, "/metrics");
    ASSERT_TRUE(m);
    EXPECT_TRUE(has_line(m->body, "qev_supernode_up 1")) << "busy alone does not make it down";
    ASSERT_TRUE(wait_for_up(e.port, 0)) << "up 0 once the snapshot is older than the limit";
    const auto page = get_from(e.port, "/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("too busy to answer"), std::string::npos);
    // One refused request per poll, none asked again at once.
    EXPECT_LE(fake.total() - asked, since(t0).count() / 0.5 + 2);

    fake.busy = false;
    EXPECT_TRUE(wait_for_up(e.port, 1));
    e.signal(SIGTERM);
    EXPECT_EQ(e.wait_exit(10s), 0) << e.output();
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
