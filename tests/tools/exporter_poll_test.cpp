// What the exporter serves between polls, on a clock of the test's own: the
// latest complete snapshot until the staleness limit, then up 0 with the
// failed poll's reason; a busy answer keeps the snapshot, it does not make
// the supernode down by itself; the same polls feed the plot's rates.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "poll_state.h"

namespace {

constexpr int64_t STALE_MS = 15000;
constexpr int64_t WALL = 2'000'000'000;

// A complete snapshot whose counters stood at `frames` relayed frames at
// `counters_at_ms`.
supernode_snapshot complete(uint64_t frames, int64_t counters_at_ms = 0) {
    supernode_snapshot s;
    s.up = true;
    s.taken_at = WALL;
    s.counters_at_ms = counters_at_ms;
    s.info = {{"version", "t"}, {"start_time", WALL - 100}, {"main_port", 7000}, {"mgmt_port", 7001}};
    s.packetstats = {{{"type", "forward"}, {"tx_pkt", frames}},
                     {{"type", "broadcast"}, {"tx_pkt", 0}},
                     {{"type", "reg_super"}, {"rx_pkt", 0}},
                     {{"type", "errors"}, {"tx_pkt", 0}}};
    s.traffic = {{{"counter", "relayed_frames"}, {"delivery", "unicast"}, {"count", frames}},
                 {{"counter", "relayed_frames"}, {"delivery", "broadcast"}, {"count", 0}},
                 {{"counter", "registrations_received"}, {"count", 0}}};
    return s;
}

supernode_snapshot failed(mgmt_outcome how, const std::string& refusal = "") {
    supernode_snapshot s;
    s.up = false;
    s.outcome = how;
    s.refusal = refusal;
    s.error = refusal.empty() ? "no answer from 127.0.0.1:7001" : "packetstats: " + refusal;
    s.taken_at = WALL;
    return s;
}

// The sample lines of the metrics served.
std::vector<std::string> samples(const served_snapshot& v) {
    std::vector<std::string> out;
    std::istringstream in(metrics_text(*v.snapshot));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
}

const std::vector<std::string> DOWN = {"qev_supernode_up 0"};

}  // namespace

TEST(ExporterPoll, NothingIsUpBeforeTheFirstCompletePoll) {
    poll_state p(STALE_MS, 10);
    served_snapshot v = p.serve(0, WALL);
    ASSERT_TRUE(v.snapshot);
    EXPECT_FALSE(v.snapshot->up);
    EXPECT_EQ(v.snapshot->taken_at, WALL);
    EXPECT_EQ(samples(v), DOWN);
    p.record(failed(mgmt_outcome::no_answer), 0);
    v = p.serve(100, WALL);
    EXPECT_FALSE(v.snapshot->up);
    EXPECT_EQ(v.snapshot->error, "no answer from 127.0.0.1:7001");
}

// Failed polls of each kind after a complete one: the snapshot stays served
// (up 1) with the reason beside it, until it is older than the limit; then
// the failed poll's snapshot (up 0) is served. A complete poll ends it.
TEST(ExporterPoll, AFailedPollKeepsTheSnapshotUntilTheStalenessLimit) {
    const struct {
        mgmt_outcome how;
        const char* refusal;
        bool busy;
    } cases[] = {
        {mgmt_outcome::no_answer, "", false},
        {mgmt_outcome::error_reply, "busy", true},
        {mgmt_outcome::error_reply, "unknowncmd", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        poll_state p(STALE_MS, 10);
        p.record(complete(100), 1000);
        served_snapshot v = p.serve(1000, WALL);
        EXPECT_TRUE(v.snapshot->up);
        EXPECT_TRUE(v.latest_failure.empty());

        p.record(failed(c.how, c.refusal), 6000);
        p.record(failed(c.how, c.refusal), 11000);
        v = p.serve(1000 + STALE_MS, WALL);
        EXPECT_TRUE(v.snapshot->up) << "at the limit the snapshot is still served";
        EXPECT_EQ(samples(v).at(0), "qev_supernode_up 1");
        EXPECT_EQ(v.latest_failure, failed(c.how, c.refusal).error);
        EXPECT_EQ(v.latest_busy, c.busy);

        v = p.serve(1000 + STALE_MS + 1, WALL);
        EXPECT_FALSE(v.snapshot->up);
        EXPECT_EQ(v.snapshot->error, failed(c.how, c.refusal).error);
        EXPECT_EQ(is_busy(*v.snapshot), c.busy);
        EXPECT_EQ(samples(v), DOWN);

        p.record(complete(200), 21000);
        v = p.serve(21000 + STALE_MS, WALL);
        EXPECT_TRUE(v.snapshot->up);
        EXPECT_TRUE(v.latest_failure.empty());
        EXPECT_FALSE(v.latest_busy);
    }
}

// A poll that never ends (answers that each come just within the time-out)
// makes no failed snapshot, but the complete one still goes stale.
TEST(ExporterPoll, ASnapshotGoesStaleWithoutAFailedPollToo) {
    poll_state p(STALE_MS, 10);
    p.record(complete(100), 0);
    const served_snapshot v = p.serve(STALE_MS + 5000, WALL + 20);
    EXPECT_FALSE(v.snapshot->up);
    EXPECT_EQ(v.snapshot->error, "no complete answer for 20 s");
    EXPECT_EQ(v.snapshot->taken_at, WALL + 20);
}

// One poll feeds the metrics and the plot: a rate per pair of complete
// polls, over the time between their counters (a poll whose packetstats
// was answered only when retried read them later than it began), and none
// across a failed one.
TEST(ExporterPoll, CompletePollsFeedTheRatesAndAFailedOneStartsANewSegment) {
    poll_state p(STALE_MS, 10);
    p.record(complete(100, 10), 0);
    p.record(complete(150, 5010), 5000);
    p.record(complete(250, 12010), 10000);  // packetstats answered 2 s late
    p.record(failed(mgmt_outcome::error_reply, "busy"), 15000);
    p.record(complete(300, 20010), 20000);
    p.record(complete(320, 25010), 25000);
    const auto points = p.points();
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0].at_ms, 5010);
    EXPECT_DOUBLE_EQ(points[0].frames_per_s, 10);
    EXPECT_DOUBLE_EQ(points[1].frames_per_s, 100 / 7.0);
    EXPECT_FALSE(points[1].starts_segment);
    EXPECT_EQ(points[2].at_ms, 25010);
    EXPECT_DOUBLE_EQ(points[2].frames_per_s, 4);
    EXPECT_TRUE(points[2].starts_segment);
}
