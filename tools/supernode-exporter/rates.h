// Rates of relayed frames and registrations, from the supernode's counters
// read every few seconds: each reading against the one before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

// The counters at one moment. `at_ms`: milliseconds of a steady clock.
struct counter_reading {
    int64_t at_ms = 0;
    uint64_t frames = 0;         // sent to edges: traffic relayed_frames, unicast + broadcast
    uint64_t registrations = 0;  // traffic registrations_received
};

// The rates over the span that ends at `at_ms`, per second. A point that
// starts a segment follows no point of its own run (first reading, a
// supernode that restarted or did not answer), so a plot does not join it
// to the point before.
struct rate_point {
    int64_t at_ms = 0;
    double frames_per_s = 0;
    double registrations_per_s = 0;
    bool starts_segment = false;
};

// The counters in the rows of "traffic" (framing members or not); nullopt
// when one of the three rows or its count is missing.
std::optional<counter_reading> reading_of_traffic(const std::vector<nlohmann::json>& rows, int64_t at_ms);

// The last `capacity` rate points. Not thread-safe: the poller guards it.
class rate_history {
public:
    explicit rate_history(std::size_t capacity);

    // Adds the rates since the last reading. A counter that went down (the
    // supernode restarted) or a clock that did not move gives no point: the
    // reading becomes the base of a new segment.
    void add(const counter_reading& r);
    // A sample the supernode did not answer: the next reading is the base
    // of a new segment.
    void missed();
    std::vector<rate_point> points() const { return {points_.begin(), points_.end()}; }

private:
    std::size_t capacity_;
    std::optional<counter_reading> last_;
    bool new_segment_ = true;
    std::deque<rate_point> points_;
};
