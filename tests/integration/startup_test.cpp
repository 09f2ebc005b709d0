// Start-up, options as they show in the log and exit status, and stopping.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include "private_network.h"
#include "qev/exit_status.h"
#include "sn_process.h"
#include "temp_dir.h"

using namespace std::chrono_literals;

namespace {

std::string port_text(uint16_t p) {
    return std::to_string(p);
}

// A line of the log in its final format, e.g. "[main_loop.cpp:12] text".
std::regex log_line(const std::string& message) {
    // The message is inserted as a regular expression, so callers must escape brackets, as in
    // "\(main\)"; an unescaped dot matches any character. The groups at both ends tie the match to
    // one whole line: "supernode started" with more text after it on the same line would not
    // match.
    return std::regex(R"((^|\n)\d\d/[A-Z][a-z]{2}/\d{4} \d\d:\d\d:\d\d \[[A-Za-z_0-9.]+:\d+\] )" +
                      message + R"((\n|$))");
}

// Holds one supernode with its two ports, so that a test can name them in the log lines it expects
// and in the datagrams it sends.
struct running_sn {
    sn_process p;
    uint16_t main_port = free_udp_port();
    uint16_t mgmt_port = free_udp_port();
    bool start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-p", port_text(main_port), "-t", port_text(mgmt_port)};
        // Extra options go after the two port options, so the ports are already on the command
        // line when they are read.
        args.insert(args.end(), extra.begin(), extra.end());
        // Returns true only once the started message has been seen, so tests can send signals and
        // datagrams straight away. If the process can't be started, the wait is skipped.
        return p.start(args) && p.wait_for_output("supernode started");
    }
};

}  // namespace

TEST(Startup, ListensOnGivenPortsAndStopsOnInterrupt) {
    // Each signal gets a process of its own, since the first one ends the supernode it is sent to.
    for (int sig : {SIGINT, SIGTERM}) {
        running_sn sn;
        ASSERT_TRUE(sn.start({"-v"})) << sn.p.output();
        const std::string& out = sn.p.output();
        EXPECT_TRUE(std::regex_search(
            out, log_line("supernode is listening on UDP " + port_text(sn.main_port) + R"( \(main\))")))
            << out;
        EXPECT_TRUE(std::regex_search(out, log_line("supernode is listening on UDP " +
                                                    port_text(sn.mgmt_port) + R"( \(management\))")))
            << out;
        EXPECT_TRUE(std::regex_search(out, log_line("supernode started"))) << out;
        // The brackets around -F are escaped because log_line reads its argument as a pattern.
        EXPECT_TRUE(std::regex_search(
            out, log_line("WARNING: using default federation name; FOR TESTING ONLY, usage of a "
                          "custom federation name \\(-F\\) is highly recommended!")))
            << out;

        // Taken before the signal, so the 3 s limit below covers the whole stop. The 5 s given to
        // wait_exit is longer, so a slow stop is reported as slow and not as a missing exit.
        auto t0 = std::chrono::steady_clock::now();
        sn.p.signal(sig);
        auto status = sn.p.wait_exit(5s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0);
        // The stop wakes the loop's wait instead of letting it run out.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
        // The output is asked for again because this line is written after the signal.
        EXPECT_TRUE(std::regex_search(sn.p.output(), log_line("shutting down...")));
    }
}

