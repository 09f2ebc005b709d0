#include "poller.h"

#include <ctime>
#include <utility>

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

poller::poller(mgmt_target target, std::chrono::milliseconds interval, std::chrono::milliseconds stale_after,
               std::size_t history_capacity)
    : target_(std::move(target)), interval_(interval), state_(stale_after.count(), history_capacity) {}

poller::~poller() { stop(); }

void poller::start() {
    thread_ = std::thread([this] { run(); });
}

void poller::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

served_snapshot poller::serve() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.serve(steady_ms(), static_cast<int64_t>(std::time(nullptr)));
}

std::vector<rate_point> poller::points() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.points();
}

void poller::run() {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // Outside the lock: it waits for the network, requests must not.
        const int64_t began = steady_ms();
        supernode_snapshot s = take_snapshot(target_);
        std::unique_lock<std::mutex> lock(mutex_);
        state_.record(std::move(s), began);
        // Fixed times, so that a slow answer does not stretch the interval;
        // after a poll longer than the interval the schedule starts again
        // from now. A refusal (busy included) waits for the next time too:
        // asking again at once is what a busy supernode does not need.
        next += interval_;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;
        if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
}
