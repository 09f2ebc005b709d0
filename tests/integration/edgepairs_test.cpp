// The edgepairs load tool against the real supernode: in every mode it
// registers its edges, and every frame it sends arrives intact at every
// edge it is meant for. A tool that miscounted or misjudged frames would
// mislead whoever plans capacity with it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "sn_process.h"
#include "temp_dir.h"

namespace {

struct tool_run {
    std::string out;  // standard output
    int status = -1;  // exit status
};

// Runs the tool (killed after 60 s).
tool_run run_tool(const std::string& args) {
    tool_run r;
#ifdef QEV_EDGEPAIRS_BINARY
    const std::string command =
        "timeout -s KILL 60 " + std::string(QEV_EDGEPAIRS_BINARY) + " " + args + " 2>/dev/null";
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::fgets(buf, sizeof buf, p)) r.out += buf;
        const int st = ::pclose(p);
        if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    }
#else
    (void)args;
#endif
    return r;
}

std::map<std::string, std::string> key_values(const std::string& line) {
    std::map<std::string, std::string> kv;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        const auto eq = word.find('=');
        if (eq != std::string::npos) kv[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return kv;
}

}  // namespace

TEST(EdgePairs, DeliversEveryFrameIntactInEveryMode) {
#ifndef QEV_EDGEPAIRS_BINARY
    GTEST_SKIP() << "the load tools are built with -DQEV_BUILD_BENCH=ON";
#endif
    struct mode_case {
        const char* community;
        const char* flags;
        int copies;  // receivers of each frame with 2 pairs
    } cases[] = {
        {"lt-plain", "", 1},
        {"lt-plain-bc", "--broadcast", 3},
        {"lt-enc", "--encrypted", 1},
        {"lt-enc-bc", "--encrypted --broadcast", 3},
    };
    // Encrypted headers need a community the supernode knows by name.
    temp_dir dir;
    std::string names;
    for (const auto& c : cases) names += std::string(c.community) + "\n";
    // Without -v: nothing reads the supernode's output while the tool runs,
    // and debug lines for every frame would fill the pipe and stall it.
    sn_process sn;
    const uint16_t port = free_udp_port();
    ASSERT_TRUE(sn.start({"-p", "127.0.0.1:" + std::to_string(port), "-t", std::to_string(free_udp_port()), "-c",
                          dir.write("communities", names)}));
    ASSERT_TRUE(sn.wait_for_output("supernode started")) << sn.output();

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.community) + " " + c.flags);
        const std::string line = run_tool("--server 127.0.0.1:" + std::to_string(port) + " --community " +
                                          c.community + " --pairs 2 --rate 100 --seconds 1 " + c.flags)
                                     .out;
        auto kv = key_values(line);
        ASSERT_TRUE(kv.count("sent")) << line;
        EXPECT_EQ(kv["reg_acked"], "4/4");
        const long sent = std::stol(kv["sent"]);
        EXPECT_GT(sent, 20);
        EXPECT_EQ(std::stol(kv["received"]), sent * c.copies);
        EXPECT_EQ(kv["loss_pct"], "0.000");
        EXPECT_EQ(kv["bad"], "0") << kv["bad_first"];
        EXPECT_EQ(kv["gaps"], "0");
    }
    show_output_on_failure(sn);
}

// The tool loads whatever it is pointed at, so it must refuse a server off
// loopback and a run without bounds before it sends anything.
TEST(EdgePairs, RefusesServersOffLoopbackAndUnboundedRuns) {
#ifndef QEV_EDGEPAIRS_BINARY
    GTEST_SKIP() << "the load tools are built with -DQEV_BUILD_BENCH=ON";
#endif
    const uint16_t port = free_udp_port();
    const std::string loopback = "--server 127.0.0.1:" + std::to_string(port);
    const std::string refused[] = {
        "--server 10.1.2.3:" + std::to_string(port),
        "--server 0.0.0.0:" + std::to_string(port),
        "--server 128.0.0.1:" + std::to_string(port),
        loopback + " --seconds 601",
        loopback + " --seconds 0",
        loopback + " --pairs 0",
        loopback + " --payload 5",
        "--pairs 2",
    };
    for (const std::string& args : refused) {
        SCOPED_TRACE(args);
        const tool_run r = run_tool(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
    }
}

// Open loop, a command that stops the supernode for 400 ms under load: the
// tool sees the gap where the command ran, and what it counts lost is
// exactly what the kernel dropped at the sockets, less the registrations
// dropped with the frames (every registration that reached the supernode
// was answered). A tool that misplaced the gap or miscounted the lost
// frames would make a restart look better or worse than it is.
TEST(EdgePairs, OpenLoopCountsWhatAPausedServerDropped) {
#ifndef QEV_EDGEPAIRS_BINARY
    GTEST_SKIP() << "the load tools are built with -DQEV_BUILD_BENCH=ON";
#endif
    sn_process sn;
    const uint16_t port = free_udp_port();
    // The system's default receive buffer, which the pause overflows.
    ASSERT_TRUE(sn.start({"-p", "127.0.0.1:" + std::to_string(port), "-t", std::to_string(free_udp_port()),
                          "--rcvbuf", "0"}));
    ASSERT_TRUE(sn.wait_for_output("supernode started")) << sn.output();
    const std::string pid = std::to_string(sn.pid());
    // More than a default receive buffer holds while it is stopped (400
    // frames of 1 KB), and less than the supernode's queue to its control
    // thread takes when the backlog is read at once.
    const std::string line = run_tool("--server 127.0.0.1:" + std::to_string(port) +
                                      " --community lt-open --pairs 20 --rate 1000 --open-loop --seconds 3"
                                      " --reg-interval-ms 500 --restart-at-ms 1000 --restart-cmd 'kill -STOP " +
                                      pid + "; sleep 0.4; kill -CONT " + pid + "'")
                                 .out;
    auto kv = key_values(line);
    ASSERT_TRUE(kv.count("lost")) << line;
    EXPECT_EQ(kv["reg_acked"], "40/40");
    EXPECT_EQ(kv["restart_status"], "0");
    EXPECT_GE(std::stod(kv["gap_ms"]), 350) << line;
    // The gap lies within the command's run, however late a loaded machine
    // got it going.
    const double gap_at = std::stod(kv["gap_at_ms"]);
    const double ran_at = std::stod(kv["restart_at_ms"]);
    EXPECT_GE(ran_at, 1000) << line;
    EXPECT_GE(gap_at, ran_at - 20) << line;
    EXPECT_LE(gap_at + std::stod(kv["gap_ms"]), ran_at + std::stod(kv["restart_ms"]) + 1000) << line;
    const long unanswered = std::stol(kv["reg_sent"]) - std::stol(kv["reg_acks"]);
    EXPECT_GE(unanswered, 0);
    EXPECT_EQ(std::stol(kv["lost"]) + unanswered, std::stol(kv["server_drops"]) + std::stol(kv["edge_drops"]))
        << line;
    EXPECT_EQ(std::stol(kv["received"]) + std::stol(kv["lost"]), std::stol(kv["sent"]));
    for (const char* zero : {"bad", "duplicates", "stale", "naks", "mac_changes", "address_changes", "unmatched"})
        EXPECT_EQ(kv[zero], "0") << zero << ": " << line;
    // Every edge registered again after the pause.
    EXPECT_EQ(kv["restart_rereg_edges"], "40");
    show_output_on_failure(sn);
}
