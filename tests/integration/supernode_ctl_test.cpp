// supernode-ctl against the running supernode: every command as a table and
// as JSON rows (those equal to what the management port itself sends),
// status, metrics checked by promtool, the management password from a file
// and from the environment, and the exit statuses of refusals, silence and
// bad usage.
#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include <nlohmann/json.hpp>

#include "federation_support.h"
#include "temp_dir.h"
#include "test_edge.h"
#include "tool_run.h"

using namespace std::chrono_literals;

namespace {

#ifdef SUPERNODE_CTL_BINARY
// The build passes the tool's path in; without it CTL is null, and each test then skips before
// running anything.
const char* const CTL = SUPERNODE_CTL_BINARY;
#else
const char* const CTL = nullptr;
#endif

// The name is the five characters a"b\c. A table doubles only the backslash, while JSON and a
// metrics label escape the quote as well.
const std::string ODD = "a\"b\\c";  // a community name that needs escaping everywhere

// The final newline yields no extra element: "x\ny\n" gives two lines and empty text gives none,
// so the size can be compared with a count of rows. Blank lines in between are kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The management port's rows without framing, as the tool must print them.
std::vector<mgmt_row> direct_rows(uint16_t mgmt_port, const std::string& command, const std::string& community = "",
                                  bool filter = false) {
    udp_client client;
    // An ASSERT cannot be used in a function that returns a value, so a failed read is recorded
    // here and the function goes on with no rows.
    std::optional<std::vector<mgmt_row>> rows = mgmt_read(client, mgmt_port, command);
    EXPECT_TRUE(rows) << command;
    std::vector<mgmt_row> out;
    for (mgmt_row row : rows.value_or(std::vector<mgmt_row>{})) {
        if (filter && row_value(row, "community") != community) continue;
        // The tool prints neither member, so they have to go before rows are compared for
        // equality.
        row.erase("_tag");
        row.erase("_type");
        out.push_back(std::move(row));
    }
    return out;
}

// The tool's --json output, a row a line, in the same form.
std::vector<mgmt_row> json_rows(const std::string& out) {
    std::vector<mgmt_row> rows;
    for (const std::string& line : lines_of(out)) {
        // With exceptions turned off, a malformed line parses to a discarded value. It then fails
        // the object check with the line shown, instead of ending the test with a throw.
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(j.is_object()) << line;
        if (!j.is_object()) continue;
        mgmt_row row;
        // Strings are taken without their quotes and other values as their JSON text, so the
        // number 3 becomes "3" and can equal the text the management port sent.
        for (auto it = j.begin(); it != j.end(); ++it)
            row[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
        rows.push_back(std::move(row));
    }
    return rows;
}

// Each test gets a fresh supernode with two edges in alpha, one in ODD and one federated
// supernode. The counts expected in the tests below follow from this, so a change here changes
// them too.
class SupernodeCtl : public ::testing::Test {
protected:
    test_supernode sn;
    // A deque constructs edges in place and does not move earlier ones when it grows.
    std::deque<test_edge> edges;
    uint16_t federated_port = free_udp_port();  // a named supernode that never answers

    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so ctl() is not reached with a
        // null CTL.
        if (!CTL) GTEST_SKIP() << "supernode-ctl is not built";
        ASSERT_TRUE(sn.start({"-l", "127.0.0.1:" + std::to_string(federated_port)})) << sn.log();
        const std::pair<std::string, uint8_t> members[] = {{"alpha", 1}, {"alpha", 2}, {ODD, 3}};
        // The number becomes the last byte of the MAC, so ODD's edge is 02:00:00:00:00:03.
        for (const auto& [community, n] : members) {
            edges.emplace_back(sn.port, community, make_mac(2, 0, 0, 0, 0, n));
            ASSERT_TRUE(edges.back().register_super()) << sn.log();
        }
    }

    tool_result ctl(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
        // The port option goes in front of whatever the test passes, so args may begin with
        // options or with the command.
        args.insert(args.begin(), {"-t", std::to_string(sn.mgmt_port)});
        return run_tool(CTL, args, env);
    }
};

// Each read command: its table (the headers, then a line per row holding
// the row's key member) and its JSON rows, equal to the port's own.
TEST_F(SupernodeCtl, EveryReadCommandAsTableAndAsJson) {
    struct read_case {
        std::vector<std::string> args;
        std::string command;    // what the port is asked directly
        std::string community;  // the rows kept, when `filter`
        bool filter;
        std::string headers;  // the start of the table's first line
        std::string key;      // a member whose value each table line shows
    };
    const read_case cases[] = {
        {{"communities"}, "communities", "", false, "COMMUNITY  FEDERATION  PURGEABLE  SUBNET", "ip4addr"},
        {{"edges"}, "edges", "", false, "COMMUNITY  MAC  ", "macaddr"},
        {{"edges", "alpha"}, "edges", "alpha", true, "COMMUNITY  MAC  ", "macaddr"},
        {{"supernodes"}, "edges", "-/-", true, "MAC  TAP ADDRESS  SOCKET", "sockaddr"},
        {{"timestamps"}, "timestamps", "", false, "STARTED", ""},
        {{"packetstats"}, "packetstats", "", false, "TYPE", "type"},
        {{"drops"}, "drops", "", false, "REASON", "reason"},
        {{"traffic"}, "traffic", "", false, "COUNTER ", "counter"},
        {{"info"}, "info", "", false, "VERSION", "version"},
        {{"help"}, "help", "", false, "COMMAND", "cmd"},
        {{"verbose"}, "verbose", "", false, "VERBOSITY", "traceLevel"},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const std::vector<mgmt_row> want = direct_rows(sn.mgmt_port, c.command, c.community, c.filter);
        ASSERT_FALSE(want.empty());

        const tool_result table = ctl(c.args);
        ASSERT_EQ(table.status, 0) << table.err;
        const std::vector<std::string> lines = lines_of(table.out);
        ASSERT_EQ(lines.size(), want.size() + 1) << table.out;
        EXPECT_EQ(lines[0].rfind(c.headers, 0), 0u) << table.out;
        for (std::size_t i = 0; i < want.size() && !c.key.empty(); ++i)
            EXPECT_NE(lines[i + 1].find(row_value(want[i], c.key)), std::string::npos) << table.out;

        std::vector<std::string> json_args = c.args;
        json_args.insert(json_args.begin(), "--json");
        const tool_result json = ctl(json_args);
        ASSERT_EQ(json.status, 0) << json.err;
        EXPECT_EQ(json_rows(json.out), want) << json.out;
    }
}

TEST_F(SupernodeCtl, TablesShowPeopleTheirUnits) {
    const tool_result t = ctl({"timestamps"});
    ASSERT_EQ(t.status, 0) << t.err;
    // Just started, one registration a moment ago, nothing forwarded.
    EXPECT_NE(t.out.find("s ago"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("never"), std::string::npos) << t.out;
    const tool_result e = ctl({"edges", ODD});
    ASSERT_EQ(e.status, 0) << e.err;
    // The name's backslash is shown escaped, so that no name can fake a line.
    const std::vector<std::string> lines = lines_of(e.out);
    ASSERT_EQ(lines.size(), 2u) << e.out;
    // The literal stands for a"b\\c and two spaces: the quote is unchanged, the backslash doubled,
    // and the column gap shows that the name ends there.
    EXPECT_EQ(lines[1].rfind("a\"b\\\\c  ", 0), 0u) << e.out;
    EXPECT_NE(lines[1].find("02:00:00:00:00:03"), std::string::npos) << e.out;
}

TEST_F(SupernodeCtl, StatusIsOneScreenOrOneObject) {
    const tool_result screen = ctl({"status"});
    ASSERT_EQ(screen.status, 0) << screen.err;
    for (const char* line : {"communities:           2", "edges:                 3", "federated supernodes:  1",
                             "registrations:         3 received, 0 refused (NAK)",
                             "frames relayed:        0 unicast, 0 broadcast copies",
                             "to supernodes:         0 datagrams (registration 0, query 0, unknown destination 0, "
                             "broadcast 0, remote edge 0)"})
        EXPECT_NE(screen.out.find(line), std::string::npos) << line << "\n" << screen.out;

    const tool_result json = ctl({"status", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    ASSERT_EQ(lines_of(json.out).size(), 1u) << json.out;
    const nlohmann::json o = nlohmann::json::parse(json.out);
    EXPECT_EQ(o["communities"], 2);
    EXPECT_EQ(o["edges"], 3);
    EXPECT_EQ(o["federation_supernodes"], 1);
    EXPECT_EQ(o["version"], row_value(direct_rows(sn.mgmt_port, "info").at(0), "version"));
    std::string packetstats;
    for (const nlohmann::json& row : o["packetstats"]) packetstats += row.dump() + "\n";
    EXPECT_EQ(json_rows(packetstats), direct_rows(sn.mgmt_port, "packetstats"));
    std::string traffic;
    for (const nlohmann::json& row : o["traffic"]) traffic += row.dump() + "\n";
    EXPECT_EQ(json_rows(traffic), direct_rows(sn.mgmt_port, "traffic"));
}

TEST_F(SupernodeCtl, MetricsCountEdgesByCommunityAndPassPromtool) {
    const tool_result m = ctl({"metrics"});
    ASSERT_EQ(m.status, 0) << m.err;
    // The newline in each sample pins the whole value: "2\n" does not match 20.
    for (const std::string sample : {"qev_supernode_up 1\n", "qev_supernode_communities 2\n",
                                     "qev_supernode_edges{community=\"alpha\"} 2\n",
                                     "qev_supernode_edges{community=\"a\\\"b\\\\c\"} 1\n",
                                     "qev_supernode_federation_supernodes 1\n",
                                     "qev_supernode_packets_total{kind=\"reg_super\",direction=\"rx\"} 3\n"})
        EXPECT_NE(m.out.find(sample), std::string::npos) << sample << m.out;
    // The samples above are checked even where promtool is missing; only the syntax check is
    // skipped.
    if (run_tool("/bin/sh", {"-c", "command -v promtool"}).status != 0)
        GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
    temp_dir dir;
    // The file's path is handed to the shell as $0 and quoted there, so it is not parsed as part
    // of the command.
    const tool_result check = run_tool("/bin/sh", {"-c", "promtool check metrics < \"$0\"", dir.write("m", m.out)});
    EXPECT_EQ(check.status, 0) << check.out << check.err << m.out;
}

// A supernode with a password and a community list: writes pass with the
// password from a file or the environment and do what they say; a wrong
// one is refused.
TEST(SupernodeCtlWrites, NeedThePasswordFromAFileOrTheEnvironment) {
    if (!CTL) GTEST_SKIP() << "supernode-ctl is not built";
    temp_dir dir;
    const std::string list = dir.write("communities", "alpha\n");
    const std::string good = dir.write("good", "s3cret\nsecond line ignored\n");
    const std::string bad = dir.write("bad", "wrong\n");
    test_supernode sn;
    ASSERT_TRUE(sn.start({"-c", list, "--management-password", "s3cret"})) << sn.log();
    const std::vector<std::string> port = {"-t", std::to_string(sn.mgmt_port)};
    auto ctl = [&](std::vector<std::string> args, const std::vector<std::string>& env) {
        args.insert(args.begin(), port.begin(), port.end());
        return run_tool(CTL, args, env);
    };
    // The level is read straight from the port, so a write counts only if the supernode changed,
    // whatever the tool reported.
    auto level = [&] { return row_value(direct_rows(sn.mgmt_port, "verbose").at(0), "traceLevel"); };
    const std::vector<std::string> no_env = {"QEV_MGMT_PASSWORD"};

    tool_result r = ctl({"--password-file", good, "verbose", "1"}, no_env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(level(), "1");
    r = ctl({"verbose", "2"}, {"QEV_MGMT_PASSWORD=s3cret"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(level(), "2");
    // The file wins over the environment.
    for (const auto& [args, env] : {std::pair{std::vector<std::string>{"--password-file", bad, "verbose", "4"},
                                              std::vector<std::string>{"QEV_MGMT_PASSWORD=s3cret"}},
                                    std::pair{std::vector<std::string>{"verbose", "4"}, no_env}}) {
        r = ctl(args, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("badauth"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Both refused writes asked for 4, so the 2 set before must still stand.
    EXPECT_EQ(level(), "2");

    // This overwrites the file given with -c, which the supernode reads again on reload.
    dir.write("communities", "alpha\nbeta\n");
    r = ctl({"reload"}, {"QEV_MGMT_PASSWORD=s3cret"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(direct_rows(sn.mgmt_port, "communities").size(), 3u);  // the federation, alpha, beta

    r = ctl({"--json", "stop"}, {"QEV_MGMT_PASSWORD=s3cret"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"keep_running\":0}\n");
    // The reply alone does not show that the supernode stopped; its process must also end with
    // status 0.
    EXPECT_EQ(sn.proc.wait_exit(10s), 0);
}

TEST(SupernodeCtlErrors, RefusalIsOneSilenceIsThree) {
    if (!CTL) GTEST_SKIP() << "supernode-ctl is not built";
    test_supernode sn;
    ASSERT_TRUE(sn.start()) << sn.log();
    // Reload without a community list: the supernode answers nofile.
    tool_result r = run_tool(CTL, {"-t", std::to_string(sn.mgmt_port), "reload"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nofile"), std::string::npos) << r.err;

    // Nothing is expected to listen on this port, so the tool has to run into its time-out.
    const std::string closed = std::to_string(free_udp_port());
    for (const char* command : {"info", "status", "metrics"}) {
        r = run_tool(CTL, {"-t", closed, "--timeout", "1", command});
        EXPECT_EQ(r.status, 3) << command;
        // The time-out is 1 s, so a command that waited it out three times in a row would fail
        // here.
        EXPECT_LT(r.elapsed, 3s) << command;
        EXPECT_NE(r.err.find("no answer"), std::string::npos) << r.err;
        // metrics still prints its text, which says the supernode is down.
        const bool metrics = std::string(command) == "metrics";
        EXPECT_EQ(r.out.empty(), !metrics) << r.out;
        if (metrics) {
            EXPECT_EQ(lines_of(r.out).back(), "qev_supernode_up 0") << r.out;
        }
    }
}

TEST(SupernodeCtlErrors, BadUsageIsTwo) {
    if (!CTL) GTEST_SKIP() << "supernode-ctl is not built";
    // These are a missing or unknown command, surplus arguments, an unknown option, values that
    // are not numbers or are zero, --json with metrics, and an unreadable password file. That last
    // case uses a free port so that its stop cannot reach a running supernode.
    const std::vector<std::string> cases[] = {
        {},
        {"bogus"},
        {"info", "extra"},
        {"edges", "alpha", "beta"},
        {"--bogus", "info"},
        {"verbose", "high"},
        {"--port", "0", "info"},
        {"--timeout", "0", "info"},
        {"--json", "metrics"},
        {"--password-file", "/nonexistent/pw", "-t", std::to_string(free_udp_port()), "stop"},
    };
    for (const auto& args : cases) {
        std::string text;
        for (const auto& a : args) text += a + " ";
        const tool_result r = run_tool(CTL, args);
        // Status 2 also shows that the tool gave up before asking: no supernode is started here,
        // and silence would give 3.
        EXPECT_EQ(r.status, 2) << text << r.err;
        EXPECT_EQ(r.out, "") << text;
        EXPECT_NE(r.err, "") << text;
    }
}

}  // namespace
