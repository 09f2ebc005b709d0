// What start-up makes of the ports and of the configuration it is given,
// with the real binary: one supernode per port, and --check-config, which
// reads everything a start reads and binds nothing.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <set>

#include "qev/exit_status.h"
#include "qev/socket_group.h"
#include "test_edge.h"
#include "workers_test.h"

using namespace std::chrono_literals;

namespace {

// An exit status keeps just the low eight bits of what a process returns, so the constant is cut
// the same way before it is compared. A constant of -2, for example, would reach the waiting
// parent as 254.
constexpr int SOCKET_FAILED_STATUS = EXIT_SOCKET_FAILED & 0xff;

// The initial -1 lies outside the 0 to 255 of a normal exit status, so a run that never started or
// never ended cannot pass for success or for a failed socket.
struct run_result {
    int status = -1;
    std::string output;
};

// Waits up to 10 seconds for the process to end and only then asks for its output, so that checks
// for a text that must be absent cover the whole run. A failed start gives an empty output, which
// would satisfy such checks; the callers therefore test the status as well.
run_result run_to_end(const std::vector<std::string>& args, const std::string& cwd = "") {
    sn_process p;
    if (!p.start(args, cwd)) return {};
    auto status = p.wait_exit(10s);
    return {status ? *status : -1, p.output()};
}

}  // namespace

// Without address reuse a second supernode cannot share either port.
TEST(OnePortOneSupernode, ASecondStartOnTheSamePortFails) {
    test_supernode first;
    ASSERT_TRUE(first.start()) << first.log();
    const std::string main_port = std::to_string(first.port);
    const std::string mgmt_port = std::to_string(first.mgmt_port);
    // Each case takes one port from the running supernode and a free one for the other socket, so
    // only one bind can clash and the expected lines show which socket failed.
    struct clash {
        std::vector<std::string> args;
        std::string bind_line;
        std::string failure;
    } cases[] = {
        {{"-p", main_port, "-t", std::to_string(free_udp_port())}, "Bind error on local port " + main_port,
         "ERROR: failed to open main socket. "},
        {{"-p", std::to_string(free_udp_port()), "-t", mgmt_port}, "Bind error on local port " + mgmt_port,
         "ERROR: failed to open management socket, "},
    };
    for (const auto& c : cases) {
        const run_result r = run_to_end(c.args);
        EXPECT_EQ(r.status, SOCKET_FAILED_STATUS) << r.output;
        EXPECT_NE(r.output.find(c.bind_line), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.failure), std::string::npos) << r.output;
        // Losing either socket must end the start before it is announced, also when the main port
        // itself was free, as in the second case.
        EXPECT_EQ(r.output.find("supernode started"), std::string::npos) << r.output;
    }
    // Checked after both clashes: neither failed start may bring down the supernode that holds the
    // ports.
    EXPECT_TRUE(first.proc.running());
}

