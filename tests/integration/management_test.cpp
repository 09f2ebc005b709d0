// The management port of the running binary: the text console, the status
// table, community reloads, the JSON error rows and every command's rows,
// verbosity, stopping, the management password and the debug log.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <deque>
#include <optional>
#include <regex>
#include <utility>

#include "json_row.h"
#include "qev/drops.h"
#include "test_edge.h"
#include "tsan_test.h"

using namespace std::chrono_literals;

namespace {

const std::string HELP =
    "Help for supernode management console:\n"
    "\thelp                 | This help message\n"
    "\treload_communities   | Reloads communities and user's public keys\n"
    "\t<enter>              | Display status and statistics\n";
const std::string HEADER =
    " ### | TAP                 | MAC               | EDGE                      | HINT            | LAST SEEN\n";
const std::string NO_FILE = "No community file provided (-c command line option)\n";
const char* const COMMANDS[] = {"supernodes", "stop",        "verbose",    "reload_communities", "communities",
                                "edges",      "timestamps", "packetstats", "help",
                                "drops",      "info",       "remote_edges", "traffic"};

std::string rule(char c) { return std::string(104, c) + "\n"; }

std::string pad(const std::string& s, std::size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string regex_quote(const std::string& s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

// ---- the supernode and its management port ----

struct managed_sn {
    sn_process proc;
    uint16_t port = free_udp_port();
    uint16_t mgmt_port = free_udp_port();
    // All requests of a test share this client. json() and status() therefore read up to the
    // closing datagram, so that leftovers are not mistaken for the answer to the next request.
    udp_client mgmt;

    // Runs after the fixture's TearDown, so the output has already been shown when the process is
    // told to end. A test that stopped the supernode itself skips the signal.
    ~managed_sn() {
        if (proc.running()) {
            proc.signal(SIGTERM);
            proc.wait_exit(5s);
        }
    }
    // The ports come first and the extra options after them. The wait for the log line holds back
    // the first request until startup is reported; it is skipped if the process could not be
    // launched.
    bool start(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"-p", std::to_string(port), "-t", std::to_string(mgmt_port)};
        args.insert(args.end(), extra.begin(), extra.end());
        return proc.start(args) && proc.wait_for_output("supernode started");
    }

    // Reads a single datagram. A failed send and three seconds of silence both give nullopt, which
    // equals no string, so a comparison with the expected text fails in either case.
    std::optional<std::string> ask(const std::string& text) {
        if (!mgmt.send_to(mgmt_port, text)) return std::nullopt;
        return mgmt.receive_text(3s);
    }
    // The rows of one JSON request: a lone error row, or begin to end.
    std::vector<std::string> json(const std::string& text) {
        // On a failed send or a timeout the rows so far are returned, possibly none. Callers
        // notice this by comparing the row count or the whole vector.
        std::vector<std::string> rows;
        if (!mgmt.send_to(mgmt_port, text)) return rows;
        while (auto r = mgmt.receive_text(3s)) {
            rows.push_back(*r);
            // A request refused outright gets one error row and no end row, so waiting further
            // would only run into the timeout. The size check limits this to the first row: inside
            // a begin/end frame, reading goes on to the end row.
            if (rows.size() == 1 && r->find("\"_type\":\"error\"") != std::string::npos) break;
            if (r->find("\"_type\":\"end\"") != std::string::npos) break;
        }
        return rows;
    }
    // The status table up to its statistics datagram.
    std::vector<std::string> status() {
        std::vector<std::string> parts;
        if (!mgmt.send_to(mgmt_port, "\n")) return parts;
        while (auto r = mgmt.receive_text(3s)) {
            parts.push_back(*r);
            // The two spaces are part of the marker. It occurs in the statistics text, which
            // closes the table.
            if (r->find("last reg  ") != std::string::npos) break;
        }
        return parts;
    }
    // The value of `key` in the single row of a command.
    std::string value(const std::string& request, const std::string& key) {
        auto rows = json(request);
        // Three rows are begin, the one data row and end. Any other count comes back as text such
        // as "<1 rows>" for a refused request, so the failure message shows what happened and
        // rows[1] is never read out of range.
        if (rows.size() != 3) return "<" + std::to_string(rows.size()) + " rows>";
        auto row = parse_json_object(rows[1]);
        return row ? member(*row, key) : "<not json: " + rows[1] + ">";
    }
};

std::string error_row(const std::string& tag, const std::string& code) {
    return "{\"_tag\":\"" + tag + "\",\"_type\":\"error\",\"error\":\"" + code + "\"}\n";
}

// Each test gets a fresh fixture, hence its own process and ports. Starting is left to the test
// body rather than SetUp because the command line options differ between tests.
class Management : public ::testing::Test {
protected:
    managed_sn sn;
    void start(const std::vector<std::string>& extra = {}) { ASSERT_TRUE(sn.start(extra)) << sn.proc.output(); }
    void TearDown() override { show_output_on_failure(sn.proc); }
};

}  // namespace

TEST_F(Management, ConsoleHelpAndReloadWithoutFile) {
    start();
    // "helpme" is answered like "help", so the word only has to begin the request, and a trailing
    // newline makes no difference.
    for (const char* req : {"help", "?", "helpme", "help\n"}) EXPECT_EQ(sn.ask(req), HELP) << req;
    EXPECT_EQ(sn.ask("reload_communities\n"), NO_FILE);
    EXPECT_EQ(sn.ask("reload_communities"), NO_FILE);
    // Upper case is not a command: the status table answers.
    EXPECT_EQ(sn.ask("HELP").value_or("").rfind(HEADER, 0), 0u);
    // The table consists of two datagrams here and ask() took only the first. This one reads the
    // statistics so that they do not stay queued.
    sn.mgmt.receive_text(3s);
}

TEST_F(Management, StatusWithOnlyTheFederation) {
    start();
    auto parts = sn.status();
    // One datagram holds the column header together with the federation line, the other holds the
    // statistics. The assertion also protects the indexing below.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], HEADER + rule('=') + "FEDERATION '-/-'\n");
    // regex_match must cover the whole datagram. Only the times may vary; the counters are fixed,
    // and cur_cmnts is 1 because the federation counts as a community even without edges.
    EXPECT_TRUE(std::regex_match(parts[1], std::regex(regex_quote(rule('=')) +
                                                      R"(uptime \d+ \| edges 0 \| reg_sup 0 \| reg_nak 0 \| errors 0 \n)"
                                                      R"(fwd 0 \| broadcast 0 \| cur_cmnts 1\n)"
                                                      R"(last_fwd  \d+ sec ago \| last reg  \d+ sec ago\n\n)")))
        << parts[1];
    // Nothing follows the statistics.
    EXPECT_TRUE(sn.mgmt.receive_all(300ms).empty());
}

TEST_F(Management, StatusListsEdgesOfTwoCommunities) {
    start();
    struct edge_case {
        const char* community;
        uint8_t host;
        const char* desc;
    } specs[] = {{"alpha", 1, "alpha-one"}, {"alpha", 2, "alpha-two"}, {"beta", 3, "beta-one"}};
    // A deque constructs the edges in place and never moves them when it grows, so test_edge need
    // not be movable.
    std::deque<test_edge> edges;
    for (const auto& s : specs) {
        edges.emplace_back(sn.port, s.community, make_mac(0x02, 0, 0, 0, 0, s.host));
        auto r = edges.back().register_super({.tap_addr = ipv4(10, 0, 0, s.host), .tap_prefix = 24, .desc = s.desc});
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
    }

    auto parts = sn.status();
    // The seven parts are the header with the federation, the alpha heading, its two edges, the
    // beta heading, its one edge and the statistics.
    ASSERT_EQ(parts.size(), 7u);
    EXPECT_EQ(parts[0], HEADER + rule('=') + "FEDERATION '-/-'\n");
    EXPECT_EQ(parts[1], rule('-') + "COMMUNITY 'alpha'\n");
    EXPECT_EQ(parts[4], rule('-') + "COMMUNITY 'beta'\n");
    // Index of the datagram that holds the row of specs[i]; parts 1 and 4 are the community
    // headings. The row numbers below restart at 1 in each community.
    const std::size_t row_part[] = {2, 3, 5};
    const unsigned row_number[] = {1, 2, 1};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& s = specs[i];
        // Everything up to the last column is known in advance, including the port the edge sends
        // from. LAST SEEN is right-aligned in nine characters, and the pattern below accepts one
        // digit there, so an edge may have been seen up to 9 seconds ago.
        const std::string fixed = "   " + std::to_string(row_number[i]) + " | " +
                                  pad("10.0.0." + std::to_string(s.host) + "/24", 19) + " | " +
                                  mac_text(edges[i].mac) + " | " + pad(sock_text(edges[i].public_sock()), 21) +
                                  "     | " + pad(s.desc, 15) + " | ";
        EXPECT_TRUE(std::regex_match(parts[row_part[i]], std::regex(regex_quote(fixed) + R"( {8}[0-9]\n)")))
            << "got:  [" << parts[row_part[i]] << "]\nwant: [" << fixed << "        0]";
    }
    // Each of the three edges registered once, which gives reg_sup 3. The three communities are
    // alpha, beta and the federation.
    EXPECT_TRUE(std::regex_match(parts[6], std::regex(regex_quote(rule('=')) +
                                                      R"(uptime \d+ \| edges 3 \| reg_sup 3 \| reg_nak 0 \| errors 0 \n)"
                                                      R"(fwd 0 \| broadcast 0 \| cur_cmnts 3\n)"
                                                      R"(last_fwd  \d+ sec ago \| last reg  [0-9] sec ago\n\n)")))
        << parts[6];
}

