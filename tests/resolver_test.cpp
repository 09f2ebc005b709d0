// supernode2sock: splitting of "host:port" texts and IPv4 resolution; the
// resolver thread and the main loop's application of its results.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "log_capture.h"
#include "qev/log.h"
#include "qev/resolver.h"
#include "tsan_test.h"
#include "wire_values.h"

namespace {

struct resolve_case {
    const char* text;
    int result;
    uint8_t family;
    uint16_t port;
    std::array<uint8_t, 4> addr;  // checked when family is IPv4
    const char* log;              // expected log substring
};

const resolve_case resolve_cases[] = {
    {"192.0.2.7:7654", RESOLVE_OK, SOCK_FAMILY_IPV4, 7654, {192, 0, 2, 7},
     "supernode2sock successfully resolves supernode IPv4 address for 192.0.2.7"},
    {"localhost:1", RESOLVE_OK, SOCK_FAMILY_IPV4, 1, {127, 0, 0, 1}, "for localhost"},
    // The port is its leading digits, reduced to 16 bits.
    {"192.0.2.7:70000", RESOLVE_OK, SOCK_FAMILY_IPV4, 4464, {192, 0, 2, 7}, ""},
    {"192.0.2.7:12ab", RESOLVE_OK, SOCK_FAMILY_IPV4, 12, {192, 0, 2, 7}, ""},
    {"192.0.2.7:x", RESOLVE_OK, SOCK_FAMILY_IPV4, 0, {192, 0, 2, 7}, ""},
    // Empty pieces separate nothing; pieces after the port are ignored.
    {"::192.0.2.7:::7654:9", RESOLVE_OK, SOCK_FAMILY_IPV4, 7654, {192, 0, 2, 7}, ""},
    {"host", RESOLVE_NO_PORT, SOCK_FAMILY_NONE, 0, {},
     "WARNING: supernode2sock sees malformed supernode parameter (-l <host:port>) host\n"},
    {"host:", RESOLVE_NO_PORT, SOCK_FAMILY_NONE, 0, {},
     "supernode2sock sees malformed supernode parameter (-l <host:port>) host:\n"},
    {":7654", RESOLVE_NO_PORT, SOCK_FAMILY_NONE, 0, {}, "(-l <host:port>) :7654\n"},
    {"", RESOLVE_NO_HOST, SOCK_FAMILY_NONE, 0, {}, "(-l <host:port>) \n"},
    {":::", RESOLVE_NO_HOST, SOCK_FAMILY_NONE, 0, {}, "(-l <host:port>) :::\n"},
    // Only the first 47 characters are looked at: the port falls outside.
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:80", RESOLVE_NO_PORT, SOCK_FAMILY_NONE, 0,
     {}, "(-l <host:port>) aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"},
    {"nonexistent.invalid:7654", RESOLVE_FAILED, SOCK_FAMILY_NONE, 7654, {},
     "WARNING: supernode2sock fails to resolve supernode host nonexistent.invalid, "},
};