TEST(Startup, SecondInterruptEndsAtOnce) {
    running_sn sn;
    ASSERT_TRUE(sn.start());
    sn.p.signal(SIGINT);
    // Ordinary signals don't queue: if the first is still pending, the two merge into one and the
    // process stops in the usual way. Status 0 is expected in either case, so the test doesn't
    // depend on the timing.
    sn.p.signal(SIGINT);
    auto status = sn.p.wait_exit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

TEST(Startup, EmptyManagementDatagramLeavesServerRunning) {
    running_sn sn;
    ASSERT_TRUE(sn.start());
    udp_client c;
    // A datagram of length 0 is valid in UDP: the receive call returns 0, which is neither an
    // error nor the end of a connection. Both ports get one.
    ASSERT_TRUE(c.send_to(sn.mgmt_port, "", 0));
    ASSERT_TRUE(c.send_to(sn.main_port, "", 0));
    // The test has no log line to wait for here, so a fixed pause gives the process time to read
    // both datagrams before it is checked.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(sn.p.running()) << sn.p.output();
}

// Help that was asked for ends with 0; help that follows a rejected value
// is a failed start, with the status for configuration errors.
TEST(Startup, HelpTexts) {
    struct help_case {
        std::vector<std::string> args;
        std::string expected;
        int status;
    } cases[] = {
        {{"-h"}, " general usage:  supernode <config file> (see supernode.conf)\n\n            or   supernode [-p [<local bind ip address>:]<local port>] \n", 0},
        {{"--help"}, " OPTIONS FOR THE UNDERLYING NETWORK CONNECTION\n", 0},
        {{"--he"}, " OPTIONS FOR THE UNDERLYING NETWORK CONNECTION\n", 0},
        {{"-a", "10.0.0.1-10.0.255.0/24"}, "  -h    shows this quick reference including all available options\n", EXIT_CONFIG_ERROR},
        {{"-l", "nohostport"}, "   basic usage:  supernode <config file> (see supernode.conf)\n", EXIT_CONFIG_ERROR},
        {{"--max-edges", "0"}, "  -h    shows this quick reference including all available options\n", EXIT_CONFIG_ERROR},
        {{"--workers", "65"}, "  -h    shows this quick reference including all available options\n", EXIT_CONFIG_ERROR},
        {{"/nonexistent/supernode.conf"}, "   basic usage:  supernode <config file> (see supernode.conf)\n", EXIT_CONFIG_ERROR},
    };
    for (const auto& c : cases) {
        sn_process p;
        ASSERT_TRUE(p.start(c.args));
        auto status = p.wait_exit(5s);
        ASSERT_TRUE(status.has_value()) << c.args[0];
        EXPECT_EQ(*status, c.status) << c.args[0];
        EXPECT_NE(p.output().find("\nWelcome to qev v.3.0-stable for "), std::string::npos) << c.args[0];
        EXPECT_NE(p.output().find(c.expected), std::string::npos) << c.args[0] << "\n" << p.output();
        EXPECT_EQ(p.output().find("'qev'"), std::string::npos) << "help shows the default password";
    }
}

TEST(Startup, RejectedOptionsLogTheirWarning) {
    struct reject_case {
        std::vector<std::string> args;
        std::string warning;
    } cases[] = {
        {{"-a", "10.0.255.0-10.0.0.0/24"},
         "WARNING: bad network range '10.0.255.0...10.0.0.0/24' in '10.0.255.0-10.0.0.0/24', "
         "defaulting to '10.128.0.0...10.255.255.0/24'"},
        {{"-a", "10.0.0.0-10.0.255.0/31"},
         "WARNING: bad prefix '31' in '10.0.0.0-10.0.255.0/31', defaulting to "
         "'10.128.0.0...10.255.255.0/24'"},
        {{"-a", "garbage"}, "WARNING: bad net-net/bit format 'garbage'."},
        {{"--workers", "0"}, "WARNING: bad value '0' for --workers, keeping 1"},
        {{"-l", "somehost"}, "WARNING: invalid -l format, missing port"},
        {{"-l", std::string(48, 'a') + ":1"}, "WARNING: size of -l argument too long: 50; maximum size is 48"},
    };
    for (const auto& c : cases) {
        sn_process p;
        ASSERT_TRUE(p.start(c.args));
        auto status = p.wait_exit(5s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, EXIT_CONFIG_ERROR);
        EXPECT_NE(p.output().find(c.warning), std::string::npos) << p.output();
        EXPECT_EQ(p.output().find("supernode started"), std::string::npos);
    }
}

TEST(Startup, NoArgumentsWithoutConfigFile) {
    temp_dir dir;
    sn_process p;
    // The directory is new and nothing has been written to it, so there is no supernode.conf to be
    // found there.
    ASSERT_TRUE(p.start({}, dir.path));
    auto status = p.wait_exit(5s);
    ASSERT_TRUE(status.has_value());
    // Unlike a missing file named on the command line, which HelpTexts expects to end with
    // EXIT_CONFIG_ERROR, a missing default file counts as a plain request for help.
    EXPECT_EQ(*status, 0);
    EXPECT_NE(p.output().find("WARNING: config file supernode.conf not found"), std::string::npos);
    EXPECT_NE(p.output().find("   basic usage:  supernode <config file>"), std::string::npos);
}

TEST(Startup, PortOptionForms) {
    uint16_t mgmt = free_udp_port();
    uint16_t main_port = free_udp_port();
    struct port_case {
        std::vector<std::string> args;
        uint16_t expect_main;
        std::string warning;
    } cases[] = {
        {{"-p", ":" + port_text(main_port)}, main_port,
         "WARNING: bad address to bind to, binding to any IP address"},
        {{"-p", "127.0.0.1:" + port_text(main_port)}, main_port, ""},
        {{"--local-port=" + port_text(main_port)}, main_port, ""},
    };
    for (const auto& c : cases) {
        sn_process p;
        std::vector<std::string> args = c.args;
        args.push_back("-t");
        args.push_back(port_text(mgmt));
        ASSERT_TRUE(p.start(args));
        ASSERT_TRUE(p.wait_for_output("supernode started")) << p.output();
        EXPECT_NE(p.output().find("supernode is listening on UDP " + port_text(c.expect_main) + " (main)"),
                  std::string::npos)
            << p.output();
        if (!c.warning.empty()) {
            EXPECT_NE(p.output().find(c.warning), std::string::npos) << p.output();
        }
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait_exit(5s), 0);
    }
}

