// The ring from a relay worker to the control thread: one producer, one
// consumer, two counters and a copy of each on the other side's line.
#include "qev/control_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr uint64_t MASK = CONTROL_QUEUE_ITEMS - 1;

std::size_t order_slot(const void* key) {
    return control_queue_order_slot(key);
}

}  // namespace

control_item* control_queue_reserve(control_queue& q, control_room room) {
    const uint64_t n = q.pushed.load(std::memory_order_relaxed);
    const uint64_t room_of =
        room == control_room::fresh ? CONTROL_QUEUE_ITEMS - CONTROL_QUEUE_FOLLOW_ROOM : CONTROL_QUEUE_ITEMS;
    if (n - q.popped_seen >= room_of) {
        // Acquire: the consumer is done with the item it popped before we
        // write over it.
        q.popped_seen = q.popped.load(std::memory_order_acquire);
        if (n - q.popped_seen >= room_of) return nullptr;
    }
    return &q.items[n & MASK];
}

void control_queue_commit(control_queue& q, const void* order_key) {
    const uint64_t sequence = q.pushed.load(std::memory_order_relaxed) + 1;
    q.items[(sequence - 1) & MASK].order_key = order_key;
    // Release: the item's bytes reach the consumer before the count does.
    q.pushed.store(sequence, std::memory_order_release);
    if (order_key) q.last_queued[order_slot(order_key)] = sequence;
}

bool control_queue_push(control_queue& q, const control_item& item) {
    control_item* slot = control_queue_reserve(q);
    if (!slot) return false;
    const uint32_t len = item.len <= MAX_DATAGRAM ? item.len : static_cast<uint32_t>(MAX_DATAGRAM);
    // Everything before the data, then only the data's bytes.
    std::memcpy(static_cast<void*>(slot), &item, offsetof(control_item, data));
    slot->len = len;
    std::memcpy(slot->data, item.data, len);
    control_queue_commit(q, item.order_key);
    return true;
}

bool control_queue_hand_over(control_queue& q, const control_item& item, sn_counters& counters) {
    if (control_queue_push(q, item)) return true;
    ++counters.drops[static_cast<std::size_t>(drop_reason::control_queue_full)];
    return false;
}

bool control_queue_community_waiting(const control_queue& q, const void* community_key) {
    if (!community_key) return false;
    const uint64_t last = q.last_queued[order_slot(community_key)];
    if (last <= q.popped_seen) return false;
    q.popped_seen = q.popped.load(std::memory_order_acquire);
    return last > q.popped_seen;
}

const control_item* control_queue_at(control_queue& q, std::size_t i) {
    const uint64_t n = q.popped.load(std::memory_order_relaxed) + i;
    if (n >= q.pushed_seen) {
        // Acquire: pairs with the producer's release of the count.
        q.pushed_seen = q.pushed.load(std::memory_order_acquire);
        if (n >= q.pushed_seen) return nullptr;
    }
    return &q.items[n & MASK];
}

void control_queue_pop(control_queue& q, std::size_t n) {
    const uint64_t popped = q.popped.load(std::memory_order_relaxed);
    const uint64_t available = q.pushed_seen - popped;
    // Release: the producer may write over the items once it sees this.
    q.popped.store(popped + (n < available ? n : available), std::memory_order_release);
}

int control_wake_open() {
    return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void control_wake(int fd) {
    const uint64_t one = 1;
    // A counter that is already set wakes the wait all the same; a failed
    // write (the counter at its maximum) is such a case.
    const ssize_t r = ::write(fd, &one, sizeof one);
    (void)r;
}

void control_wake_clear(int fd) {
    uint64_t value = 0;
    const ssize_t r = ::read(fd, &value, sizeof value);
    (void)r;
}
