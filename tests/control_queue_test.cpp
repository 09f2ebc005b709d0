#include "qev/control_queue.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tsan_test.h"

namespace {

// An item whose bytes say which one it is: `len` bytes of `n`'s low byte,
// the number itself in `stamp`.
control_item numbered(uint64_t n, uint32_t len = 100, const void* key = nullptr) {
    control_item item;
    item.stamp = n;
    item.len = len;
    item.order_key = key;
    std::memset(item.data, static_cast<int>(n & 0xff), len);
    return item;
}

bool holds(const control_item& item, uint64_t n, uint32_t len) {
    if (item.stamp != n || item.len != len) return false;
    for (uint32_t i = 0; i < len; ++i)
        if (item.data[i] != static_cast<uint8_t>(n & 0xff)) return false;
    return true;
}

struct ControlQueue : ::testing::Test {
    std::unique_ptr<control_queue> q = std::make_unique<control_queue>();
};

// What only the control thread handles fills the ring but for the room kept
// for datagrams that must follow their community's queued ones: a flood of
// registrations leaves that room to the frames behind it.
TEST_F(ControlQueue, FreshItemsLeaveTheFollowersTheirRoom) {
    std::size_t fresh = 0;
    while (control_item* item = control_queue_reserve(*q, control_room::fresh)) {
        item->len = 0;
        control_queue_commit(*q, nullptr);
        ASSERT_LE(++fresh, CONTROL_QUEUE_ITEMS);
    }
    EXPECT_EQ(fresh, CONTROL_QUEUE_ITEMS - CONTROL_QUEUE_FOLLOW_ROOM);
    std::size_t followers = 0;
    while (control_item* item = control_queue_reserve(*q, control_room::whole)) {
        item->len = 0;
        control_queue_commit(*q, nullptr);
        ASSERT_LE(++followers, CONTROL_QUEUE_ITEMS);
    }
    EXPECT_EQ(followers, CONTROL_QUEUE_FOLLOW_ROOM);
    // Popped room is fresh room again only below the followers' share.
    ASSERT_NE(control_queue_at(*q, CONTROL_QUEUE_ITEMS - 1), nullptr);
    control_queue_pop(*q, 1);
    EXPECT_EQ(control_queue_reserve(*q, control_room::fresh), nullptr);
    control_queue_pop(*q, CONTROL_QUEUE_FOLLOW_ROOM);
    EXPECT_NE(control_queue_reserve(*q, control_room::fresh), nullptr);
}

// A full ring drops what comes next and counts it; what is in the ring
// stays untouched, and one pop makes room for exactly one more.
TEST_F(ControlQueue, AFullRingDropsAndCountsWithoutTouchingWhatItHolds) {
    sn_counters counters{};
    for (uint64_t i = 0; i < CONTROL_QUEUE_ITEMS; ++i)
        ASSERT_TRUE(control_queue_hand_over(*q, numbered(i), counters)) << i;
    EXPECT_FALSE(control_queue_hand_over(*q, numbered(9999), counters));
    EXPECT_FALSE(control_queue_hand_over(*q, numbered(9998), counters));
    EXPECT_EQ(counters.drops[static_cast<std::size_t>(drop_reason::control_queue_full)], 2u);
    EXPECT_EQ(control_queue_reserve(*q), nullptr);

    const control_item* front = control_queue_front(*q);
    ASSERT_NE(front, nullptr);
    EXPECT_TRUE(holds(*front, 0, 100));
    control_queue_pop(*q);
    EXPECT_TRUE(control_queue_hand_over(*q, numbered(CONTROL_QUEUE_ITEMS, 7), counters));
    EXPECT_FALSE(control_queue_hand_over(*q, numbered(9997), counters));

    std::vector<uint64_t> seen;
    while (const control_item* item = control_queue_front(*q)) {
        seen.push_back(item->stamp);
        control_queue_pop(*q);
    }
    ASSERT_EQ(seen.size(), CONTROL_QUEUE_ITEMS);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);
}

// Items keep their bytes and lengths; the consumer may look ahead of the
// oldest and pop several at once, and never past what was pushed.
TEST_F(ControlQueue, ItemsKeepTheirBytesAndLengthsAndPopsTakeSeveral) {
    const uint32_t lengths[] = {0, 1, 24, 1500, static_cast<uint32_t>(MAX_DATAGRAM)};
    uint64_t n = 0;
    for (uint32_t len : lengths) ASSERT_TRUE(control_queue_push(*q, numbered(++n, len)));
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
        const control_item* item = control_queue_at(*q, i);
        ASSERT_NE(item, nullptr) << i;
        EXPECT_TRUE(holds(*item, i + 1, lengths[i])) << i;
    }
    EXPECT_EQ(control_queue_at(*q, std::size(lengths)), nullptr);
    control_queue_pop(*q, 3);
    ASSERT_NE(control_queue_front(*q), nullptr);
    EXPECT_TRUE(holds(*control_queue_front(*q), 4, 1500));
    control_queue_pop(*q, 10);
    EXPECT_EQ(control_queue_front(*q), nullptr);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(control_queue_push(*q, numbered(++n)));
    EXPECT_TRUE(holds(*control_queue_front(*q), 6, 100)) << "a pop past the end consumed nothing pushed later";
}

