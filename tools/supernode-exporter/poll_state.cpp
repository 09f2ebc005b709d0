#include "poll_state.h"

#include <utility>

namespace {

std::shared_ptr<const supernode_snapshot> down_snapshot(std::string error, int64_t wall_now) {
    auto s = std::make_shared<supernode_snapshot>();
    s->up = false;
    s->outcome = mgmt_outcome::no_answer;
    s->error = std::move(error);
    s->taken_at = wall_now;
    return s;
}

}  // namespace

bool is_busy(const supernode_snapshot& s) {
    return !s.up && s.outcome == mgmt_outcome::error_reply && s.refusal == "busy";
}

poll_state::poll_state(int64_t stale_after_ms, std::size_t history_capacity)
    : stale_after_ms_(stale_after_ms), history_(history_capacity) {}

void poll_state::record(supernode_snapshot s, int64_t began_ms) {
    if (!s.up) {
        history_.missed();
        failed_ = std::make_shared<const supernode_snapshot>(std::move(s));
        return;
    }
    if (const auto r = reading_of_traffic(s.traffic, s.counters_at_ms))
        history_.add(*r);
    else
        history_.missed();
    complete_ = std::make_shared<const supernode_snapshot>(std::move(s));
    complete_at_ms_ = began_ms;
    failed_.reset();
}

served_snapshot poll_state::serve(int64_t now_ms, int64_t wall_now) const {
    served_snapshot out;
    if (complete_ && now_ms - complete_at_ms_ <= stale_after_ms_) {
        out.snapshot = complete_;
        if (failed_) {
            out.latest_failure = failed_->error;
            out.latest_busy = is_busy(*failed_);
        }
        return out;
    }
    if (failed_)
        out.snapshot = failed_;
    else if (complete_)  // the latest poll was complete, but long ago: polls are stuck
        out.snapshot = down_snapshot(
            "no complete answer for " + std::to_string((now_ms - complete_at_ms_) / 1000) + " s", wall_now);
    else
        out.snapshot = down_snapshot("no poll has been answered yet", wall_now);
    return out;
}
