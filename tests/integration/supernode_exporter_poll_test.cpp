// supernode-exporter's polls: scrapes in parallel while the supernode does
// not answer are answered at once, from the last snapshot, until it is
// stale; polls at a fixed interval however many scrape (counted at a fake
// management port, which also answers busy).
#include <gtest/gtest.h>

#ifdef SUPERNODE_EXPORTER_BINARY

#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exporter_process.h"
#include "fake_management.h"

using namespace std::chrono_literals;

namespace {

// Scrapes from `threads` threads at once, `each` times each, /metrics and /
// in turn; every answer is waited for 1 s at most.
struct scrapes {
    int failed = 0;                    // no answer within 1 s, or not 200
    std::string first_failure;         // how the first of them failed
    std::vector<std::string> metrics;  // the bodies of /metrics
};
scrapes scrape_in_parallel(uint16_t port, int threads, int each) {
    scrapes out;
    std::mutex m;
    std::vector<std::thread> scrapers;
    for (int t = 0; t < threads; ++t)
        scrapers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                const bool metrics = (t + i) % 2 == 0;
                const auto r = get_from(port, metrics ? "/metrics" : "/", 1s);
                std::lock_guard<std::mutex> lock(m);
                if (!r || r->status != 200) {
                    if (out.failed++ == 0)
                        out.first_failure = r ? "status " + std::to_string(r->status) : httplib::to_string(r.error());
                } else if (metrics) {
                    out.metrics.push_back(r->body);
                }
            }
        });
    for (auto& s : scrapers) s.join();
    return out;
}

// Sends SIGCONT to a stopped supernode when the test ends, however it ends.
struct resumes {
    sn_process& p;
    ~resumes() { p.signal(SIGCONT); }
};

}  // namespace

// A stopped supernode (its sockets open, nothing answered): scrapes in
// parallel are answered at once from the last snapshot, up 1 until it is
// older than the limit and up 0 after; it is up again once it answers.
TEST(SupernodeExporter, ScrapesDoNotWaitForASupernodeThatDoesNotAnswer) {
    exporter_setup x;
    // Each query waits 2 s for an answer: a scrape that waited for one
    // would miss its 1 s.
    x.exporter_args = {"--poll-interval", "0.5", "--stale-after", "5", "--timeout", "2"};
    ASSERT_TRUE(x.start()) << x.sn.log() << x.exporter.output();
    show_output_on_failure(x.sn.proc);

    x.sn.proc.signal(SIGSTOP);
    const resumes resume{x.sn.proc};
    const scrapes before = scrape_in_parallel(x.exporter.port, 8, 4);
    EXPECT_EQ(before.failed, 0) << before.first_failure;
    ASSERT_FALSE(before.metrics.empty());
    for (const auto& m : before.metrics) EXPECT_TRUE(has_line(m, "qev_supernode_up 1")) << m;

    ASSERT_TRUE(wait_for_up(x.exporter.port, 0)) << "up 0 after the staleness limit";
    const scrapes after = scrape_in_parallel(x.exporter.port, 8, 4);
    EXPECT_EQ(after.failed, 0) << after.first_failure;
    for (const auto& m : after.metrics) EXPECT_EQ(samples_of(m), std::vector<std::string>{"qev_supernode_up 0"}) << m;
    const auto page = x.get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("does not answer"), std::string::npos);

    x.sn.proc.signal(SIGCONT);
    EXPECT_TRUE(wait_for_up(x.exporter.port, 1)) << "up again once it answers";
}

namespace {

// Scrapes /metrics and / from `threads` threads for `span` (each at most
// 1000 times); the number of answers.
int scrape_for(uint16_t port, int threads, std::chrono::milliseconds span) {
    std::atomic<int> answered{0};
    const auto end = std::chrono::steady_clock::now() + span;
    std::vector<std::thread> scrapers;
    for (int t = 0; t < threads; ++t)
        scrapers.emplace_back([&, t] {
            httplib::Client c("127.0.0.1", port);
            c.set_keep_alive(true);
            c.set_read_timeout(5);
            for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < end; ++i)
                if (const auto r = c.Get((t + i) % 2 ? "/" : "/metrics"); r && r->status == 200) ++answered;
        });
    for (auto& s : scrapers) s.join();
    return answered;
}

std::chrono::duration<double> since(std::chrono::steady_clock::time_point t) {
    return std::chrono::steady_clock::now() - t;
}

}  // namespace

// One poll per interval however many scrape: the scrapers never reach the
// management port. A busy answer is asked again at the next interval only,
// and keeps the last snapshot served (up 1) until the staleness limit.
TEST(SupernodeExporter, PollsOncePerIntervalHoweverManyScrapeAndBusyIsAskedAgainLater) {
    fake_management fake;
    ASSERT_NE(fake.port, 0);
    exporter_process e;
    ASSERT_TRUE(e.start(fake.port, {"--poll-interval", "0.5", "--stale-after", "3"})) << e.output();
    ASSERT_TRUE(wait_for_up(e.port, 1)) << e.output();

    const int polls_before = fake.requests("packetstats");
    auto t0 = std::chrono::steady_clock::now();
    const int answered = scrape_for(e.port, 6, 3s);
    const double seconds = since(t0).count();
    const int polls = fake.requests("packetstats") - polls_before;
    EXPECT_GE(answered, 30) << "the scrapers were answered";
    EXPECT_GE(polls, 2);
    EXPECT_LE(polls, seconds / 0.5 + 2) << answered << " scrapes in " << seconds << " s";
    // Each poll asks every command once.
    for (const char* command : {"info", "communities", "edges", "timestamps", "drops", "traffic"})
        EXPECT_NEAR(fake.requests(command), fake.requests("packetstats"), 1) << command;

    fake.busy = true;
    const int asked = fake.total();
    t0 = std::chrono::steady_clock::now();
    // Until the limit, the last snapshot is served and the page says why.
    bool noted = false;
    for (int i = 0; i < 40 && !noted; ++i) {
        const auto page = get_from(e.port, "/");
        noted = page && page->body.find("id=\"stale\"") != std::string::npos &&
                page->body.find(": busy)") != std::string::npos;
        if (!noted) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(noted) << "no note of the busy poll";
    const auto m = get_from(e.port, "/metrics");
    ASSERT_TRUE(m);
    EXPECT_TRUE(has_line(m->body, "qev_supernode_up 1")) << "busy alone does not make it down";
    ASSERT_TRUE(wait_for_up(e.port, 0)) << "up 0 once the snapshot is older than the limit";
    const auto page = get_from(e.port, "/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("too busy to answer"), std::string::npos);
    // One refused request per poll, none asked again at once.
    EXPECT_LE(fake.total() - asked, since(t0).count() / 0.5 + 2);

    fake.busy = false;
    EXPECT_TRUE(wait_for_up(e.port, 1));
    e.signal(SIGTERM);
    EXPECT_EQ(e.wait_exit(10s), 0) << e.output();
}

#endif
