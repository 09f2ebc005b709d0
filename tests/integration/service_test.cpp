// The supernode under a service manager, against the real binary: the
// notifications on NOTIFY_SOCKET (ready once the ports are bound, reloading
// and ready again around a SIGHUP reload, stopping, watchdog pings) and the
// priority prefixes of its log lines when the journal collects them.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "qev/service.h"
#include "test_edge.h"

using namespace std::chrono_literals;

namespace {

// The service manager's end of NOTIFY_SOCKET: a Unix datagram socket.
class notify_listener {
public:
    explicit notify_listener(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~notify_listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    notify_listener(const notify_listener&) = delete;
    notify_listener& operator=(const notify_listener&) = delete;

    bool bound() const { return bound_; }
    std::string env() const { return "NOTIFY_SOCKET=" + path_; }

    // The next message, or nullopt after the time-out.
    std::optional<std::string> next(std::chrono::milliseconds timeout = 10s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }
    // Skips other messages (status lines, pings) until one that begins with
    // `prefix`; nullopt when none comes in time.
    std::optional<std::string> next_starting(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto m = next(left);
            if (!m) return std::nullopt;
            if (m->rfind(prefix, 0) == 0) return m;
        }
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

// A status line without its count of relay workers, which the supernode's
// --workers decides; "" when the line does not end in a count of them.
std::string without_workers(const std::string& line) {
    const std::string tail = ", relay workers ";
    const std::size_t at = line.rfind(tail);
    if (at == std::string::npos || at + tail.size() == line.size()) return "";
    for (std::size_t i = at + tail.size(); i < line.size(); ++i)
        if (line[i] < '0' || line[i] > '9') return "";
    return line.substr(0, at);
}

bool port_is_taken(uint16_t port, uint32_t ip) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ip);
    sa.sin_port = htons(port);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0;
    ::close(fd);
    return taken;
}

// Whether an edge of `community` (encrypted headers, as listed communities
// use) is answered with an ACK.
bool registers(uint16_t sn_port, const std::string& community, uint8_t n) {
    test_edge e(sn_port, community, make_mac(0x02, 0, 0, 0, 0x5e, n));
    e.encrypt_headers();
    auto r = e.register_super({}, 2s);
    return r && r->hdr.msg_type == MSG_TYPE_REGISTER_SUPER_ACK;
}

class Service : public ::testing::Test {
protected:
    temp_dir dir;
    test_supernode sn;
    notify_listener listener{dir.path + "/notify"};

    void SetUp() override {
        if (!service_notifications_built()) GTEST_SKIP() << "built without libsystemd";
        ASSERT_TRUE(listener.bound());
    }
    void TearDown() override { show_output_on_failure(sn.proc); }
};

}  // namespace

TEST_F(Service, ReadyAfterTheBindReloadOnSighupStoppingOnSigterm) {
    const std::string list = dir.write("community.list", "alpha\n");
    ASSERT_TRUE(sn.start({"-c", list}, {listener.env()})) << sn.log();

    auto ready = listener.next_starting("READY=1");
    ASSERT_TRUE(ready.has_value()) << sn.log();
    EXPECT_TRUE(port_is_taken(sn.port, 0)) << "ready before the main port was bound";
    EXPECT_TRUE(port_is_taken(sn.mgmt_port, 0x7f000001u)) << "ready before the management port was bound";
    auto status = listener.next_starting("STATUS=");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(without_workers(*status), "STATUS=communities 1, edges 0, federated supernodes 0");

    EXPECT_TRUE(registers(sn.port, "alpha", 1));
    EXPECT_FALSE(registers(sn.port, "beta", 2));
    // Refreshed every few seconds once it has changed.
    const auto changed = listener.next_starting("STATUS=communities 1, edges 1, federated supernodes 0", 15s);
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(without_workers(*changed), "STATUS=communities 1, edges 1, federated supernodes 0");

    // The new list admits only beta; the reload is announced around it.
    dir.write("community.list", "beta\n");
    sn.proc.signal(SIGHUP);
    auto reloading = listener.next_starting("RELOADING=1");
    ASSERT_TRUE(reloading.has_value()) << sn.log();
    EXPECT_TRUE(std::regex_match(*reloading, std::regex("RELOADING=1\nMONOTONIC_USEC=[1-9][0-9]*"))) << *reloading;
    ASSERT_TRUE(listener.next_starting("READY=1").has_value()) << sn.log();
    EXPECT_TRUE(sn.wait_for_count("loaded 1 fixed-name communities from " + list, 2));
    EXPECT_TRUE(registers(sn.port, "beta", 3));
    EXPECT_FALSE(registers(sn.port, "alpha", 4));

    sn.proc.signal(SIGTERM);
    EXPECT_TRUE(listener.next_starting("STOPPING=1").has_value()) << sn.log();
    auto exit_status = sn.proc.wait_exit(10s);
    ASSERT_TRUE(exit_status.has_value());
    EXPECT_EQ(*exit_status, 0);
}