// --version: one line, status 0, wherever it stands and whatever else is
// given; nothing is read or bound.
TEST(Startup, VersionPrintsOneLineAndStartsNothing) {
    temp_dir dir;
    const std::string ports = "-p " + port_text(free_udp_port()) + "\n-t " + port_text(free_udp_port()) + "\n";
    const std::string conf = dir.write("sn.conf", ports);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-p", port_text(free_udp_port()), "-t", port_text(free_udp_port()), "--version"},
          {conf, "-v", "--version"}, {conf, "--version", "--check-config"}}) {
        SCOPED_TRACE(args.back());
        sn_process p;
        ASSERT_TRUE(p.start(args));
        const auto status = p.wait_exit(5s);
        ASSERT_TRUE(status.has_value()) << p.output();
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(p.output(), "supernode 3.0-stable (qev-supernode " QEV_PROJECT_VERSION ")\n");
    }
}

// The secrets that the package ships as placeholders are published with it:
// a start refuses them, says which, shows neither and binds nothing.
TEST(Startup, PlaceholderSecretsAreRefused) {
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-F", "ChangeThisName"}, "ERROR: the federation name (-F) is still the placeholder of the shipped "
                                   "configuration; set a name of your own"},
        {{"-F", "ours", "--management-password=ChangeThisPassword"},
         "ERROR: the management password (--management-password) is still the placeholder of the shipped "
         "configuration; set one of your own"},
    };
    for (const auto& c : cases) {
        running_sn sn;
        std::vector<std::string> args = {"-p", port_text(sn.main_port), "-t", port_text(sn.mgmt_port)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(sn.p.start(args));
        const auto status = sn.p.wait_exit(5s);
        ASSERT_TRUE(status.has_value()) << sn.p.output();
        EXPECT_EQ(*status, EXIT_CONFIG_ERROR);
        const std::string& out = sn.p.output();
        EXPECT_NE(out.find("] " + c.line + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("listening"), std::string::npos) << out;
        EXPECT_EQ(out.find("ChangeThisPassword"), std::string::npos) << out;
    }
}

TEST(Startup, ConfigurationFileThenCommandLine) {
    temp_dir dir;
    uint16_t main_port = free_udp_port();
    uint16_t mgmt = free_udp_port();
    // Covers a comment, an option with "=", a quoted option with spaces around it, a line without
    // leading dashes and an empty line. The line without dashes must have no effect: the
    // management port is expected to stay the quoted one and not become 1.
    const std::string conf = dir.write("sn.conf", "# comment\n"
                                                  "-p=" + port_text(main_port) + "\n"
                                                  "  '--mgmt-port=" + port_text(mgmt) + "'  \n"
                                                  "mgmt-port 1\n"
                                                  "\n");
    sn_process p;
    // "-x" stops reading the command line before "-v", so no debug line shows.
    ASSERT_TRUE(p.start({conf, "-x", "-v", "-v"}));
    ASSERT_TRUE(p.wait_for_output("supernode started")) << p.output();
    EXPECT_NE(p.output().find("supernode is listening on UDP " + port_text(main_port) + " (main)"),
              std::string::npos);
    EXPECT_NE(p.output().find("supernode is listening on UDP " + port_text(mgmt) + " (management)"),
              std::string::npos);
    EXPECT_EQ(p.output().find("traceLevel is"), std::string::npos);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait_exit(5s), 0);
}

TEST(Startup, MainPortAlreadyBound) {
    uint16_t port = free_udp_port();
    int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // The address is left at zero, which means all local addresses, so the supernode's bind to
    // this port collides whichever local address it picks. The socket stays open until the process
    // has ended.
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    sn_process p;
    // The management port is a free one, so the main port is what makes the start fail.
    ASSERT_TRUE(p.start({"-p", port_text(port), "-t", port_text(free_udp_port())}));
    auto status = p.wait_exit(5s);
    ::close(blocker);
    // Checked after the blocking socket is closed, because a failed ASSERT leaves the test at once
    // and would leave the socket open.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 254);
    EXPECT_TRUE(std::regex_search(
        p.output(), log_line("ERROR: Bind error on local port " + port_text(port) + R"( \[Address already in use\])")))
        << p.output();
    EXPECT_TRUE(std::regex_search(p.output(), log_line("ERROR: failed to open main socket. Address already in use")))
        << p.output();
}