TEST_F(Management, ReloadAppliesAChangedCommunityList) {
    temp_dir dir;
    const std::string path = dir.write("communities", "alpha\nbeta\n");
    start({"-c", path});

    // Reloading the unchanged file must succeed and leave beta usable, which the registration of
    // b1 confirms before the list is altered.
    EXPECT_EQ(sn.ask("reload_communities\n"), "OK.\n");
    test_edge b1(sn.port, "beta", make_mac(0x02, 0, 0, 0, 0, 0x21));
    auto r = b1.register_super();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);

    // beta is no longer listed: after the reload it is refused.
    dir.write("communities", "alpha\n");
    EXPECT_EQ(sn.ask("reload_communities"), "OK.\n");
    test_edge b2(sn.port, "beta", make_mac(0x02, 0, 0, 0, 0, 0x22));
    // Silence and any reply other than an ACK both count as refusal, so the wait is shorter. A new
    // MAC keeps the record of b1 from influencing the result.
    auto refused = b2.register_super({}, 1500ms);
    EXPECT_FALSE(refused.has_value() && refused->hdr.msg_type == MSG_TYPE_REGISTER_SUPER_ACK);
    // Shows that the refusal concerns beta alone and that the listed community still accepts edges
    // after the reload.
    test_edge a1(sn.port, "alpha", make_mac(0x02, 0, 0, 0, 0, 0x23));
    auto accepted = a1.register_super();
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);

    // The JSON form reports the loader's result; a vanished file is -1.
    EXPECT_EQ(sn.value("w 1:1:qev reload_communities", "ok"), "0");
    std::remove(path.c_str());
    // 4294967295 is 2^32 - 1, the loader's -1 printed as an unsigned 32-bit number.
    EXPECT_EQ(sn.value("w 1:1:qev reload_communities", "ok"), "4294967295");
    EXPECT_EQ(sn.ask("reload_communities"),
              "Error while re-loading community file (not found or no valid content)\n");
}