TEST_F(Service, ABrokenListOnSighupIsLoggedAndAnnouncedLikeAnyReload) {
    const std::string list = dir.write("community.list", "alpha\n");
    ASSERT_TRUE(sn.start({"-c", list}, {listener.env()})) << sn.log();
    ASSERT_TRUE(listener.next_starting("READY=1").has_value());
    ASSERT_EQ(::unlink(list.c_str()), 0);
    sn.proc.signal(SIGHUP);
    ASSERT_TRUE(listener.next_starting("RELOADING=1").has_value());
    ASSERT_TRUE(listener.next_starting("READY=1").has_value());
    EXPECT_TRUE(sn.wait_for_count("WARNING: File " + list + " not found", 1)) << sn.log();
    EXPECT_TRUE(sn.proc.running());
}

TEST_F(Service, WatchdogPingsArriveWhenAskedFor) {
    ASSERT_TRUE(sn.start({}, {listener.env(), "WATCHDOG_USEC=400000"})) << sn.log();
    ASSERT_TRUE(listener.next_starting("READY=1").has_value());
    // Pinged at half the interval: three pings well within a few seconds,
    // with nothing arriving for the supernode to do.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(listener.next_starting("WATCHDOG=1", 5s).has_value()) << "ping " << i;
}

// The journal reads "<N>" at the start of a line as its priority; the text
// after it is the line as written anywhere else.
TEST(Journal, LinesCarryTheirPriorityWhenTheStreamIsTheJournals) {
    test_supernode sn;
    sn.proc.journal_output = true;
    ASSERT_TRUE(sn.start()) << sn.log();
    sn.proc.signal(SIGTERM);
    ASSERT_TRUE(sn.proc.wait_exit(10s).has_value());

    const std::regex line_form("<[3-7]>\\d\\d/[A-Z][a-z]{2}/\\d{4} \\d\\d:\\d\\d:\\d\\d \\[[a-z_]+\\.cpp:\\d+\\] .*");
    struct expected_prefix {
        const char* text;
        const char* prefix;
    } cases[] = {
        {"WARNING: using default federation name", "<4>"},
        {"supernode is listening on UDP", "<5>"},
        {"supernode started", "<5>"},
        {"traceLevel is", "<7>"},
    };
    std::istringstream lines(sn.log());
    std::string line;
    std::size_t seen = 0;
    while (std::getline(lines, line)) {
        ++seen;
        EXPECT_TRUE(std::regex_match(line, line_form)) << line;
        for (const auto& c : cases) {
            if (line.find(c.text) != std::string::npos) {
                EXPECT_EQ(line.substr(0, 3), c.prefix) << line;
            }
        }
    }
    EXPECT_GT(seen, 4u);
    for (const auto& c : cases) EXPECT_NE(sn.log().find(c.text), std::string::npos) << c.text;
}

TEST(Journal, AStreamThatIsNotTheJournalsGetsNoPrefix) {
    test_supernode sn;
    ASSERT_TRUE(sn.start({}, {"JOURNAL_STREAM=1:2"})) << sn.log();
    EXPECT_EQ(sn.log().find('<'), std::string::npos) << sn.log();
}
