// The background sampler: every few seconds it reads the supernode's packet
// counters and keeps the rates in a bounded history for the page's plot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "rates.h"

class sampler {
public:
    // `read` returns the counters now, or nullopt when the supernode did
    // not answer; it is called from the sampler's thread only.
    using reader = std::function<std::optional<counter_reading>()>;

    sampler(reader read, std::chrono::milliseconds interval, std::size_t capacity);
    ~sampler();
    sampler(const sampler&) = delete;
    sampler& operator=(const sampler&) = delete;

    void start();
    // Ends the thread; returns once it has ended (within one read).
    void stop();
    std::vector<rate_point> points() const;

private:
    void run();

    reader read_;
    std::chrono::milliseconds interval_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    rate_history history_;
    std::thread thread_;
};