TSAN_TEST(Supernode2Sock, ResultsAddressAndLogLine) {
    for (const auto& c : resolve_cases) {
        SCOPED_TRACE(std::string("text: '") + c.text + "'");
        log_capture log(LOG_INFO);
        wire_sock sock{};
        sock.transport = SOCK_TRANSPORT_UDP;
        sock.addr[10] = 0x55;
        sock.port = 0;

        EXPECT_EQ(supernode2sock(sock, c.text, false), c.result);
        EXPECT_EQ(sock.family, c.family);
        EXPECT_EQ(sock.port, c.port);
        if (c.family == SOCK_FAMILY_IPV4) {
            for (int i = 0; i < 4; ++i) EXPECT_EQ(sock.addr[i], c.addr[i]) << "byte " << i;
        }
        // Only the family, the port and the IPv4 bytes are written.
        EXPECT_EQ(sock.transport, SOCK_TRANSPORT_UDP);
        EXPECT_EQ(sock.addr[10], 0x55);
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
}

// "[address]:port": IPv6 only where the supernode has an IPv6 socket; a
// mapped address is always the IPv4 address it maps.
TSAN_TEST(Supernode2Sock, BracketedIpv6AndMappedAddresses) {
    struct bracket_case {
        const char* text;
        bool ipv6_allowed;
        int result;
        uint8_t family;
        uint16_t port;
    } cases[] = {
        {"[::1]:7654", true, RESOLVE_OK, SOCK_FAMILY_IPV6, 7654},
        {"[::1]:7654", false, RESOLVE_NOT_IPV4, SOCK_FAMILY_NONE, 7654},
        {"[::ffff:192.0.2.7]:7654", false, RESOLVE_OK, SOCK_FAMILY_IPV4, 7654},
        {"[::ffff:192.0.2.7]:7654", true, RESOLVE_OK, SOCK_FAMILY_IPV4, 7654},
        {"[::1]", true, RESOLVE_NO_PORT, SOCK_FAMILY_NONE, 0},
        {"[]:7654", true, RESOLVE_NO_HOST, SOCK_FAMILY_NONE, 0},
        {"localhost:1", true, RESOLVE_OK, SOCK_FAMILY_IPV4, 1},  // IPv4 preferred
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.ipv6_allowed ? " with IPv6" : " without IPv6"));
        wire_sock sock{};
        EXPECT_EQ(supernode2sock(sock, c.text, c.ipv6_allowed), c.result);
        EXPECT_EQ(sock.family, c.family);
        EXPECT_EQ(sock.port, c.port);
        if (c.family == SOCK_FAMILY_IPV6) {
            EXPECT_EQ(sock.addr[15], 1);
        }
        if (c.family == SOCK_FAMILY_IPV4 && c.port == 7654) {
            EXPECT_EQ(sock.addr[0], 192);
            EXPECT_EQ(sock.addr[3], 7);
        }
    }
}

TSAN_TEST(Supernode2Sock, FailureResetsAnEarlierAddressFamily) {
    log_capture log(LOG_INFO);
    wire_sock sock{};
    ASSERT_EQ(supernode2sock(sock, "192.0.2.7:7654", false), RESOLVE_OK);
    EXPECT_EQ(supernode2sock(sock, "host:", false), RESOLVE_NO_PORT);
    EXPECT_EQ(sock.family, SOCK_FAMILY_NONE);
}

// ---- resolve_check ----

// A block as resolve_create_thread leaves it, without a thread: the test
// plays the thread's part.
struct check_fixture {
    wire_sock record_a = ipv4_sock(192, 0, 2, 1, 7654);
    wire_sock record_b = ipv4_sock(192, 0, 2, 2, 7654);
    resolver_block block;

    check_fixture() {
        block.shared = std::make_shared<resolver_shared>();
        block.shared->entries.push_back({"a.example:7654", ipv4_sock(192, 0, 2, 11, 7654), &record_a, 0});
        wire_sock failed = ipv4_sock(192, 0, 2, 2, 7654);
        failed.family = SOCK_FAMILY_NONE;
        block.shared->entries.push_back({"b.example:7654", failed, &record_b, RESOLVE_FAILED});
    }
};