TEST_F(Management, ErrorRowsCarryTheirTags) {
    start();
    // The tag is -1 while the request is too incomplete to be taken apart: "r 7" has no command,
    // so even its 7 is not echoed. Once a command follows, the 7 comes back. A wrong password is
    // refused even for a read, although reads without any password are answered.
    struct error_case {
        const char* request;
        std::string row;
    } cases[] = {
        {"x ", error_row("-1", "badtype")},
        {"r 7", error_row("-1", "nocmd")},
        {"r 7 nosuchcmd", error_row("7", "unknowncmd")},
        {"w 7:1:qev communities", error_row("7", "readonly")},
        {"w 7 verbose 3", error_row("7", "badauth")},
        {"r 7:1:wrong edges", error_row("7", "badauth")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sn.json(c.request), std::vector<std::string>{c.row}) << c.request;
        // json() stops at a first error row, so this separate wait is what proves that no begin,
        // end or second error follows.
        EXPECT_TRUE(sn.mgmt.receive_all(200ms).empty()) << c.request << ": more than the error row";
    }
}

TEST_F(Management, HelpRowsInTableOrderWithTheRequestTag) {
    start();
    // The tag is the first non-empty part before a colon, cut to nine characters: "abcdefghijkl"
    // gives "abcdefghi", "::7" gives "7" and "3:1:qev" gives "3".
    struct tag_case {
        const char* request;
        const char* tag;
    } cases[] = {{"r 1 help", "1"}, {"r abcdefghijkl help", "abcdefghi"}, {"r ::7 help", "7"},
                 {"s 3:1:qev help", "3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto rows = sn.json(c.request);
        ASSERT_EQ(rows.size(), std::size(COMMANDS) + 2);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto row = parse_json_object(rows[i]);
            ASSERT_TRUE(row.has_value()) << rows[i];
            EXPECT_EQ(member(*row, "_tag"), c.tag);
            // The begin and end rows are checked for their tag here and for their type after the
            // loop. Skipping row 0 also keeps i - 1 from wrapping.
            if (i == 0 || i + 1 == rows.size()) continue;
            EXPECT_EQ(keys_of(*row), (std::vector<std::string>{"_tag", "_type", "cmd", "help"}));
            EXPECT_EQ(member(*row, "cmd"), COMMANDS[i - 1]);
        }
        EXPECT_EQ(member(*parse_json_object(rows[0]), "_type"), "begin");
        EXPECT_EQ(member(*parse_json_object(rows.back()), "_type"), "end");
    }
}

