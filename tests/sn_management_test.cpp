// The management console and the supernode's JSON commands over a state
// with known contents: which request goes where, the status table datagram
// by datagram, every command's rows byte for byte.
#include "qev/sn_management.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "communities.h"
#include "log_capture.h"
#include "mgmt_test.h"
#include "qev/federation.h"
#include "qev/hash.h"
#include "qev/platform.h"
#include "qev/relay_worker.h"
#include "qev/worker_loop.h"
#include "temp_dir.h"
#include "wire_values.h"

namespace {

constexpr int64_t NOW = mgmt_test::NOW;
// Just a number, no open socket. An edge whose fd is -1, equal to main_sock in this fixture, shows
// as UDP, while one with this fd shows as TCP.
constexpr int TCP_FD = 99;

std::string sp(std::size_t n) { return std::string(n, ' '); }
// The separator line of the status table. '=' stands before the federation and before the
// statistics, '-' before each further community.
std::string rule(char c) { return std::string(104, c) + "\n"; }

const std::string HEADER =
    " ### | TAP                 | MAC               | EDGE                      | HINT            | LAST SEEN\n";
const std::string HELP =
    "Help for supernode management console:\n"
    "\thelp                 | This help message\n"
    "\treload_communities   | Reloads communities and user's public keys\n"
    "\t<enter>              | Display status and statistics\n";

struct edge_spec {
    mac_address mac;
    ipv4_net tap;
    wire_sock sock;
    int fd;
    const char* desc;  // copied without terminator when 16 characters long
    uint8_t purgeable;
    int64_t last_seen;
};

void add_edge(community_entry& c, const edge_spec& s) {
    c.edges.add([&](peer_entry& e) {
        e.mac = s.mac;
        e.tunnel_ip = s.tap;
        e.sockaddr = s.sock;
        e.fd = s.fd;
        // Copies at most DESC_SIZE bytes and no terminator. "sixteen-chars-xx" fills the field
        // completely, so whatever prints it must stop at the field's size and not look for a zero.
        std::memcpy(e.desc.data(), s.desc, strnlen(s.desc, DESC_SIZE));
        e.purgeable = s.purgeable;
        e.last_seen = s.last_seen;
    });
}

class SnManagement : public mgmt_test {
protected:
    // Federation with two supernodes, a fixed community with a TCP edge and
    // an on-demand community with an IPv6 edge.
    void populate() {
        add_edge(*ctx.federation, {mac_address{}, {}, ipv4_sock(10, 1, 2, 3, 7654), -1, "", 0, 0});
        add_edge(*ctx.federation,
                 {{0x02, 0xaa, 0, 0, 0, 0x02}, {}, ipv4_sock(10, 1, 2, 4, 7655), -1, "", 1, NOW - 5});
        community_entry& fixed = add_community(ctx, "fixed", {.subnet = {0x0a000000u, 24}});
        add_edge(fixed, {{0x02, 0, 0, 0, 0, 0x01}, {0x0a000005u, 24}, ipv4_sock(127, 0, 0, 1, 40001), TCP_FD,
                         "laptop", 1, NOW - 12});
        community_entry& dyn = add_community(ctx, "dyn", {.purgeable = 1});
        add_edge(dyn, {{0x02, 0, 0, 0, 0, 0x02}, {}, ipv6_loopback_sock(40002), -1, "sixteen-chars-xx", 1,
                       NOW - 100000});
        ctx.counters = {2, 120, 1, 4711, 35, NOW - 2, NOW - 14, {}};
        ctx.counters.drops[static_cast<std::size_t>(drop_reason::short_datagram)] = 7;
        ctx.counters.drops[DROP_REASON_COUNT - 1] = 5000000000u;  // the last reason
        ctx.purge.slices = 7;
        ctx.purge.longest_slice_ns = 1'834'999;
    }

};

// Frames the rows with the begin and end objects. These repeat the tag and the command of the
// request.
std::string json_rows_of(const std::string& tag, const std::string& cmd, std::vector<std::string> rows) {
    std::string all = "{\"_tag\":\"" + tag + "\",\"_type\":\"begin\",\"cmd\":\"" + cmd + "\"}\n";
    for (const auto& r : rows) all += r;
    return all + "{\"_tag\":\"" + tag + "\",\"_type\":\"end\",\"cmd\":\"" + cmd + "\"}\n";
}

// Joins the replies where the bytes matter and not how they were divided into datagrams.
std::string joined(const std::vector<std::string>& v) {
    std::string all;
    for (const auto& s : v) all += s;
    return all;
}

TEST_F(SnManagement, RequestStartChoosesTheAnswer) {
    enum kind { HELP_TEXT, NO_FILE, STATUS, JSON_BADTYPE };
    // The words are matched as prefixes and in lower case: "helpme" gets the help, "hel" and
    // "HELP" do not. A lower-case letter followed by a space is taken as a JSON request, so "x y"
    // fails there with badtype, while "X y", "1 2" and "rr 1 help" fall through to the status
    // table, as does an empty request.
    struct route_case {
        std::string text;
        kind answer;
    } cases[] = {
        {"help\n", HELP_TEXT},     {"helpme", HELP_TEXT},  {"?", HELP_TEXT},
        {"?x", HELP_TEXT},         {"HELP", STATUS},       {"hel", STATUS},
        {"reload_communities\n", NO_FILE},                 {"reload_communitiesX", NO_FILE},
        {"reload", STATUS},        {"x y", JSON_BADTYPE},  {"a ", JSON_BADTYPE},
        {"X y", STATUS},           {" y", STATUS},         {"1 2", STATUS},
        {"", STATUS},              {"\n", STATUS},         {"r", STATUS},
        {"rr 1 help", STATUS},     {std::string("\0help", 5), STATUS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto replies = request(c.text);
        // Fatal, because the status case below reads replies[0].
        ASSERT_FALSE(replies.empty());
        switch (c.answer) {
        case HELP_TEXT: EXPECT_EQ(replies, std::vector<std::string>{HELP}); break;
        case NO_FILE:
            EXPECT_EQ(replies, std::vector<std::string>{"No community file provided (-c command line option)\n"});
            break;
        case STATUS:
            EXPECT_EQ(replies.size(), 2u);
            // True if the reply starts with the header; what follows it is left to the table
            // tests.
            EXPECT_EQ(replies[0].rfind(HEADER, 0), 0u);
            break;
        case JSON_BADTYPE:
            EXPECT_EQ(replies, std::vector<std::string>{"{\"_tag\":\"-1\",\"_type\":\"error\",\"error\":\"badtype\"}\n"});
            break;
        }
    }
}

TEST_F(SnManagement, StatusWithOnlyTheFederationIsTwoDatagrams) {
    auto replies = request("");
    // The federation counts as a community, so cur_cmnts is 1, and its name is replaced by "-/-".
    // Both last times are still 0, which makes their age the whole of NOW, 1700000000 seconds.
    EXPECT_EQ(replies, (std::vector<std::string>{
                           HEADER + rule('=') + "FEDERATION '-/-'\n",
                           rule('=') +
                               "uptime 3600 | edges 0 | reg_sup 0 | reg_nak 0 | errors 0 \n"
                               "fwd 0 | broadcast 0 | cur_cmnts 1\n"
                               "last_fwd  1700000000 sec ago | last reg  1700000000 sec ago\n\n",
                       }));
}

TEST_F(SnManagement, StatusTableDatagramByDatagram) {
    populate();
    // A community's title shares a datagram with the separator above it, and each edge row has a
    // datagram of its own. Numbering starts again at 1 in each community. A purgeable community is
    // titled COMMUNITY, one that is not FIXED NAME COMMUNITY. The total of 4 edges includes the
    // two supernodes.
    const std::vector<std::string> expected = {
        HEADER + rule('=') + "FEDERATION '-/-'\n",
        // A supernode given with -l: no address, not purgeable, never seen.
        "   1 | -l" + sp(17) + " | " + sp(17) + " | 10.1.2.3:7654" + sp(8) + " " + sp(3) + " | " + sp(15) +
            " | " + sp(9) + "\n",
        "   2 | " + sp(19) + " | 02:AA:00:00:00:02 | 10.1.2.4:7655" + sp(8) + " " + sp(3) + " | " + sp(15) +
            " | " + "        5\n",
        rule('-') + "FIXED NAME COMMUNITY 'fixed'\n",
        "   1 | 10.0.0.5/24" + sp(8) + " | 02:00:00:00:00:01 | 127.0.0.1:40001" + sp(6) + " TCP | laptop" + sp(9) +
            " | " + "       12\n",
        rule('-') + "COMMUNITY 'dyn'\n",
        "   1 | " + sp(19) + " | 02:00:00:00:00:02 | [::1]:40002" + sp(10) + " " + sp(3) +
            " | sixteen-chars-xx |    100000\n",
        rule('=') +
            "uptime 3600 | edges 4 | reg_sup 120 | reg_nak 1 | errors 2 \n"
            "fwd 4711 | broadcast 35 | cur_cmnts 3\n"
            "last_fwd  2 sec ago | last reg  14 sec ago\n\n",
    };
    // The text matches no command, and its second character is not a space, so it gets the table
    // just as an empty request does.
    auto replies = request("status please\n");
    // Fatal, because the loop indexes replies by the expected count.
    ASSERT_EQ(replies.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(replies[i], expected[i]) << "datagram " << i;
}

TEST_F(SnManagement, StatisticsShowWideDifferences) {
    ctx.start_time = 0;
    ctx.counters.last_fwd = NOW + 1;
    char buf[512];
    // Uptime is 5000000000 - 0 and the last forward 5000000000 - 1700000001 = 3299999999. Neither
    // fits a signed 32-bit integer.
    format_status_statistics(buf, sizeof buf, ctx, 5000000000);
    EXPECT_EQ(std::string(buf),
              "uptime 5000000000 | edges 0 | reg_sup 0 | reg_nak 0 | errors 0 \n"
              "fwd 0 | broadcast 0 | cur_cmnts 1\n"
              "last_fwd  3299999999 sec ago | last reg  5000000000 sec ago\n\n");
}

TEST_F(SnManagement, FailedSendsAreCountedAndEveryDatagramIsTried) {
    log_capture log(LOG_ERROR);
    // Sending on descriptor -1 fails with EBADF, so each datagram that is tried adds one error.
    ctx.management_sock = -1;
    request("help");
    EXPECT_EQ(ctx.counters.errors, 1u);
    request("");
    // The table of the federation alone is two datagrams: 1 + 2 = 3 shows that the second was
    // tried although the first had failed.
    EXPECT_EQ(ctx.counters.errors, 3u);
    EXPECT_TRUE(log.contains("ERROR: sendto_mgmt : sendto failed. Bad file descriptor\n")) << log.text();
}

TEST_F(SnManagement, ReadCommandRowsByteForByte) {
    populate();
    const std::string T = "{\"_tag\":\"5\",\"_type\":\"row\",";
    struct rows_case {
        std::string text;
        std::string cmd;
        std::vector<std::string> rows;
    };
    std::vector<rows_case> cases = {
        {"r 5 communities",
         "communities",
         {T + "\"community\":\"-/-\",\"purgeable\":0,\"is_federation\":1,\"ip4addr\":\"\"}\n",
          T + "\"community\":\"fixed\",\"purgeable\":0,\"is_federation\":0,\"ip4addr\":\"10.0.0.0/24\"}\n",
          T + "\"community\":\"dyn\",\"purgeable\":1,\"is_federation\":0,\"ip4addr\":\"\"}\n"}},
        {"r 5 edges",
         "edges",
         {T + "\"community\":\"-/-\",\"ip4addr\":\"\",\"purgeable\":0,\"macaddr\":\"\",\"sockaddr\":\"10.1.2.3:7654\","
              "\"proto\":\"UDP\",\"desc\":\"\",\"last_seen\":0}\n",
          T + "\"community\":\"-/-\",\"ip4addr\":\"\",\"purgeable\":1,\"macaddr\":\"02:AA:00:00:00:02\","
              "\"sockaddr\":\"10.1.2.4:7655\",\"proto\":\"UDP\",\"desc\":\"\",\"last_seen\":1699999995}\n",
          T + "\"community\":\"fixed\",\"ip4addr\":\"10.0.0.5/24\",\"purgeable\":1,\"macaddr\":\"02:00:00:00:00:01\","
              "\"sockaddr\":\"127.0.0.1:40001\",\"proto\":\"TCP\",\"desc\":\"laptop\",\"last_seen\":1699999988}\n",
          T + "\"community\":\"dyn\",\"ip4addr\":\"\",\"purgeable\":1,\"macaddr\":\"02:00:00:00:00:02\","
              "\"sockaddr\":\"[::1]:40002\",\"proto\":\"UDP\",\"desc\":\"sixteen-chars-xx\",\"last_seen\":1699900000}\n"}},
        {"r 5 timestamps",
         "timestamps",
         {T + "\"start_time\":1699996400,\"last_fwd\":1699999998,\"last_reg_super\":1699999986}\n"}},
        {"r 5 packetstats",
         "packetstats",
         {T + "\"type\":\"forward\",\"tx_pkt\":4711}\n", T + "\"type\":\"broadcast\",\"tx_pkt\":35}\n",
          T + "\"type\":\"reg_super\",\"rx_pkt\":120,\"nak\":1}\n", T + "\"type\":\"errors\",\"tx_pkt\":2}\n"}},
        {"r 5 supernodes", "supernodes", {"{\"_tag\":\"5\",\"_type\":\"error\",\"error\":\"unimplemented\"}\n"}},
        {"r 5 reload_communities",
         "reload_communities",
         {"{\"_tag\":\"5\",\"_type\":\"error\",\"error\":\"writeonly\"}\n"}},
        {"r 5 help",
         "help",
         {T + "\"cmd\":\"supernodes\",\"help\":\"Reserved for edge\"}\n",
          T + "\"cmd\":\"stop\",\"help\":\"Gracefully exit edge\"}\n",
          T + "\"cmd\":\"verbose\",\"help\":\"Manage verbosity level\"}\n",
          T + "\"cmd\":\"reload_communities\",\"help\":\"Reloads communities and user's public keys\"}\n",
          T + "\"cmd\":\"communities\",\"help\":\"List current communities\"}\n",
          T + "\"cmd\":\"edges\",\"help\":\"List current edges/peers\"}\n",
          T + "\"cmd\":\"timestamps\",\"help\":\"Event timestamps\"}\n",
          T + "\"cmd\":\"packetstats\",\"help\":\"Traffic statistics\"}\n",
          T + "\"cmd\":\"help\",\"help\":\"Show JSON commands\"}\n",
          T + "\"cmd\":\"drops\",\"help\":\"Dropped datagrams by reason\"}\n",
          T + "\"cmd\":\"info\",\"help\":\"Version, start time and ports\"}\n",
          T + "\"cmd\":\"remote_edges\",\"help\":\"Associations of edges behind other supernodes\"}\n",
          T + "\"cmd\":\"traffic\",\"help\":\"Datagrams relayed, forwarded and received, one counter each\"}\n"}},
        // One row per counter; each relayed counter in its own row (set
        // apart by value), counts past 32 bits kept, and the specified
        // counters as packetstats shows them.
        {"r 5 traffic",
         "traffic",
         {T + "\"counter\":\"relayed_frames\",\"delivery\":\"unicast\",\"count\":100}\n",
          T + "\"counter\":\"relayed_frames\",\"delivery\":\"broadcast\",\"count\":101}\n",
          T + "\"counter\":\"relayed_peer_registrations\",\"count\":102}\n",
          T + "\"counter\":\"federation_forwards\",\"cause\":\"registration\",\"count\":103}\n",
          T + "\"counter\":\"federation_forwards\",\"cause\":\"query\",\"count\":104}\n",
          T + "\"counter\":\"federation_forwards\",\"cause\":\"unknown_destination\",\"count\":105}\n",
          T + "\"counter\":\"federation_forwards\",\"cause\":\"broadcast\",\"count\":106}\n",
          T + "\"counter\":\"federation_forwards\",\"cause\":\"remote_edge\",\"count\":5000000000}\n",
          T + "\"counter\":\"registrations_received\",\"count\":120}\n",
          T + "\"counter\":\"registration_naks\",\"count\":1}\n",
          T + "\"counter\":\"send_errors\",\"count\":2}\n",
          T + "\"counter\":\"forwards_waited\",\"count\":0}\n",
          T + "\"counter\":\"forwards_unpaced\",\"count\":0}\n",
          T + "\"counter\":\"forwards_abandoned\",\"count\":0}\n",
          T + "\"counter\":\"purge_slices\",\"count\":7}\n",
          T + "\"counter\":\"purge_longest_slice_us\",\"count\":1834}\n",
          T + "\"counter\":\"registration_forwards\",\"cause\":\"every\",\"count\":0}\n",
          T + "\"counter\":\"registration_forwards\",\"cause\":\"new_edge\",\"count\":0}\n",
          T + "\"counter\":\"registration_forwards\",\"cause\":\"new_edge_again\",\"count\":0}\n",
          T + "\"counter\":\"registration_forwards\",\"cause\":\"interest\",\"count\":0}\n",
          T + "\"counter\":\"registration_forwards\",\"cause\":\"new_interest\",\"count\":0}\n",
          T + "\"counter\":\"news_repeats_dropped\",\"count\":0}\n",
          T + "\"counter\":\"interest_records\",\"count\":0}\n"}},
        // The version text is the operator's (-V) and is escaped; the
        // federation's name, its key, is not shown.
        {"r 5 info", "info",
         {T + "\"version\":\"v\\\"1\\\\\",\"start_time\":" + std::to_string(NOW - 3600) +
          ",\"main_port\":7654,\"mgmt_port\":5999}\n"}},
    };
    // Every reason has its row, zero or not, in a fixed order; counts past
    // 32 bits survive.
    std::vector<std::string> drop_rows;
    for (std::size_t i = 0; i < DROP_REASON_COUNT; ++i) {
        const char* name = drop_reason_name(static_cast<drop_reason>(i));
        const char* count = i == 0 ? "7" : i + 1 == DROP_REASON_COUNT ? "5000000000" : "0";
        drop_rows.push_back(T + "\"reason\":\"" + name + "\",\"count\":" + count + "}\n");
    }
    ASSERT_EQ(drop_rows.front(), T + "\"reason\":\"short_datagram\",\"count\":7}\n");
    ASSERT_EQ(drop_rows.back(), T + "\"reason\":\"control_queue_full\",\"count\":5000000000}\n");
    cases.push_back({"r 5 drops", "drops", drop_rows});
    // Associations are counted in all and by the supernode whose message made them.
    sockaddr_in first{};
    first.sin_family = AF_INET;
    first.sin_port = htons(7654);
    first.sin_addr.s_addr = htonl(0x0a010203u);
    sockaddr_in second = first;
    second.sin_port = htons(7655);
    add_association(*ctx.communities.find("dyn", 3), {0x02, 0, 0, 0, 0, 0x31}, NOW, &first);
    add_association(*ctx.communities.find("fixed", 5), {0x02, 0, 0, 0, 0, 0x32}, NOW, &first);
    add_association(*ctx.communities.find("dyn", 3), {0x02, 0, 0, 0, 0, 0x33}, NOW, &second);
    cases.push_back({"r 5 remote_edges",
                     "remote_edges",
                     {T + "\"records\":3,\"max\":1000000,\"share\":500000,\"senders\":2,\"largest\":2,\"changes\":0,\"pending\":0}\n"}});
    for (std::size_t i = 0; i < RELAYED_COUNT; ++i) ctx.counters.relayed[i] = 100 + i;
    ctx.counters.relayed[static_cast<std::size_t>(relayed::to_supernode_remote_edge)] = 5000000000;
    std::strcpy(ctx.version_text.data(), "v\"1\\");
    ctx.start_time = NOW - 3600;
    ctx.mgmt_port = 5999;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto replies = request(c.text);
        EXPECT_EQ(replies.size(), c.rows.size() + 2);
        EXPECT_EQ(joined(replies), json_rows_of("5", c.cmd, c.rows));
    }
}

TEST_F(SnManagement, TimestampsKeepAll64Bits) {
    ctx.start_time = 5000000000;
    // Times are printed as signed values: -1 must come out as -1, not as a huge number.
    ctx.counters.last_fwd = -1;
    ctx.counters.last_reg_super = 6000000000;
    EXPECT_EQ(joined(request("r 5 timestamps")),
              json_rows_of("5", "timestamps",
                           {"{\"_tag\":\"5\",\"_type\":\"row\",\"start_time\":5000000000,\"last_fwd\":-1,"
                            "\"last_reg_super\":6000000000}\n"}));
}

// With relay workers running, every counter the port shows is the control
// thread's plus each worker's, and each of the two times the latest of
// them: packetstats, timestamps, drops, traffic and the status table alike.
TEST_F(SnManagement, CountersShowTheControlThreadAndEveryWorker) {
    relay_worker workers[2];
    worker_pool pool;
    pool.count = 2;
    pool.workers = workers;
    ctx.threads.pool = &pool;
    ctx.counters.fwd = 1;
    workers[0].counters.fwd = 10;
    workers[1].counters.fwd = 100;
    ctx.counters.reg_super = 2;
    workers[1].counters.reg_super = 20;
    ctx.counters.last_fwd = NOW - 30;
    workers[0].counters.last_fwd = NOW - 3;  // the latest
    workers[1].counters.last_fwd = NOW - 20;
    ctx.counters.last_reg_super = NOW - 7;  // the latest
    workers[0].counters.last_reg_super = NOW - 9;
    const std::size_t full = static_cast<std::size_t>(drop_reason::control_queue_full);
    workers[0].counters.drops[full] = 4;
    workers[1].counters.drops[full] = 5;
    const std::size_t unicast = static_cast<std::size_t>(relayed::frame_unicast);
    ctx.counters.relayed[unicast] = 1;
    workers[1].counters.relayed[unicast] = 6;

    const std::string T = "{\"_tag\":\"5\",\"_type\":\"row\",";
    const std::string packetstats = joined(request("r 5 packetstats"));
    EXPECT_NE(packetstats.find(T + "\"type\":\"forward\",\"tx_pkt\":111}"), std::string::npos) << packetstats;
    EXPECT_NE(packetstats.find(T + "\"type\":\"reg_super\",\"rx_pkt\":22,"), std::string::npos) << packetstats;
    EXPECT_EQ(joined(request("r 5 timestamps")),
              json_rows_of("5", "timestamps",
                           {T + "\"start_time\":" + std::to_string(ctx.start_time) + ",\"last_fwd\":" +
                            std::to_string(NOW - 3) + ",\"last_reg_super\":" + std::to_string(NOW - 7) + "}\n"}));
    const std::string drops = joined(request("r 5 drops"));
    EXPECT_NE(drops.find(T + "\"reason\":\"control_queue_full\",\"count\":9}"), std::string::npos) << drops;
    const std::string traffic = joined(request("r 5 traffic"));
    EXPECT_NE(traffic.find("\"counter\":\"relayed_frames\",\"delivery\":\"unicast\",\"count\":7}"),
              std::string::npos)
        << traffic;
    const auto status = request("");
    ASSERT_FALSE(status.empty());
    EXPECT_NE(status.back().find("fwd 111 | "), std::string::npos) << status.back();
    EXPECT_NE(status.back().find("last_fwd  3 sec ago"), std::string::npos) << status.back();
    ctx.threads.pool = nullptr;
}

TEST_F(SnManagement, NetworkTextIsEscapedInRowsButNotInTheConsole) {
    // A quote, a backslash and a control byte in the name would each break a JSON string if copied
    // as they are.
    community_entry& c = add_community(ctx, "q\"u\\o\x01", {.purgeable = 1});
    add_edge(c, {{0x02, 0, 0, 0, 0, 0x09}, {}, ipv4_sock(127, 0, 0, 1, 40009), -1, "a\nb\"", 1, NOW});
    auto communities = joined(request("r 5 communities"));
    EXPECT_NE(communities.find("\"community\":\"q\\\"u\\\\o\\u0001\",\"purgeable\":1"), std::string::npos)
        << communities;
    auto edges = joined(request("r 5 edges"));
    EXPECT_NE(edges.find("\"community\":\"q\\\"u\\\\o\\u0001\",\"ip4addr\""), std::string::npos) << edges;
    EXPECT_NE(edges.find("\"desc\":\"a\\u000ab\\\"\""), std::string::npos) << edges;

    auto status = request("");
    // Header with the federation, title of this community, its edge, statistics.
    ASSERT_EQ(status.size(), 4u);
    // The console is plain text and shows the name's bytes unchanged, control byte included.
    EXPECT_EQ(status[1], rule('-') + "COMMUNITY 'q\"u\\o\x01'\n");
}

TEST_F(SnManagement, VerboseSetsTheLevelOnlyForWrites) {
    log_capture keep_level(LOG_NORMAL);  // restores traceLevel afterwards
    struct verbose_case {
        const char* text;
        int before;
        // The number may be hexadecimal or octal: 0x4 gives 4 and 010 gives 8. Text that is no
        // number gives 0, while a missing number leaves the level as it was. The types r and s
        // ignore the number and just report the level.
        unsigned after;
    } cases[] = {
        {"w 1:1:qev verbose 0x4", 2, 4}, {"w 1:1:qev verbose 010", 2, 8}, {"w 1:1:qev verbose 3", 2, 3},
        {"w 1:1:qev verbose junk", 2, 0}, {"w 1:1:qev verbose", 3, 3},    {"w 1:1:qev verbose\n", 3, 3},
        {"r 1 verbose 5", 2, 2},          {"s 1:1:qev verbose 5", 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Set anew for each case, so that a level written by the case before does not carry over.
        traceLevel = c.before;
        // The row shows the level after the command has acted, so a write is answered with its own
        // result.
        EXPECT_EQ(joined(request(c.text)),
                  json_rows_of("1", "verbose",
                               {"{\"_tag\":\"1\",\"_type\":\"row\",\"traceLevel\":" + std::to_string(c.after) + "}\n"}));
        EXPECT_EQ(traceLevel.load(), static_cast<int>(c.after));
    }
}

TEST_F(SnManagement, StopClearsTheRunFlagOnlyForWrites) {
    const auto row = [](int v) {
        return json_rows_of("1", "stop", {"{\"_tag\":\"1\",\"_type\":\"row\",\"keep_running\":" + std::to_string(v) + "}\n"});
    };
    EXPECT_EQ(joined(request("r 1 stop")), row(1));
    // Even with the password, a type other than w leaves the flag alone.
    EXPECT_EQ(joined(request("s 1:1:qev stop")), row(1));
    EXPECT_EQ(run_flag.load(), 1);
    // A refused write gets a lone error object, without begin and end.
    EXPECT_EQ(joined(request("w 1 stop")), "{\"_tag\":\"1\",\"_type\":\"error\",\"error\":\"badauth\"}\n");
    EXPECT_EQ(run_flag.load(), 1);
    // The flag is cleared before the row is written, so the reply already shows 0.
    EXPECT_EQ(joined(request("w 1:1:qev stop")), row(0));
    EXPECT_EQ(run_flag.load(), 0);
}

// Adds a directory of its own for the community list, so that the file can be absent, empty of
// names or rewritten between requests.
class SnManagementReload : public SnManagement {
protected:
    temp_dir dir;
    void SetUp() override {
        // Has to be called explicitly, since this override replaces the one that prepares the
        // context.
        SnManagement::SetUp();
        // With an empty path the list would be looked for as /list in the root directory.
        ASSERT_FALSE(dir.path.empty());
    }
    void write_list(const char* text) { dir.write("list", text); }
    std::string ok_row(const std::string& value) {
        return json_rows_of("1", "reload_communities", {"{\"_tag\":\"1\",\"_type\":\"row\",\"ok\":" + value + "}\n"});
    }
};

TEST_F(SnManagementReload, ReportsTheLoaderResult) {
    log_capture log(LOG_NORMAL);
    const std::string W = "w 1:1:qev reload_communities";
    // No list has been configured yet, which is reported as an error object and not as a result of
    // the loader.
    EXPECT_EQ(joined(request(W)), json_rows_of("1", "reload_communities",
                                               {"{\"_tag\":\"1\",\"_type\":\"error\",\"error\":\"nofile\"}\n"}));

    ctx.community_list_path = dir.path + "/list";
    // The path is set but the file does not exist. The loader's -1 appears as an unsigned 32-bit
    // number, 4294967295.
    EXPECT_EQ(joined(request(W)), ok_row("4294967295"));
    EXPECT_EQ(request("reload_communities\n"),
              std::vector<std::string>{"Error while re-loading community file (not found or no valid content)\n"});

    write_list("# nothing but a comment\n");
    // A file without a single name gives -2, shown as 4294967294. The JSON reply tells the two
    // failures apart, while the console has one text for both.
    EXPECT_EQ(joined(request(W)), ok_row("4294967294"));

    write_list("alpha\nbeta\n");
    EXPECT_EQ(joined(request(W)), ok_row("0"));
    // alpha, beta and the federation, which stays although the file does not name it.
    EXPECT_EQ(ctx.communities.size(), 3u);
    EXPECT_NE(ctx.communities.find("beta"), nullptr);

    write_list("alpha\n");
    EXPECT_EQ(request("reload_communities\n"), std::vector<std::string>{"OK.\n"});
    // A reload also removes: a community that the file no longer names leaves the table.
    EXPECT_EQ(ctx.communities.find("beta"), nullptr);
    EXPECT_TRUE(log.contains("'reload_communities' command\n")) << log.text();
}

}  // namespace