TSAN_TEST(ResolveCheck, AppliesEveryEntryWhenThereIsNews) {
    check_fixture f;
    log_capture log(LOG_INFO);
    EXPECT_TRUE(resolve_check(nullptr));  // no resolver: nothing to do

    // Without news a pass changes nothing.
    EXPECT_TRUE(resolve_check(&f.block));
    EXPECT_EQ(f.record_a.addr[3], 1);
    EXPECT_EQ(log.text(), "");

    f.block.shared->has_news = true;
    EXPECT_TRUE(resolve_check(&f.block));
    EXPECT_FALSE(f.block.shared->has_news);
    EXPECT_EQ(f.record_a.addr[3], 11);
    // The failed entry is copied as well, leaving its supernode unreachable.
    EXPECT_EQ(f.record_b.family, SOCK_FAMILY_NONE);
    std::string text = log.text();
    EXPECT_NE(text.find("resolve_check renews ip address of supernode 'a.example:7654' to 192.0.2.11:7654\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("resolve_check renews ip address of supernode 'b.example:7654' to "),
              std::string::npos);
}

TSAN_TEST(ResolveCheck, GivesUpWhileTheThreadHoldsTheLock) {
    check_fixture f;
    log_capture log(LOG_INFO);
    f.block.shared->has_news = true;

    std::mutex m;
    std::condition_variable cv;
    bool locked = false, release = false;
    std::thread holder([&] {
        std::lock_guard<std::mutex> held(f.block.shared->mutex);
        std::unique_lock<std::mutex> lk(m);
        locked = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return locked; });
    }

    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(resolve_check(&f.block)) << "tried again in the next pass";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(f.record_a.addr[3], 1);
    EXPECT_TRUE(f.block.shared->has_news);

    {
        std::lock_guard<std::mutex> lk(m);
        release = true;
    }
    cv.notify_all();
    holder.join();

    // The next pass of the main loop gets it.
    EXPECT_TRUE(resolve_check(&f.block));
    EXPECT_EQ(f.record_a.addr[3], 11);
}

// ---- the thread ----

// What the injected clock and lookup see and do; one test at a time.
struct fake_services {
    std::atomic<int64_t> clock{0};
    std::atomic<int> lookups{0};
    std::atomic<int> result{RESOLVE_OK};
    std::atomic<uint8_t> last_byte{9};
    std::atomic<int> ipv6_lookups{0};  // lookups that were allowed IPv6 addresses

    // A lookup that blocks like a stuck name service until released or 5 s.
    std::atomic<bool> block_lookups{false};
    std::atomic<bool> lookup_started{false};
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
};
fake_services* services = nullptr;

int64_t fake_clock() {
    return services->clock.load();
}

int fake_resolve(wire_sock& sock, const char*, bool ipv6) {
    if (services->block_lookups) {
        services->lookup_started = true;
        std::unique_lock<std::mutex> lk(services->m);
        services->cv.wait_for(lk, std::chrono::seconds(5), [] { return services->release; });
    }
    if (ipv6) ++services->ipv6_lookups;
    ++services->lookups;
    int r = services->result.load();
    sock = ipv4_sock(192, 0, 2, services->last_byte.load(), 7654);
    if (r != RESOLVE_OK) sock.family = SOCK_FAMILY_NONE;
    return r;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

class ResolverThread : public ::testing::Test {
protected:
    fake_services fake;
    sn_context ctx;
    peer_table supernodes;
    peer_entry* named = nullptr;

    void SetUp() override {
        services = &fake;
        supernodes.add([](peer_entry& e) { e.sockaddr = ipv4_sock(192, 0, 2, 1, 9999); });  // not from -l
        named = supernodes.add([](peer_entry& e) {
            e.mac[5] = 1;
            e.sockaddr = ipv4_sock(192, 0, 2, 1, 7654);
            e.host_text = "sn.example:7654";
        });
    }
    void TearDown() override {
        resolver_stop(ctx);
        services = nullptr;
    }

    int start(std::chrono::milliseconds wake, bool ipv6 = false) {
        resolver_hooks hooks;
        hooks.resolve = fake_resolve;
        hooks.clock = fake_clock;
        hooks.wake_interval = wake;
        return resolve_create_thread(ctx.resolver, supernodes, ipv6, hooks);
    }
    bool has_news() {
        std::lock_guard<std::mutex> lk(ctx.resolver->shared->mutex);
        return ctx.resolver->shared->has_news;
    }
    // A few wake-ups pass without a round.
    void expect_no_round(int lookups) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(fake.lookups.load(), lookups);
    }
};

