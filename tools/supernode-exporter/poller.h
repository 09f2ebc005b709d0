// The exporter's one conversation with the supernode: a thread that takes a
// snapshot at a fixed interval, whoever asks and however often, and keeps
// it (with the plot's rates from the same polls) for the HTTP requests,
// which read it without waiting for the network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "mgmt_client.h"
#include "poll_state.h"

class poller {
public:
    poller(mgmt_target target, std::chrono::milliseconds interval, std::chrono::milliseconds stale_after,
           std::size_t history_capacity);
    ~poller();
    poller(const poller&) = delete;
    poller& operator=(const poller&) = delete;

    void start();
    // Ends the thread; returns once it has ended (within one poll).
    void stop();

    served_snapshot serve() const;
    std::vector<rate_point> points() const;

private:
    void run();

    mgmt_target target_;
    std::chrono::milliseconds interval_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    poll_state state_;
    std::thread thread_;
};

// Milliseconds of the steady clock, the poller's and the plot's time.
int64_t steady_ms();
