// Long management replies in slices across loop passes, over a state with
// known contents and small budgets: each pass keeps to its share, the slices
// add up to the reply sent whole, a reply whose place has been purged or
// reloaded away goes on past it, replies under way are bounded, and reads
// beyond the budget of a second are refused while writes are carried out.
#include "qev/management_replies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "communities.h"
#include "json_row.h"
#include "log_capture.h"
#include "mgmt_test.h"
#include "qev/community_list.h"
#include "qev/federation.h"
#include "qev/hash.h"
#include "qev/purge.h"
#include "qev/sn_management.h"
#include "temp_dir.h"
#include "wire_values.h"

namespace {

constexpr int64_t NOW = mgmt_test::NOW;
constexpr int64_t IDLE = NOW - 1000;  // older than the purge's limit

std::string busy_row(const std::string& tag) {
    return "{\"_tag\":\"" + tag + "\",\"_type\":\"error\",\"error\":\"busy\"}\n";
}
const std::string BUSY_LINE = "busy: too many requests, try again later\n";

mac_address edge_mac(unsigned i) {
    return {0x02, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
}
std::string mac_of(unsigned i) {
    char text[24];
    std::snprintf(text, sizeof text, "02:00:00:00:%02X:%02X", (i >> 8) & 0xff, i & 0xff);
    return text;
}

class ManagementReplies : public mgmt_test {
protected:
    // The state of SetUp again, the sockets kept.
    void afresh() {
        ctx.management_sock = -1;
        SetUp();
    }
    mgmt_budgets& budgets() { return mgmt_replies_of(ctx).budgets; }

    // Edges first..last of community c, heard at last_seen.
    void add_edges(community_entry& c, unsigned first, unsigned last, int64_t last_seen = NOW) {
        for (unsigned i = first; i <= last; ++i)
            c.edges.add([&](peer_entry& e) {
                e.mac = edge_mac(i);
                e.sockaddr = ipv4_sock(127, 0, 0, 1, static_cast<uint16_t>(40000 + i));
                e.purgeable = 1;
                e.last_seen = last_seen;
            });
    }

    // The slices of a later pass; `pending` tells whether replies remain.
    std::vector<std::string> pass(bool& pending, bool relay_behind = false) {
        mgmt_begin_pass(ctx, relay_behind);
        pending = mgmt_continue_replies(ctx, NOW);
        return io.drain();
    }
    // Everything the replies under way still send, pass after pass.
    std::vector<std::string> rest() {
        std::vector<std::string> all;
        bool pending = true;
        for (int i = 0; i < 10000 && pending;) {
            for (auto& d : pass(pending)) all.push_back(d);
            ++i;
        }
        EXPECT_FALSE(pending);
        return all;
    }
};

std::string joined(const std::vector<std::string>& v) {
    std::string all;
    for (const auto& s : v) all += s;
    return all;
}

// The values of `key` in the rows of a JSON reply, and whether it ends
// with its end row.
std::vector<std::string> column(const std::vector<std::string>& rows, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
        auto row = parse_json_object(r);
        if (row && member(*row, "_type") == "row") out.push_back(member(*row, key));
    }
    return out;
}
bool ends_with_end_row(const std::vector<std::string>& rows, const std::string& cmd, const std::string& tag = "1") {
    return !rows.empty() && rows.back() == "{\"_tag\":\"" + tag + "\",\"_type\":\"end\",\"cmd\":\"" + cmd + "\"}\n";
}

TEST_F(ManagementReplies, LongRepliesGoOutAPassShareAtATimeAndAddUpToTheWholeReply) {
    for (const char* name : {"a", "b", "c", "d", "e"}) add_edges(add_community(ctx, name, {.purgeable = 1}), 1, 7);
    for (const std::string text : {"r 1 edges", "r 1 communities", "\n"}) {
        SCOPED_TRACE(text);
        budgets().rows_per_pass = 100000;
        const auto whole = request(text);
        ASSERT_GT(whole.size(), 6u);

        budgets().rows_per_pass = 5;
        budgets().rows_per_busy_pass = 2;
        auto sliced = request(text);
        EXPECT_LE(sliced.size(), 6u);  // the share, and the closing row that may follow it
        std::size_t passes = 1;
        for (bool pending = true; pending && passes < 1000; ++passes) {
            // Every third pass finds the relay behind and keeps to the smaller share.
            const bool behind = passes % 3 == 0;
            auto part = pass(pending, behind);
            EXPECT_LE(part.size(), behind ? 3u : 6u) << "pass " << passes;
            sliced.insert(sliced.end(), part.begin(), part.end());
        }
        EXPECT_GT(passes, whole.size() / 6);
        EXPECT_EQ(joined(sliced), joined(whole));
    }
}

// Between two slices the record a reply would go on with is removed; the
// reply goes on with what followed it, every other row once, and closes.
TEST_F(ManagementReplies, SliceGoesOnPastRecordsRemovedBeforeIt) {
    log_capture quiet(LOG_WARNING);
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    dir.write("list", "x\ny\n");
    struct removal_case {
        const char* what;
        const char* request;
        const char* key;
        std::vector<std::string> expected;
        void (*remove)(sn_context& ctx);
    };
    std::vector<std::string> a_and_b;
    const std::vector<removal_case> cases = {
        // The first slice ends before a:4 (the begin row and three rows).
        {"the edge it is at and the next", "r 1 edges", "macaddr",
         {mac_of(1), mac_of(2), mac_of(3), mac_of(6), mac_of(7), mac_of(8), mac_of(101), mac_of(102)},
         [](sn_context& c) {
             peer_table& edges = c.communities.find("a", 1)->edges;
             for (unsigned i : {4u, 5u}) edges.erase(edges.find(edge_mac(i).data(), 6));
         }},
        {"a purge of the idle edges around it", "r 1 edges", "macaddr",
         {mac_of(1), mac_of(2), mac_of(3), mac_of(8), mac_of(101), mac_of(102)},
         [](sn_context& c) {
             community_entry& a = *c.communities.find("a", 1);
             for (auto& e : a.edges)
                 if (e.mac[5] >= 3 && e.mac[5] <= 7) e.last_seen = IDLE;
             purge_expired_communities(c, NOW);
         }},
        {"a purge of its whole community", "r 1 edges", "macaddr",
         {mac_of(1), mac_of(2), mac_of(3), mac_of(101), mac_of(102)},
         [](sn_context& c) {
             for (auto& e : c.communities.find("a", 1)->edges) e.last_seen = IDLE;
             purge_expired_communities(c, NOW);
         }},
        {"a reload of the community list", "r 1 edges", "macaddr", {mac_of(1), mac_of(2), mac_of(3)},
         [](sn_context& c) { reload_community_list(c); }},
        // The first slice ends before "a" (the begin row and the federation's).
        {"a reload, listing communities", "r 1 communities", "community", {"-/-", "x", "y"},
         [](sn_context& c) { reload_community_list(c); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        afresh();
        budgets().rows_per_pass = 4;
        budgets().rows_per_busy_pass = 4;
        ctx.community_list_path = dir.path + "/list";
        if (std::string(c.request) == "r 1 communities") budgets().rows_per_pass = 2;
        add_edges(add_community(ctx, "a", {.purgeable = 1}), 1, 8);
        add_edges(add_community(ctx, "b", {.purgeable = 1}), 101, 102);

        auto rows = request(c.request);
        c.remove(ctx);
        auto more = rest();
        rows.insert(rows.end(), more.begin(), more.end());
        EXPECT_EQ(column(rows, c.key), c.expected);
        EXPECT_TRUE(ends_with_end_row(rows, c.request + 4)) << joined(rows);
    }
}

TEST_F(ManagementReplies, StatusTableGoesOnWithTheNextCommunityWhenItsOwnIsPurged) {
    add_edges(add_community(ctx, "a", {.purgeable = 1}), 1, 8);
    add_edges(add_community(ctx, "b", {.purgeable = 1}), 101, 102);
    budgets().rows_per_pass = 4;
    auto parts = request("\n");
    ASSERT_EQ(parts.size(), 4u);  // header with the federation, "a" and two of its edges
    for (auto& e : ctx.communities.find("a", 1)->edges) e.last_seen = IDLE;
    purge_expired_communities(ctx, NOW);
    auto more = rest();
    ASSERT_EQ(more.size(), 4u);
    EXPECT_EQ(more[0], std::string(104, '-') + "\nCOMMUNITY 'b'\n");
    EXPECT_EQ(more[1].rfind("   1 | " + std::string(19, ' ') + " | " + mac_of(101), 0), 0u) << more[1];
    EXPECT_EQ(more[2].substr(0, 6), "   2 |");
    EXPECT_EQ(more[3].rfind(std::string(104, '=') + "\nuptime 3600 | edges 2 |", 0), 0u) << more[3];
}

TEST_F(ManagementReplies, RepliesUnderWayAreBoundedAndTheNextLongOneIsBusy) {
    add_edges(add_community(ctx, "a", {.purgeable = 1}), 1, 12);
    budgets().rows_per_pass = 4;
    budgets().replies_in_flight = 2;
    mgmt_begin_pass(ctx, false);
    EXPECT_EQ(request("r 1 edges").size(), 4u);
    // The pass's share is spent: only its begin row goes now.
    EXPECT_EQ(request("r 2 edges"), std::vector<std::string>{"{\"_tag\":\"2\",\"_type\":\"begin\",\"cmd\":\"edges\"}\n"});
    // Long replies wait for a slot; short ones need none.
    EXPECT_EQ(request("r 3 edges"), std::vector<std::string>{busy_row("3")});
    EXPECT_EQ(request("r 4 communities"), std::vector<std::string>{busy_row("4")});
    EXPECT_EQ(request("\n"), std::vector<std::string>{BUSY_LINE});
    EXPECT_EQ(request("r 5 timestamps").size(), 3u);

    const auto rows = rest();
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [](const std::string& r) { return r.find("\"_type\":\"end\"") != std::string::npos; }),
              2);
    // Once they are done the next one is served.
    auto again = request("r 6 edges");
    auto tail = rest();
    again.insert(again.end(), tail.begin(), tail.end());
    EXPECT_EQ(column(again, "macaddr").size(), 12u);
    EXPECT_TRUE(ends_with_end_row(again, "edges", "6"));
}

TEST_F(ManagementReplies, ReadsBeyondTheBudgetOfASecondAreBusyWritesAreCarriedOut) {
    log_capture keep_level(LOG_NORMAL);  // restores traceLevel afterwards
    budgets().requests_per_second = 3;
    EXPECT_EQ(request("r 1 timestamps").size(), 3u);
    EXPECT_EQ(request("help").size(), 1u);
    EXPECT_EQ(request("r 3 help").size(), sn_mgmt_command_count + 2);  // begin, one row per command, end

    struct beyond_case {
        const char* text;
        std::vector<std::string> answer;  // empty: the command's own rows
    } beyond[] = {
        {"r 4 timestamps", {busy_row("4")}},
        {"s 5:1:qev edges", {busy_row("5")}},
        {"x 6", {busy_row("-1")}},
        {"r 7", {busy_row("-1")}},
        {"help", {BUSY_LINE}},
        {"\n", {BUSY_LINE}},
        // Writes are answered on their merits, however many reads came.
        {"w 8 stop", {"{\"_tag\":\"8\",\"_type\":\"error\",\"error\":\"badauth\"}\n"}},
        {"reload_communities", {"No community file provided (-c command line option)\n"}},
        {"w 9:1:qev verbose 3",
         {"{\"_tag\":\"9\",\"_type\":\"begin\",\"cmd\":\"verbose\"}\n",
          "{\"_tag\":\"9\",\"_type\":\"row\",\"traceLevel\":3}\n", "{\"_tag\":\"9\",\"_type\":\"end\",\"cmd\":\"verbose\"}\n"}},
        {"w 10:1:qev stop",
         {"{\"_tag\":\"10\",\"_type\":\"begin\",\"cmd\":\"stop\"}\n",
          "{\"_tag\":\"10\",\"_type\":\"row\",\"keep_running\":0}\n", "{\"_tag\":\"10\",\"_type\":\"end\",\"cmd\":\"stop\"}\n"}},
    };
    for (const auto& c : beyond) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(request(c.text), c.answer);
    }
    EXPECT_EQ(traceLevel.load(), 3);
    EXPECT_EQ(run_flag.load(), 0);
    // The next second has a budget of its own.
    EXPECT_EQ(request("r 11 timestamps", NOW + 1).size(), 3u);
}

}  // namespace
