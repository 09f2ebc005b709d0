#include "rates.h"

#include <string>

namespace {

// Floats, negative numbers and a missing key give nullopt, so a malformed row makes no reading
// rather than a zero.
std::optional<uint64_t> counter(const nlohmann::json& row, const char* key) {
    const auto it = row.find(key);
    if (it == row.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
}

}  // namespace

std::optional<counter_reading> reading_of_traffic(const std::vector<nlohmann::json>& rows, int64_t at_ms) {
    std::optional<uint64_t> unicast, broadcast, registrations;
    for (const auto& row : rows) {
        if (!row.is_object() || !row.contains("counter") || !row["counter"].is_string()) continue;
        const std::string name = row["counter"].get<std::string>();
        const auto delivery = row.find("delivery");
        const bool is_delivery = delivery != row.end() && delivery->is_string();
        if (name == "relayed_frames" && is_delivery && *delivery == "unicast")
            unicast = counter(row, "count");
        else if (name == "relayed_frames" && is_delivery && *delivery == "broadcast")
            broadcast = counter(row, "count");
        else if (name == "registrations_received")
            registrations = counter(row, "count");
    }
    if (!unicast || !broadcast || !registrations) return std::nullopt;
    return counter_reading{at_ms, *unicast + *broadcast, *registrations};
}

rate_history::rate_history(std::size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

void rate_history::add(const counter_reading& r) {
    // The unsigned subtractions below need this check: a counter going from 100 to 40 would wrap
    // to a huge rate.
    const bool usable =
        last_ && r.at_ms > last_->at_ms && r.frames >= last_->frames && r.registrations >= last_->registrations;
    if (!usable) {
        last_ = r;
        new_segment_ = true;
        return;
    }
    // From 1000 frames to 1500 within 5000 ms gives 500 / 5.0 = 100 frames per second.
    const double seconds = static_cast<double>(r.at_ms - last_->at_ms) / 1000.0;
    rate_point p;
    p.at_ms = r.at_ms;
    p.frames_per_s = static_cast<double>(r.frames - last_->frames) / seconds;
    p.registrations_per_s = static_cast<double>(r.registrations - last_->registrations) / seconds;
    p.starts_segment = new_segment_;
    points_.push_back(p);
    while (points_.size() > capacity_) points_.pop_front();
    last_ = r;
    new_segment_ = false;
}

void rate_history::missed() {
    // The counters after a silence may belong to a supernode that restarted
    // meanwhile and counted past the old values: no rate across it.
    last_.reset();
    new_segment_ = true;
}
