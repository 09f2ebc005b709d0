// Log lines of refusals: once per address and reason, at most once a second
// per reason.
#include "qev/refusal_log.h"

#include "qev/wire.h"

// Decides whether a refusal earns a log line, keeping a separate ring of recent addresses for each
// reason. Suppressed refusals are counted, and the next allowed line receives that count in
// unlogged. An address suppressed only by the one-second limit is not remembered, so it can still
// be logged later.
bool refusal_log_wanted(refusal_log& log, drop_reason reason, const wire_sock& sock, int64_t now,
                        uint64_t& unlogged) {
    unlogged = 0;
    const auto i = static_cast<std::size_t>(reason);
    if (i >= log.reasons.size()) return false;
    refusal_log_reason& r = log.reasons[i];

    bool seen = false;
    for (std::size_t k = 0; k < r.recent_count && !seen; ++k) seen = same_endpoint(r.recent[k], sock);
    if (seen || (r.logged_any && r.last_line == now)) {
        ++r.unlogged;
        return false;
    }

    if (r.recent_count < r.recent.size()) {
        r.recent[r.recent_count++] = sock;
    } else {
        r.recent[r.next_slot] = sock;
        r.next_slot = (r.next_slot + 1) % r.recent.size();
    }
    r.logged_any = true;
    r.last_line = now;
    unlogged = r.unlogged;
    r.unlogged = 0;
    return true;
}