TSAN_TEST_F(Management, EveryCommandsRowsAreJsonWithMembersInOrder) {
    start({"-l", "127.0.0.1:" + std::to_string(free_udp_port())});
    // Descriptions come from the network: quotes, backslashes and control
    // characters must not break the rows.
    const std::string nasty = "q\"b\\s\x01";
    test_edge e(sn.port, "gamma", make_mac(0x02, 0, 0, 0, 0, 0x31));
    auto r = e.register_super({.desc = nasty});
    ASSERT_TRUE(r.has_value());

    using keys = std::vector<std::string>;
    const keys framing = {"_tag", "_type", "cmd"};
    struct command_case {
        const char* request;
        std::size_t rows;  // between begin and end
        std::vector<keys> row_keys;  // the last one repeats
    } cases[] = {
        {"r 4 communities", 2, {{"_tag", "_type", "community", "purgeable", "is_federation", "ip4addr"}}},
        {"r 4 edges",
         2,
         {{"_tag", "_type", "community", "ip4addr", "purgeable", "macaddr", "sockaddr", "proto", "desc",
           "last_seen"}}},
        {"r 4 timestamps", 1, {{"_tag", "_type", "start_time", "last_fwd", "last_reg_super"}}},
        {"r 4 packetstats",
         4,
         {{"_tag", "_type", "type", "tx_pkt"},
          {"_tag", "_type", "type", "tx_pkt"},
          {"_tag", "_type", "type", "rx_pkt", "nak"},
          {"_tag", "_type", "type", "tx_pkt"}}},
        {"r 4 help", std::size(COMMANDS), {{"_tag", "_type", "cmd", "help"}}},
        {"r 4 drops", DROP_REASON_COUNT, {{"_tag", "_type", "reason", "count"}}},
        {"r 4 info", 1, {{"_tag", "_type", "version", "start_time", "main_port", "mgmt_port"}}},
        {"r 4 traffic",
         23,
         {{"_tag", "_type", "counter", "delivery", "count"},
          {"_tag", "_type", "counter", "delivery", "count"},
          {"_tag", "_type", "counter", "count"},
          {"_tag", "_type", "counter", "cause", "count"},
          {"_tag", "_type", "counter", "cause", "count"},
          {"_tag", "_type", "counter", "cause", "count"},
          {"_tag", "_type", "counter", "cause", "count"},
          {"_tag", "_type", "counter", "cause", "count"},
          {"_tag", "_type", "counter", "count"},
          {"_tag", "_type", "counter", "count"},
          {"_tag", "_type", "counter", "count"},
          {"_tag", "_type", "counter", "count"},
          {"_tag", "_type", "counter", "count"},
          {"_tag", "_type", "counter", "count"},
          {"_tag", "_type", "counter", "count"},
          {"_tag", "_type", "counter", "count"},
          {"_tag", "_type", "counter", "cause", "count"},
          {"_tag", "_type", "counter", "cause", "count"},
          {"_tag", "_type", "counter", "cause", "count"},
          {"_tag", "_type", "counter", "cause", "count"},
          {"_tag", "_type", "counter", "cause", "count"},
          {"_tag", "_type", "counter", "count"}}},
        {"r 4 supernodes", 1, {{"_tag", "_type", "error"}}},
        {"r 4 reload_communities", 1, {{"_tag", "_type", "error"}}},
        {"r 4 verbose", 1, {{"_tag", "_type", "traceLevel"}}},
        {"r 4 stop", 1, {{"_tag", "_type", "keep_running"}}},
    };
    std::vector<json_row> edge_rows, community_rows;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto rows = sn.json(c.request);
        ASSERT_EQ(rows.size(), c.rows + 2);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto row = parse_json_object(rows[i]);
            ASSERT_TRUE(row.has_value()) << "not a flat JSON row: " << rows[i];
            EXPECT_EQ(member(*row, "_tag"), "4");
            if (i == 0 || i + 1 == rows.size()) {
                EXPECT_EQ(keys_of(*row), framing);
                EXPECT_EQ(member(*row, "_type"), i == 0 ? "begin" : "end");
                continue;
            }
            EXPECT_EQ(keys_of(*row), c.row_keys[std::min(i - 1, c.row_keys.size() - 1)]) << rows[i];
            if (std::string(c.request) == "r 4 edges") edge_rows.push_back(*row);
            if (std::string(c.request) == "r 4 communities") community_rows.push_back(*row);
        }
    }
    ASSERT_EQ(community_rows.size(), 2u);
    EXPECT_EQ(member(community_rows[0], "community"), "-/-");
    EXPECT_EQ(member(community_rows[0], "is_federation"), "1");
    EXPECT_EQ(member(community_rows[0], "purgeable"), "0");
    EXPECT_EQ(member(community_rows[1], "community"), "gamma");
    ASSERT_EQ(edge_rows.size(), 2u);
    // The supernode given with -l is kept under the federation, not purgeable.
    EXPECT_EQ(member(edge_rows[0], "community"), "-/-");
    EXPECT_EQ(member(edge_rows[0], "purgeable"), "0");
    EXPECT_EQ(member(edge_rows[1], "community"), "gamma");
    EXPECT_EQ(member(edge_rows[1], "desc"), nasty);
    EXPECT_EQ(member(edge_rows[1], "macaddr"), mac_text(e.mac));
    EXPECT_EQ(member(edge_rows[1], "sockaddr"), sock_text(e.public_sock()));
    EXPECT_EQ(member(edge_rows[1], "proto"), "UDP");
}