// The private network of hostile-traffic tests: only loopback, and it works.
TEST(PrivateNetwork, HasOnlyLoopbackAndItIsUp) {
    QEV_REQUIRE_PRIVATE_NETWORK();
    struct if_nameindex* names = if_nameindex();
    ASSERT_NE(names, nullptr);
    std::vector<std::string> found;
    // The array ends with an entry whose index is 0. The names are copied into strings, so they
    // outlive the release of the array on the next line.
    for (struct if_nameindex* i = names; i->if_index != 0; ++i) found.push_back(i->if_name);
    if_freenameindex(names);
    EXPECT_EQ(found, std::vector<std::string>{"lo"});
    udp_client a;
    udp_client b;
    const uint8_t bytes[] = {1, 2, 3};
    // An interface can be listed and still be down, so a datagram is sent from one socket to the
    // other to show that loopback carries traffic.
    ASSERT_TRUE(a.send_to(b.port(), bytes, sizeof bytes));
    EXPECT_TRUE(b.receive(std::chrono::milliseconds(2000)).has_value());
}

// A community list too large for the memory it may have: one line says why
// the process ends, and the status says it was memory.
TEST(Startup, OutOfMemoryLogsOneLineAndEndsWithItsStatus) {
    if (sanitizer_build()) GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    temp_dir dir;
    std::string list;
    // The list comes to about 6.7 MB, far below the limit by itself. What has to run out is the
    // memory for the entries: 64 MiB over 400000 communities is about 167 bytes each, with the
    // program's own needs not yet counted.
    for (int i = 0; i < 400000; ++i) list += "community-" + std::to_string(i) + "\n";
    const std::string path = dir.write("big.list", list);
    sn_process p;
    p.address_space_limit = std::size_t{64} << 20;
    ASSERT_TRUE(p.start({"-p", std::to_string(free_udp_port()), "-t", std::to_string(free_udp_port()), "-c", path}));
    auto status = p.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << p.output().substr(0, 2000);
    // A process passes just the low 8 bits of its status to its parent, so the constant is cut
    // down the same way before comparing.
    EXPECT_EQ(*status, EXIT_OUT_OF_MEMORY & 0xff);
    const std::string& out = p.output();
    // Starts at the last character but one, to step over the newline that ends the output. For
    // "a\nb\n" the search starts at index 2 and finds the newline at 1, just before the last line.
    // With a single line it finds nothing, and the search below starts at 0. Searching from there
    // demands that the error is in the last line, with nothing logged after it.
    const std::size_t last_line = out.rfind('\n', out.size() - 2);
    EXPECT_NE(out.find("ERROR: out of memory", last_line == std::string::npos ? 0 : last_line), std::string::npos)
        << out.substr(out.size() > 500 ? out.size() - 500 : 0);
    EXPECT_EQ(out.find("supernode started"), std::string::npos);
}

// The suite's worker switch puts "--workers N" where every start takes it,
// and nowhere that would change what the start does: not into a start
// without arguments (which would then leave supernode.conf unread and bind
// the default port), nor beside a count the test chose, nor after a
// configuration file that cannot be read.
TEST(TestSupport, TheWorkerSwitchAddsTheCountWhereAStartTakesIt) {
    temp_dir dir;
    const std::string conf = dir.write("sn.conf", "-p 12345\n");
    const std::string counted = dir.write("counted.conf", "-p 12345\nworkers 2\n");
    using args = std::vector<std::string>;
    const struct {
        args given;
        args expected;
    } cases[] = {
        {{"-p", "1", "-t"}, {"--workers", "4", "-p", "1", "-t"}},
        {{conf, "-x", "-v"}, {conf, "--workers", "4", "-x", "-v"}},
        {{conf}, {conf, "--workers", "4"}},
        {{}, {}},
        {{"-p", "1", "--workers", "2"}, {"-p", "1", "--workers", "2"}},
        {{"--workers=auto"}, {"--workers=auto"}},
        {{"--work", "3"}, {"--work", "3"}},
        {{counted, "-v"}, {counted, "-v"}},
        {{dir.path + "/absent.conf"}, {dir.path + "/absent.conf"}},
    };
    const char* saved = std::getenv("QEV_TEST_WORKERS");
    const std::string before = saved ? saved : "";
    ::setenv("QEV_TEST_WORKERS", "4", 1);
    EXPECT_EQ(test_workers(), 4u);
    for (const auto& c : cases) EXPECT_EQ(with_test_workers(c.given), c.expected) << ::testing::PrintToString(c.given);
    ::setenv("QEV_TEST_WORKERS", "1", 1);
    EXPECT_EQ(with_test_workers({"-p", "1"}), (args{"-p", "1"}));
    if (saved)
        ::setenv("QEV_TEST_WORKERS", before.c_str(), 1);
    else
        ::unsetenv("QEV_TEST_WORKERS");
}
