#include "sampler.h"

#include <utility>

sampler::sampler(reader read, std::chrono::milliseconds interval, std::size_t capacity)
    : read_(std::move(read)), interval_(interval), history_(capacity) {}

sampler::~sampler() { stop(); }

void sampler::start() {
    thread_ = std::thread([this] { run(); });
}

void sampler::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::vector<rate_point> sampler::points() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return history_.points();
}

void sampler::run() {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        const std::optional<counter_reading> r = read_();  // outside the lock: it waits for the network
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (r)
                history_.add(*r);
            else
                history_.missed();
            // Fixed times, so that a slow answer does not stretch the interval;
            // after a long stall the schedule starts again from now.
            next += interval_;
            const auto now = std::chrono::steady_clock::now();
            if (next < now) next = now;
            if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
        }
    }
}