TEST_F(Management, VerboseNeedsThePasswordAndReadsAnyBase) {
    start();
    // The level starts at 2. The prefix selects the base as in C: 0x4 is hexadecimal 4 and 010 is
    // octal 8. Each read shows the level last written.
    EXPECT_EQ(sn.value("r 1 verbose", "traceLevel"), "2");
    EXPECT_EQ(sn.value("w 1:1:qev verbose 0x4", "traceLevel"), "4");
    EXPECT_EQ(sn.value("r 1 verbose", "traceLevel"), "4");
    EXPECT_EQ(sn.value("w 1:1:qev verbose 010", "traceLevel"), "8");
    EXPECT_EQ(sn.json("w 1 verbose 3"), std::vector<std::string>{error_row("1", "badauth")});
    // A read ignores the argument, and the unauthorised write before it changed nothing, so the
    // level is still 8.
    EXPECT_EQ(sn.value("r 1 verbose 3", "traceLevel"), "8");
}

TEST_F(Management, OnlyTheAuthorisedWriteStops) {
    start();
    // Reading stop only reports the flag. The timestamps request further down proves that the
    // process still answers after both the read and the refused write.
    EXPECT_EQ(sn.value("r 1 stop", "keep_running"), "1");
    EXPECT_EQ(sn.json("w 1 stop"), std::vector<std::string>{error_row("1", "badauth")});
    EXPECT_TRUE(sn.proc.running());
    EXPECT_EQ(sn.value("r 2 timestamps", "_type"), "row");

    auto t0 = std::chrono::steady_clock::now();
    // The rows are received in full, so the answer is sent before the process ends.
    EXPECT_EQ(sn.value("w 3:1:qev stop", "keep_running"), "0");
    auto status = sn.proc.wait_exit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    // The limit is stricter than the five-second wait above. An exit after four seconds is thus
    // still collected with its status but fails here as too slow.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(Management, ManagementPasswordOptionReplacesTheDefault) {
    start({"--management-password", "secret"});
    // Setting the option replaces the default password instead of adding a second valid one.
    EXPECT_EQ(sn.json("w 1:1:qev verbose 3"), std::vector<std::string>{error_row("1", "badauth")});
    EXPECT_EQ(sn.value("w 1:1:secret verbose 3", "traceLevel"), "3");
}

