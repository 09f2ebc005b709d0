#include "qev/qsbr.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tsan_test.h"

namespace {

// Records retired by number; freeing one notes its number.
struct freed_log {
    std::vector<int> ids;
};
freed_log* current_log = nullptr;
std::array<int, 16> objects{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

void note_free(void* p) { current_log->ids.push_back(*static_cast<int*>(p)); }

// One domain, its retirements noted, driven from the test's own thread: the
// readers are handles whose points the test declares by hand, so each step
// of a grace period can be looked at.
class Qsbr : public ::testing::Test {
protected:
    void SetUp() override { current_log = &log_; }
    void TearDown() override {
        qsbr_synchronize(*d_);
        current_log = nullptr;
    }

    void retire(int id) { qsbr_retire(*d_, &objects[id], note_free); }
    std::vector<int> reclaim() {
        log_.ids.clear();
        qsbr_reclaim(*d_);
        return log_.ids;
    }

    std::unique_ptr<qsbr_domain> d_ = std::make_unique<qsbr_domain>();
    freed_log log_;
};

using ids = std::vector<int>;

TEST_F(Qsbr, AnOnlineReaderHoldsRecordsUntilItsNextQuiescentPoint) {
    qsbr_reader* r = qsbr_register(*d_);
    ASSERT_NE(r, nullptr);
    retire(0);
    retire(1);
    EXPECT_EQ(reclaim(), ids{});
    qsbr_quiescent(*d_, r);
    retire(2);  // after the reader's point: waits for the next
    EXPECT_EQ(reclaim(), (ids{0, 1}));
    EXPECT_EQ(qsbr_pending(*d_), 1u);
    qsbr_quiescent(*d_, r);
    EXPECT_EQ(reclaim(), ids{2});
    EXPECT_EQ(d_->freed, 3u);
    qsbr_unregister(r);
}

TEST_F(Qsbr, OfflineReadersAndLateComersHoldNothing) {
    qsbr_reader* a = qsbr_register(*d_);
    qsbr_reader* b = qsbr_register(*d_);
    ASSERT_NE(a, b);

    qsbr_offline(a);
    retire(0);
    EXPECT_EQ(reclaim(), ids{}) << "b is online and has not passed a point";
    qsbr_quiescent(*d_, b);
    EXPECT_EQ(reclaim(), ids{0}) << "a, offline, holds nothing";

    retire(1);
    qsbr_online(*d_, a);  // online after the retirement: cannot hold 1
    qsbr_quiescent(*d_, b);
    EXPECT_EQ(reclaim(), ids{1});

    retire(2);
    qsbr_quiescent(*d_, a);
    EXPECT_EQ(reclaim(), ids{}) << "b still holds 2";
    qsbr_unregister(b);
    EXPECT_EQ(reclaim(), ids{2}) << "an unregistered reader holds nothing";

    qsbr_unregister(a);
    retire(3);
    EXPECT_EQ(reclaim(), ids{3}) << "no reader at all";
}

// A free function that retires further records, as freeing a record with
// parts of its own may: the ring stays whole, and what it retires waits for
// a grace period of its own.
qsbr_domain* parts_domain = nullptr;
void free_with_part(void* p) {
    note_free(p);
    qsbr_retire(*parts_domain, &objects[15], note_free);
}

TEST_F(Qsbr, AFreeFunctionMayRetireTheRecordsParts) {
    parts_domain = d_.get();
    qsbr_reader* r = qsbr_register(*d_);
    qsbr_retire(*d_, &objects[1], free_with_part);
    retire(2);
    qsbr_quiescent(*d_, r);
    EXPECT_EQ(reclaim(), (ids{1, 2})) << "the part, retired on the way, is newer than the reader's point";
    EXPECT_EQ(qsbr_pending(*d_), 1u);
    qsbr_quiescent(*d_, r);
    EXPECT_EQ(reclaim(), ids{15});
    qsbr_unregister(r);
}

TEST_F(Qsbr, SlotsAreBoundedAndComeBack) {
    std::vector<qsbr_reader*> readers;
    for (std::size_t i = 0; i < QSBR_MAX_READERS; ++i) readers.push_back(qsbr_register(*d_));
    EXPECT_EQ(qsbr_register(*d_), nullptr);
    qsbr_unregister(readers[5]);
    EXPECT_EQ(qsbr_register(*d_), readers[5]);
    for (qsbr_reader* r : readers) qsbr_unregister(r);
}

// A full ring of retired records makes the writer wait for a grace period
// there and then: the retirement returns only after the reader, in another
// thread, has passed its point, and the records it held are freed.
TSAN_TEST_F(Qsbr, FullRingWaitsForTheReaders) {
    std::atomic<bool> registered{false}, ring_full{false}, passed{false}, done{false};
    std::thread reader([&] {
        qsbr_reader* r = qsbr_register(*d_);
        registered.store(true, std::memory_order_release);
        while (!ring_full.load(std::memory_order_acquire)) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        passed.store(true, std::memory_order_relaxed);
        qsbr_quiescent(*d_, r);  // publishes `passed` to the writer that sees it
        while (!done.load(std::memory_order_acquire)) std::this_thread::yield();
        qsbr_unregister(r);
    });
    while (!registered.load(std::memory_order_acquire)) std::this_thread::yield();

    for (std::size_t i = 0; i < QSBR_RETIRED_MAX; ++i) retire(static_cast<int>(i % objects.size()));
    EXPECT_EQ(reclaim(), ids{});
    EXPECT_EQ(qsbr_pending(*d_), QSBR_RETIRED_MAX);
    ring_full.store(true, std::memory_order_release);

    retire(0);
    EXPECT_TRUE(passed.load(std::memory_order_relaxed));
    EXPECT_EQ(d_->freed, QSBR_RETIRED_MAX);
    EXPECT_EQ(qsbr_pending(*d_), 1u);
    done.store(true, std::memory_order_release);
    reader.join();
}

// ---- many readers against one writer ----

// A published record whose every word is derived from its number: a reader
// that finds them disagree has read a record being freed or reused.
struct payload {
    uint64_t seq = 0;
    std::array<uint64_t, 7> words{};
};

constexpr uint64_t WORD_MIX = 0x9E3779B97F4A7C15ULL;

payload* make_payload(uint64_t seq) {
    payload* p = new payload;
    p->seq = seq;
    for (std::size_t i = 0; i < p->words.size(); ++i) p->words[i] = (seq + i) * WORD_MIX;
    return p;
}

bool payload_intact(const payload& p) {
    for (std::size_t i = 0; i < p.words.size(); ++i)
        if (p.words[i] != (p.seq + i) * WORD_MIX) return false;
    return true;
}

std::atomic<uint64_t> payloads_freed{0};

void free_payload(void* p) {
    payload* q = static_cast<payload*>(p);
    q->words.fill(0);  // a late reader that escapes the sanitizer still sees a broken record
    delete q;
    payloads_freed.fetch_add(1, std::memory_order_relaxed);
}

struct reader_tally {
    uint64_t reads = 0;
    uint64_t broken = 0;
    uint64_t went_backwards = 0;
};

// A worker's pattern: batches of reads, a quiescent point after each, now
// and then a sleep offline, and one reader that leaves and comes back.
void read_until_stopped(qsbr_domain& d, const std::atomic<payload*>& published, const std::atomic<bool>& stop,
                        bool churns, reader_tally& tally) {
    qsbr_reader* r = qsbr_register(d);
    uint64_t last_seq = 0;
    for (uint64_t batch = 0; !stop.load(std::memory_order_relaxed); ++batch) {
        for (int i = 0; i < 32; ++i) {
            const payload* p = published.load(std::memory_order_acquire);
            ++tally.reads;
            if (!payload_intact(*p)) ++tally.broken;
            if (p->seq < last_seq) ++tally.went_backwards;
            last_seq = p->seq;
        }
        qsbr_quiescent(d, r);
        if (batch % 64 == 63) {
            qsbr_offline(r);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            qsbr_online(d, r);
        }
        if (churns && batch % 200 == 199) {
            qsbr_unregister(r);
            r = qsbr_register(d);
        }
    }
    qsbr_unregister(r);
}

TSAN_TEST(QsbrStress, ReadersNeverSeeAFreedRecordWhileTheWriterSwaps) {
    constexpr int READERS = 6;
    constexpr uint64_t MAX_SWAPS = 100000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);

    auto d = std::make_unique<qsbr_domain>();
    std::atomic<payload*> published{make_payload(0)};
    std::atomic<bool> stop{false};
    payloads_freed.store(0);

    std::array<reader_tally, READERS> tallies{};
    std::vector<std::thread> readers;
    for (int i = 0; i < READERS; ++i)
        readers.emplace_back(
            [&, i] { read_until_stopped(*d, published, stop, i == 0, tallies[static_cast<std::size_t>(i)]); });

    uint64_t swaps = 0;
    std::size_t most_pending = 0;
    while (swaps < MAX_SWAPS && std::chrono::steady_clock::now() < deadline) {
        payload* old = published.load(std::memory_order_relaxed);
        published.store(make_payload(++swaps), std::memory_order_release);
        qsbr_retire(*d, old, free_payload);
        qsbr_reclaim(*d);
        if (qsbr_pending(*d) > most_pending) most_pending = qsbr_pending(*d);
    }
    stop.store(true, std::memory_order_relaxed);
    for (std::thread& t : readers) t.join();
    qsbr_synchronize(*d);

    EXPECT_GT(swaps, 100u);
    EXPECT_EQ(payloads_freed.load(), swaps) << "every retired record is freed once the readers are gone";
    EXPECT_LE(most_pending, QSBR_RETIRED_MAX);
    for (const reader_tally& t : tallies) {
        EXPECT_GT(t.reads, 0u);
        EXPECT_EQ(t.broken, 0u);
        EXPECT_EQ(t.went_backwards, 0u);
    }
    free_payload(published.load());
}

}  // namespace
