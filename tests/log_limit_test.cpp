// The limit on log lines that received datagrams cause, on an injected
// clock: ten lines a second per call site at the default verbosity, the
// count of the rest in one line at least every 10 s and after the flood,
// nothing held back above the default verbosity.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "communities.h"
#include "log_capture.h"
#include "wire_values.h"
#include "qev/federation.h"
#include "qev/intake.h"
#include "qev/log.h"
#include "qev/send.h"
#include "qev/sn_context.h"
#include "qev/wire.h"

namespace {

std::atomic<int64_t> fake_ms{0};
int64_t fake_clock() {
    return fake_ms.load();
}

// Each test floods call sites of its own, so no test sees another's state
// even when they all run in one process.
void flood_site(int i) { qlog_limited(LOG_WARNING, "flood %d", i); }
void quiet_site(int i) { qlog_limited(LOG_WARNING, "quiet %d", i); }
void other_site(int i) { qlog_limited(LOG_ERROR, "other %d", i); }
void verbose_site(int i) { qlog_limited(LOG_WARNING, "verbose %d", i); }
void raised_site(int i) { qlog_limited(LOG_NORMAL, "raised %d", i); }
void cheap_site(int& evaluated) { qlog_limited(LOG_WARNING, "cheap %d", ++evaluated); }
void threads_site(int i) { qlog_limited(LOG_WARNING, "threads %d", i); }

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The numbers n of the lines "[file:line] <prefix><n> similar messages
// suppressed: <format>" in text; every count line there must be one of them.
std::vector<unsigned> counts_in(const std::string& text, const std::string& prefix, const std::string& format) {
    const std::regex line("\\[[^\\]]+:[0-9]+\\] " + prefix + "([0-9]+) similar messages suppressed: " + format + "\n");
    std::vector<unsigned> counts;
    for (auto m = std::sregex_iterator(text.begin(), text.end(), line); m != std::sregex_iterator(); ++m)
        counts.push_back(static_cast<unsigned>(std::stoul((*m)[1].str())));
    EXPECT_EQ(counts.size(), count_of(text, " similar messages suppressed: ")) << text;
    return counts;
}

// The "[file:line]" of the first line in text that contains what.
std::string position_of(const std::string& text, const std::string& what) {
    const std::size_t at = text.find(what);
    if (at == std::string::npos) return "";
    const std::size_t open = text.rfind('[', at);
    const std::size_t close = text.find(']', open);
    return open == std::string::npos || close == std::string::npos ? "" : text.substr(open, close - open + 1);
}

// Writes out (and forgets) whatever count other tests left pending, so that
// a flush here reports only this test's sites.
void settle_pending_counts(log_capture& log) {
    const int level = traceLevel.load();
    traceLevel = LOG_DEBUG;
    log_limit_flush();
    traceLevel = level;
    log.take();
}

class LogLimit : public ::testing::Test {
protected:
    void SetUp() override {
        fake_ms = 1'000'000;
        log_limit_use_clock(fake_clock);
        settle_pending_counts(log_);
    }
    void TearDown() override { log_limit_use_clock(nullptr); }
    log_capture log_{LOG_NORMAL};
};

// A flood of 50 lines a second for 25 s, then silence: every second ten
// lines pass; the count comes at the first call 10 s after the first line
// it counts, exactly; after the flood, the last count comes once the site
// has been quiet for 2 s.
TEST_F(LogLimit, TenLinesASecondThenTheCountEveryTenSeconds) {
    const int64_t start = fake_ms;
    std::vector<std::size_t> lines_per_second(25, 0);
    std::vector<std::pair<int64_t, unsigned>> reports;
    for (int k = 0; k < 25 * 50; ++k) {
        fake_ms = start + 20 * k;
        flood_site(k);
        const std::string out = log_.take();
        lines_per_second[static_cast<std::size_t>(k / 50)] += count_of(out, "WARNING: flood ");
        for (unsigned n : counts_in(out, "WARNING: ", "flood %d")) reports.emplace_back(20 * k, n);
    }
    for (std::size_t s = 0; s < lines_per_second.size(); ++s) EXPECT_EQ(lines_per_second[s], 10u) << "second " << s;
    // First held back at 200 ms; counts at 10.2 s and 20.22 s, each of
    // 40 lines a second for 10 s and the one that brought it.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], (std::pair<int64_t, unsigned>{10'200, 401}));
    EXPECT_EQ(reports[1], (std::pair<int64_t, unsigned>{20'220, 401}));

    // The last line held back was at 24.98 s.
    fake_ms = start + 26'900;
    log_limit_flush();
    EXPECT_TRUE(counts_in(log_.take(), "WARNING: ", "flood %d").empty());
    fake_ms = start + 26'980;
    log_limit_flush();
    const unsigned last = 25 * 40 - 2 * 401;
    EXPECT_EQ(counts_in(log_.take(), "WARNING: ", "flood %d"), std::vector<unsigned>{last});
    fake_ms = start + 60'000;
    log_limit_flush();
    EXPECT_TRUE(log_.take().empty()) << "nothing more is pending";
}

// One site's flood holds back nothing of another; a flood shorter than
// 10 s is counted, in the level and position of its own site, at its next
// line once it has been quiet for 2 s.
TEST_F(LogLimit, SitesAreLimitedEachOnItsOwn) {
    for (int i = 0; i < 30; ++i) other_site(i);
    for (int i = 0; i < 10; ++i) quiet_site(i);
    std::string out = log_.take();
    EXPECT_EQ(count_of(out, "ERROR: other "), 10u);
    EXPECT_EQ(count_of(out, "WARNING: quiet "), 10u);

    fake_ms += 1'500;
    quiet_site(10);
    other_site(30);
    out = log_.take();
    EXPECT_EQ(count_of(out, "quiet 10\n"), 1u);
    EXPECT_EQ(count_of(out, "other 30\n"), 1u);
    EXPECT_TRUE(counts_in(out, "ERROR: ", "other %d").empty()) << "not yet quiet for 2 s";

    fake_ms += 2'000;
    quiet_site(11);
    out = log_.take();
    EXPECT_EQ(count_of(out, "quiet 11\n"), 1u);
    EXPECT_TRUE(counts_in(out, "WARNING: ", "quiet %d").empty()) << "the quiet site held nothing back";
    other_site(31);
    out = log_.take();
    EXPECT_EQ(counts_in(out, "ERROR: ", "other %d"), std::vector<unsigned>{20});
    EXPECT_EQ(position_of(out, "similar messages suppressed"), position_of(out, "other 31\n"));
    EXPECT_LT(out.find("similar messages suppressed"), out.find("other 31\n")) << "the count comes first";
}

TEST_F(LogLimit, HeldBackLinesAreNotFormatted) {
    int evaluated = 0;
    for (int i = 0; i < 1000; ++i) cheap_site(evaluated);
    EXPECT_EQ(evaluated, 10);
    EXPECT_EQ(count_of(log_.take(), "WARNING: cheap "), 10u);
}

// Above the default verbosity (each -v) every line is written; a count
// pending from before comes out at once, ahead of the next line or at the
// next flush.
TEST_F(LogLimit, NothingIsHeldBackAboveTheDefaultVerbosity) {
    for (int level : {LOG_INFO, LOG_DEBUG, LOG_DEBUG + 3}) {
        traceLevel = level;
        for (int i = 0; i < 100; ++i) verbose_site(i);
        const std::string out = log_.take();
        EXPECT_EQ(count_of(out, "WARNING: verbose "), 100u) << "traceLevel " << level;
        EXPECT_EQ(count_of(out, "similar messages suppressed"), 0u) << "traceLevel " << level;
    }

    traceLevel = LOG_NORMAL;
    for (int i = 0; i < 30; ++i) raised_site(i);
    EXPECT_EQ(count_of(log_.take(), "raised "), 10u);
    traceLevel = LOG_INFO;
    raised_site(30);
    std::string out = log_.take();
    EXPECT_EQ(counts_in(out, "", "raised %d"), std::vector<unsigned>{20});
    EXPECT_LT(out.find("similar messages suppressed"), out.find("raised 30\n"));

    traceLevel = LOG_NORMAL;
    for (int i = 0; i < 30; ++i) raised_site(i);
    log_.take();
    traceLevel = LOG_INFO;
    log_limit_flush();
    EXPECT_EQ(counts_in(log_.take(), "", "raised %d"), std::vector<unsigned>{30}) << "the window's ten were used up";
}

// The resolver thread logs beside the main thread; one site called from
// two threads at once still lets exactly ten lines through and counts
// every other one (run under ThreadSanitizer with the resolver's tests).
TEST(LogLimitThreads, TwoThreadsShareOneSite) {
    log_capture log(LOG_NORMAL);
    fake_ms = 5'000'000;
    log_limit_use_clock(fake_clock);
    settle_pending_counts(log);
    constexpr int PER_THREAD = 5000;
    std::thread other([] {
        for (int i = 0; i < PER_THREAD; ++i) threads_site(i);
    });
    for (int i = 0; i < PER_THREAD; ++i) threads_site(i);
    other.join();
    std::string out = log.take();
    EXPECT_EQ(count_of(out, "WARNING: threads "), 10u);
    EXPECT_EQ(count_of(out, "\n"), 10u) << "whole lines only";

    fake_ms += LOG_LIMIT_REPORT_MS;
    log_limit_flush();
    EXPECT_EQ(counts_in(log.take(), "WARNING: ", "threads %d"), std::vector<unsigned>{2 * PER_THREAD - 10});
    log_limit_use_clock(nullptr);
}

// The kinds of datagram that anyone can send to cost us a line each: a
// flood of each, at one instant, writes ten lines and then the count, and
// every datagram is still counted as a drop.
class DatagramFlood : public LogLimit {
protected:
    void SetUp() override {
        LogLimit::SetUp();
        sn_context_init(ctx);
        add_federation_to_communities(ctx);
        add_community(ctx, "plainc", {.header_mode = HEADER_MODE_PLAIN});
        sender.sin_family = AF_INET;
        sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sender.sin_port = htons(40000);
    }
    void TearDown() override {
        sn_context_term(ctx);
        LogLimit::TearDown();
    }

    static std::vector<uint8_t> ttl0_ping() {
        return encoded([](uint8_t* b, std::size_t& i) {
            encode_query_peer(b, i, make_header("anyname", MSG_TYPE_QUERY_PEER, 0, 0), msg_query_peer{});
        });
    }
    static std::vector<uint8_t> unknown_type() {
        return encoded([](uint8_t* b, std::size_t& i) { encode_common(b, i, make_header("anyname", 0)); });
    }
    static std::vector<uint8_t> register_to_group() {
        msg_register r{};
        r.src_mac = {0x02, 0, 0, 0, 0, 1};
        r.dst_mac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        return encoded([&](uint8_t* b, std::size_t& i) { encode_register(b, i, make_header("plainc", MSG_TYPE_REGISTER), r); });
    }

    sn_context ctx;
    sockaddr_in sender{};
};

TEST_F(DatagramFlood, EachKindWritesTenLinesThenItsCount) {
    struct flood_case {
        std::vector<uint8_t> datagram;
        const char* line;    // what each line says
        const char* format;  // what the count names
        std::optional<drop_reason> reason;  // what each datagram counts as, if anything
    } cases[] = {
        {ttl0_ping(), "WARNING: expired TTL\n", "expired TTL", drop_reason::expired_ttl},
        {unknown_type(), "WARNING: unable to handle packet type 0: ignored\n",
         "unable to handle packet type %d: ignored", drop_reason::unknown_type},
        {register_to_group(), "ERROR: Rx REGISTER with multicast destination\n",
         "Rx REGISTER with multicast destination", std::nullopt},
    };
    constexpr int FLOOD = 1000;
    for (flood_case& c : cases) {
        SCOPED_TRACE(c.format);
        const drop_counters before = ctx.counters.drops;
        for (int i = 0; i < FLOOD; ++i)
            process_udp(ctx, reinterpret_cast<const sockaddr*>(&sender), sizeof sender, -1, c.datagram.data(),
                        c.datagram.size(), 1700000000);
        const std::string out = log_.take();
        EXPECT_EQ(count_of(out, c.line), 10u) << out;
        EXPECT_EQ(count_of(out, "\n"), 10u) << out;
        if (c.reason) {
            const auto r = static_cast<std::size_t>(*c.reason);
            EXPECT_EQ(ctx.counters.drops[r], before[r] + FLOOD);
        }

        fake_ms += LOG_LIMIT_QUIET_MS;
        log_limit_flush();
        const std::string level = std::string(c.line).substr(0, std::string(c.line).find(' ') + 1);
        std::string pattern;
        for (const char* p = c.format; *p; ++p) pattern += std::strchr("%()[]", *p) ? std::string("\\") + *p : std::string(1, *p);
        const std::string count = log_.take();
        EXPECT_EQ(counts_in(count, level, pattern), std::vector<unsigned>{FLOOD - 10});
        EXPECT_EQ(position_of(count, "similar"), position_of(out, c.line)) << "the count names its site";
    }
}

// A fan-out to K edges that cannot be reached wrote K lines per frame.
TEST_F(DatagramFlood, FailedSendsOfAFanOutWriteTenLinesThenTheirCount) {
    community_entry& comm = *ctx.communities.find("plainc", 6);
    constexpr int K = 50;
    for (int k = 0; k < K; ++k) {
        comm.edges.add([&](peer_entry& e) {
            e.mac = {0x02, 0, 0, 0, 1, static_cast<uint8_t>(k)};
            // IPv6 addresses of different /64s, and no IPv6 socket to reach them.
            e.sockaddr.family = SOCK_FAMILY_IPV6;
            e.sockaddr.addr[0] = 0x20;
            e.sockaddr.addr[7] = static_cast<uint8_t>(k);
            e.sockaddr.addr[15] = 1;
            e.sockaddr.port = static_cast<uint16_t>(2000 + k);
            e.fd = -1;
            e.last_seen = 1700000000;
        });
    }
    const uint8_t frame[] = {1, 2, 3};
    try_broadcast(ctx, &comm, {0x02, 0, 0, 0, 2, 0}, false, frame, sizeof frame, 1700000000,
                  relayed::to_supernode_broadcast);
    EXPECT_EQ(ctx.counters.errors, static_cast<uint32_t>(K));
    const std::string out = log_.take();
    EXPECT_EQ(count_of(out, "WARNING: multicast 3 to ["), 10u) << out;
    fake_ms += LOG_LIMIT_QUIET_MS;
    log_limit_flush();
    EXPECT_EQ(counts_in(log_.take(), "WARNING: ", "multicast %lu to %s\\[%s\\] %s failed %s"),
              std::vector<unsigned>{K - 10});
}

}  // namespace