TEST_F(Management, DebugLogNeverShowsThePassword) {
    const std::string pw = "Pw-Xyzzy-42";
    // The repeated -v raises the verbosity so that the request lines searched for below reach the
    // log. The accepted requests then set level 4.
    start({"-v", "-v", "--management-password", pw});
    EXPECT_EQ(sn.value("w 1:1:" + pw + " verbose 4", "traceLevel"), "4");
    // Text after a further colon does not spoil the password, and the mask must cover that tail as
    // well.
    EXPECT_EQ(sn.value("w 2:1:" + pw + ":tail verbose 4", "traceLevel"), "4");
    // The first eight characters are "Pw-Xyzzy". This prefix must be refused, yet it contains the
    // fragment searched for at the end, so rejected passwords have to be masked too.
    EXPECT_EQ(sn.json("w 3:1:" + pw.substr(0, 8) + " verbose 4"), std::vector<std::string>{error_row("3", "badauth")});
    // Waiting for the line of the last request means that the earlier two are already in the
    // output when they are searched without waiting.
    ASSERT_TRUE(sn.proc.wait_for_output("mgmt json w 3:1:***** verbose 4")) << sn.proc.output();
    const std::string& log = sn.proc.output();
    EXPECT_NE(log.find("mgmt json w 1:1:***** verbose 4"), std::string::npos);
    EXPECT_NE(log.find("mgmt json w 2:1:***** verbose 4"), std::string::npos);
    EXPECT_EQ(log.find("Xyzzy"), std::string::npos);
}