// The order rule: a community waits from the push of its item until the
// control thread has popped the last item queued for it; other communities
// do not wait, but one sharing its slot does (more follow the ring, none is
// reordered).
TEST_F(ControlQueue, ACommunityWaitsUntilItsLastQueuedItemIsPopped) {
    std::array<uint64_t, 256> records{};
    const void* a = &records[0];
    const void* other = nullptr;
    const void* same_slot = nullptr;
    for (std::size_t i = 1; i < records.size() && (!other || !same_slot); ++i) {
        const void* k = &records[i];
        if (control_queue_order_slot(k) == control_queue_order_slot(a))
            same_slot = same_slot ? same_slot : k;
        else
            other = other ? other : k;
    }
    ASSERT_NE(other, nullptr);
    ASSERT_NE(same_slot, nullptr);

    EXPECT_FALSE(control_queue_community_waiting(*q, a)) << "nothing queued yet";
    ASSERT_TRUE(control_queue_push(*q, numbered(1, 10, a)));
    ASSERT_TRUE(control_queue_push(*q, numbered(2, 10, nullptr)));
    ASSERT_TRUE(control_queue_push(*q, numbered(3, 10, a)));

    struct step {
        const char* when;
        bool a, other, same_slot;
    };
    const step steps[] = {
        {"three queued", true, false, true},
        {"the first popped", true, false, true},
        {"the second popped", true, false, true},
        {"the last of a popped", false, false, false},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const step& s = steps[i];
        EXPECT_EQ(control_queue_community_waiting(*q, a), s.a) << s.when;
        EXPECT_EQ(control_queue_community_waiting(*q, other), s.other) << s.when;
        EXPECT_EQ(control_queue_community_waiting(*q, same_slot), s.same_slot) << s.when;
        EXPECT_FALSE(control_queue_community_waiting(*q, nullptr)) << s.when;
        if (i + 1 < std::size(steps)) {
            ASSERT_NE(control_queue_front(*q), nullptr);
            control_queue_pop(*q);
        }
    }
}

// An item is consumed only once popped: the front one, being handled, still
// makes its community wait.
TEST_F(ControlQueue, TheItemInHandStillMakesItsCommunityWait) {
    int record = 0;
    ASSERT_TRUE(control_queue_push(*q, numbered(1, 10, &record)));
    ASSERT_NE(control_queue_front(*q), nullptr);
    EXPECT_TRUE(control_queue_community_waiting(*q, &record));
    control_queue_pop(*q);
    EXPECT_FALSE(control_queue_community_waiting(*q, &record));
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(ControlWake, AWakeUpStaysUntilCleared) {
    const int fd = control_wake_open();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd));
    control_wake(fd);
    control_wake(fd);
    EXPECT_TRUE(readable(fd));
    control_wake_clear(fd);
    EXPECT_FALSE(readable(fd)) << "one clear takes every wake-up so far";
    ::close(fd);
}

// One producer and one consumer on their own threads: every item arrives
// once, in order, with its bytes; the producer's waits for a community are
// never left hanging. Bounded in count and time.
TSAN_TEST(ControlQueueStress, OneProducerAndOneConsumerPassEveryItemInOrder) {
    constexpr uint64_t ITEMS = 200000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto q = std::make_unique<control_queue>();
    std::array<int, 4> communities{};
    std::atomic<bool> producer_done{false};
    uint64_t pushed = 0;

    std::thread producer([&] {
        for (uint64_t n = 1; n <= ITEMS && std::chrono::steady_clock::now() < deadline;) {
            const void* key = &communities[n % communities.size()];
            control_queue_community_waiting(*q, key);  // the producer reads the consumer's count
            control_item* slot = control_queue_reserve(*q);
            if (!slot) {
                std::this_thread::yield();
                continue;
            }
            slot->stamp = n;
            slot->len = static_cast<uint32_t>(n % 97);
            std::memset(slot->data, static_cast<int>(n & 0xff), slot->len);
            control_queue_commit(*q, key);
            pushed = n++;
        }
        producer_done = true;
    });

    uint64_t expected = 1;
    bool intact = true;
    for (;;) {
        const control_item* item = control_queue_front(*q);
        if (!item) {
            if (producer_done.load()) {
                if (!control_queue_front(*q)) break;
                continue;
            }
            std::this_thread::yield();
            continue;
        }
        intact = intact && holds(*item, expected, static_cast<uint32_t>(expected % 97));
        ++expected;
        control_queue_pop(*q);
    }
    producer.join();

    EXPECT_TRUE(intact);
    EXPECT_EQ(expected - 1, pushed);
    EXPECT_GT(pushed, 1000u);
    for (const int& c : communities) EXPECT_FALSE(control_queue_community_waiting(*q, &c));
}

}  // namespace