// With more than one worker the main port is a group of sockets that share
// it, yet still one supernode: whatever the second one's workers, it meets
// the bind error and ends; a configuration check beside it passes, and a
// supernode on another address may use the same port number.
TEST(OnePortOneSupernode, ASocketGroupAdmitsNoSecondSupernode) {
    const struct {
        const char* first_workers;
        const char* second_workers;
    } cases[] = {{"4", "4"}, {"4", "1"}, {"1", "4"}, {"2", "3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first_workers) + " then " + c.second_workers);
        test_supernode first;
        ASSERT_TRUE(first.start({"--workers", c.first_workers})) << first.log();
        const std::string port = std::to_string(first.port);
        const run_result r = run_to_end({"-p", port, "-t", std::to_string(free_udp_port()), "--workers",
                                         c.second_workers});
        EXPECT_EQ(r.status, SOCKET_FAILED_STATUS) << r.output;
        EXPECT_NE(r.output.find("ERROR: Bind error on local port " + port + " [Address already in use]\n"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("ERROR: failed to open main socket. Address already in use"), std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("supernode started"), std::string::npos) << r.output;

        const run_result check = run_to_end({"-p", port, "-t", std::to_string(first.mgmt_port), "--workers",
                                             c.second_workers, "--check-config"});
        EXPECT_EQ(check.status, 0) << check.output;
        EXPECT_TRUE(first.proc.running());
    }
}

// The lock names the address: two supernodes with workers on two addresses
// of loopback share the port number, as lone sockets do.
TEST(OnePortOneSupernode, TwoAddressesShareAPortNumber) {
    test_supernode first;
    ASSERT_TRUE(first.start({"-p", "127.0.0.1:" + std::to_string(first.port), "--workers", "4"})) << first.log();
    test_supernode second;
    second.port = first.port;
    ASSERT_TRUE(second.start({"-p", "127.0.0.2:" + std::to_string(first.port), "--workers", "4"})) << second.log();
    EXPECT_TRUE(first.proc.running());
    EXPECT_TRUE(second.proc.running()) << second.log();
}

// A socket of the same user that joins the group on the very address and
// port (the kernel admits it: same user, SO_REUSEPORT) is never picked:
// while all four workers serve, edges whose sources the program spreads
// over every worker register and relay, and the late socket receives
// nothing.
TEST(OnePortOneSupernode, ASameUserSocketThatJoinsTheGroupReceivesNothing) {
    QEV_REQUIRE_SERVING_WORKERS();
    constexpr std::size_t WORKERS = 4;
    test_supernode sn;
    ASSERT_TRUE(sn.start({"-p", "127.0.0.1:" + std::to_string(sn.port), "--workers", std::to_string(WORKERS)}))
        << sn.log();
    const int intruder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ASSERT_EQ(::setsockopt(intruder, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(sn.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(intruder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);

    std::deque<test_edge> edges;
    std::set<std::size_t> workers;
    for (uint8_t i = 0; i < 64 && (workers.size() < WORKERS || i < 16); ++i) {
        test_edge& e = edges.emplace_back(sn.port, "joined", make_mac(0x02, 0x10, 0, 0, 0, i));
        workers.insert(socket_group_pick4(INADDR_LOOPBACK, e.port(), WORKERS));
        auto r = e.register_super();
        ASSERT_TRUE(r.has_value()) << "edge " << int(i) << " got no answer";
        ASSERT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
    }
    ASSERT_EQ(workers.size(), WORKERS);
    for (std::size_t i = 0; i < edges.size(); ++i) {
        auto m = probe(edges[i], edges[(i + 1) % edges.size()], "through " + std::to_string(i));
        ASSERT_TRUE(m.has_value()) << i;
        EXPECT_EQ(payload_text(*m), "through " + std::to_string(i));
    }
    uint8_t buf[MAX_DATAGRAM];
    EXPECT_LT(::recv(intruder, buf, sizeof buf, MSG_DONTWAIT), 0) << "the socket that joined late got a datagram";
    ::close(intruder);
    show_output_on_failure(sn.proc);
}

// A good configuration passes while another supernode holds its very ports:
// the check binds nothing.
TEST(CheckConfig, AGoodConfigurationPassesAndBindsNothing) {
    test_supernode running;
    ASSERT_TRUE(running.start()) << running.log();
    temp_dir dir;
    // Two of these lines are fixed names, alpha and beta; the comment does not count and guest-.*
    // is a pattern. That gives the "loaded 2 fixed-name communities" expected below, and beta also
    // covers an entry with a valid network.
    const std::string list = dir.write("community.list", "# ours\nalpha\nguest-.*\nbeta 10.1.2.0/24\n");
    const std::string conf = dir.write("supernode.conf", "-p " + std::to_string(running.port) + "\n-t " +
                                                             std::to_string(running.mgmt_port) + "\n-c " + list +
                                                             "\n-F ours\n");
    // The same ports and list are given once through a configuration file and once as arguments.
    // The first element spells out its type because the loop's element type is deduced from it; a
    // bare inner brace list has no type to deduce.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{conf, "--check-config"}, {"-p", std::to_string(running.port), "-t",
                                                              std::to_string(running.mgmt_port), "-c", list,
                                                              "--check-config"}}) {
        const run_result r = run_to_end(args);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("configuration OK"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("loaded 2 fixed-name communities from " + list), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("listening"), std::string::npos) << r.output;
    }
    // The default federation's warning is shown but fails nothing.
    const run_result r = run_to_end({"-c", list, "--check-config"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("WARNING: using default federation name"), std::string::npos) << r.output;
}

TEST(CheckConfig, EveryProblemFailsWithTheConfigurationStatusAndShowsItsText) {
    temp_dir dir;
    const std::string good_list = dir.write("good.list", "alpha\n");
    const std::string warned_list = dir.write("warned.list", "alpha\nbeta 10.1.2.3/24\n");
    const std::string empty_list = dir.write("empty.list", "# nothing but comments\n");
    const std::string missing_list = dir.path + "/absent.list";
    const std::string flawed_list = dir.write("flawed.list", "alpha\nguest-[0-9+\n");
    // 43 key characters, one of them outside the key alphabet.
    const std::string bad_key_list = dir.write("badkey.list", "office\n* alice " + std::string(21, 'A') + "~" +
                                                                  std::string(21, 'A') + "\n");
    struct problem {
        const char* what;
        std::string conf;
        std::string shown;
    } cases[] = {
        {"rejected option line", "-c " + good_list + "\n-a garbage\n", "bad net-net/bit format 'garbage'"},
        {"rejected -l", "-c " + good_list + "\n-l nohostport\n", "invalid -l format, missing port"},
        {"fallback to a default", "-c " + good_list + "\n-t 0\n", "bad management port format, defaulting to 5645"},
        {"unrecognised option", "-c " + good_list + "\n--no-such-option\n", "'--no-such-option' not recognised"},
        {"warned list line", "-c " + warned_list + "\n", "bad network '10.1.2.3/24' in '10.1.2.3/24'"},
        {"list without entries", "-c " + empty_list + "\n", "does not contain any valid community names"},
        {"missing list", "-c " + missing_list + "\n", "File " + missing_list + " not found"},
        {"bad key character", "-c " + bad_key_list + "\n", "ascii_to_bin encountered the unknown character '~'"},
        {"main port above 65535", "-c " + good_list + "\n-p 99999\n", "bad local port format, defaulting to 7654"},
        {"management port above 65535", "-c " + good_list + "\n-t 70000\n",
         "bad management port format, defaulting to 5645"},
        {"pattern never closed", "-c " + flawed_list + "\n",
         flawed_list + ":2: pattern 'guest-[0-9+' has a '[' that is never closed, so it admits no name"},
        {"list that is a directory", "-c " + dir.path + "\n",
         "community list " + dir.path + " cannot be read: Is a directory"},
        {"placeholder password", "-c " + good_list + "\n--management-password=ChangeThisPassword\n",
         "the management password (--management-password) is still the placeholder of the shipped configuration"},
    };
    for (const auto& c : cases) {
        const std::string conf = dir.write("supernode.conf", c.conf + "-F ours\n");
        const run_result r = run_to_end({conf, "--check-config"});
        EXPECT_EQ(r.status, EXIT_CONFIG_ERROR) << c.what << "\n" << r.output;
        EXPECT_NE(r.output.find(c.shown), std::string::npos) << c.what << "\n" << r.output;
        EXPECT_EQ(r.output.find("configuration OK"), std::string::npos) << c.what;
        EXPECT_EQ(r.output.find("listening"), std::string::npos) << c.what;
    }
    // A configuration file that cannot be opened fails the check too.
    const run_result r = run_to_end({dir.path + "/absent.conf", "--check-config"});
    EXPECT_EQ(r.status, EXIT_CONFIG_ERROR) << r.output;
    EXPECT_NE(r.output.find("config file " + dir.path + "/absent.conf not found"), std::string::npos) << r.output;
}