TSAN_TEST_F(ResolverThread, RoundsFollowTheIntervalsAndNewsReachesTheRecord) {
    log_capture log(LOG_INFO);
    fake.clock = 1000;
    ASSERT_EQ(start(std::chrono::milliseconds(2)), 0);
    ASSERT_EQ(ctx.resolver->shared->entries.size(), 1u);
    EXPECT_EQ(ctx.resolver->shared->entries[0].supernode_text, "sn.example:7654");

    // First round at the first wake-up; the new address is news, and the
    // record changes only when the main loop applies it.
    ASSERT_TRUE(eventually([&] { return fake.lookups == 1; }));
    ASSERT_TRUE(eventually([&] { return has_news(); }));
    EXPECT_EQ(named->sockaddr.addr[3], 1);
    resolve_check(ctx.resolver);
    EXPECT_EQ(named->sockaddr.addr[3], 9);

    // All resolved: the next round comes more than 300 s later, and the
    // same address again is no news.
    fake.clock = 1300;
    expect_no_round(1);
    fake.clock = 1301;
    ASSERT_TRUE(eventually([&] { return fake.lookups == 2; }));
    expect_no_round(2);
    EXPECT_FALSE(has_news());

    // A failure brings the interval down to 30 s, and is not news by itself.
    fake.result = RESOLVE_FAILED;
    fake.clock = 1602;
    ASSERT_TRUE(eventually([&] { return fake.lookups == 3; }));
    fake.clock = 1632;
    expect_no_round(3);
    fake.clock = 1633;
    ASSERT_TRUE(eventually([&] { return fake.lookups == 4; }));
    EXPECT_FALSE(has_news());
    EXPECT_EQ(fake.ipv6_lookups, 0);
}

// Names may resolve to IPv6 addresses in the thread's lookups only where
// its start said so (--listen6 of the context it serves).
TSAN_TEST_F(ResolverThread, LookupsTakeIpv6OnlyWhenStartedSo) {
    fake.clock = 1000;
    ASSERT_EQ(start(std::chrono::milliseconds(2), true), 0);
    ASSERT_TRUE(eventually([&] { return fake.lookups >= 1; }));
    EXPECT_EQ(fake.ipv6_lookups.load(), fake.lookups.load());
}

TSAN_TEST_F(ResolverThread, StopInterruptsTheSleepAndJoins) {
    fake.clock = 1000;
    ASSERT_EQ(start(std::chrono::seconds(5)), 0);
    std::weak_ptr<resolver_shared> shared = ctx.resolver->shared;

    auto begin = std::chrono::steady_clock::now();
    resolver_stop(ctx);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
    EXPECT_EQ(ctx.resolver, nullptr);
    EXPECT_TRUE(shared.expired());  // the thread has ended and let go
    EXPECT_EQ(fake.lookups.load(), 0);
}

TSAN_TEST_F(ResolverThread, StopDuringAStuckLookupReturnsWithinASecond) {
    fake.clock = 1000;
    fake.block_lookups = true;
    ASSERT_EQ(start(std::chrono::milliseconds(1)), 0);
    ASSERT_TRUE(eventually([&] { return fake.lookup_started.load(); }));
    std::weak_ptr<resolver_shared> shared = ctx.resolver->shared;

    auto begin = std::chrono::steady_clock::now();
    resolver_stop(ctx);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
    EXPECT_EQ(ctx.resolver, nullptr);
    // The abandoned thread keeps its share until the lookup returns ...
    EXPECT_FALSE(shared.expired());

    // ... and must not look at the records then, which are gone by now.
    supernodes.clear();
    {
        std::lock_guard<std::mutex> lk(fake.m);
        fake.release = true;
    }
    fake.cv.notify_all();
    EXPECT_TRUE(eventually([&] { return shared.expired(); }));
    EXPECT_EQ(fake.lookups.load(), 1);
}

}  // namespace
