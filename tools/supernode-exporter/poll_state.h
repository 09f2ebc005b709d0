// What the exporter serves, from the polls of its poller: the latest
// complete snapshot while it is recent enough, the rate history that the
// same polls feed, and why the latest poll failed when it did. Every HTTP
// request is answered from here, never from the network. Not thread-safe:
// the poller guards it. `*_ms`: milliseconds of a steady clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rates.h"
#include "snapshot.h"

struct served_snapshot {
    // Never null. Down (up false) when no complete snapshot is recent
    // enough: the failed poll's own snapshot, with its error.
    std::shared_ptr<const supernode_snapshot> snapshot;
    // Set while a recent snapshot is served though the latest poll failed:
    // that poll's error, and whether the supernode answered it with busy.
    std::string latest_failure;
    bool latest_busy = false;
};

// A poll the supernode refused with the error row "busy": it is alive, but
// over its budget of management requests for the moment.
bool is_busy(const supernode_snapshot& s);

class poll_state {
public:
    // A complete snapshot is served until it is `stale_after_ms` old; the
    // rate history keeps `history_capacity` points.
    poll_state(int64_t stale_after_ms, std::size_t history_capacity);

    // A finished poll, begun at `began_ms`, from when its age counts. A
    // complete one replaces the snapshot served and adds a rate point (at
    // its counters_at_ms); a failed one (no answer, busy, any other
    // refusal) leaves the snapshot served as it is until it is stale, and
    // the next rate starts a new segment.
    void record(supernode_snapshot s, int64_t began_ms);

    // What a request at `now_ms` is answered from; `wall_now` (seconds since
    // the epoch) dates a down snapshot that no poll made.
    served_snapshot serve(int64_t now_ms, int64_t wall_now) const;

    std::vector<rate_point> points() const { return history_.points(); }

private:
    int64_t stale_after_ms_;
    rate_history history_;
    std::shared_ptr<const supernode_snapshot> complete_;  // the latest complete snapshot
    int64_t complete_at_ms_ = 0;
    std::shared_ptr<const supernode_snapshot> failed_;  // the latest poll, when it failed after complete_
};
