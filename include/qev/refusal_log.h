// Which refusals get a log line, so that a flood of refused datagrams
// cannot make the supernode log one line each: for every drop reason, a
// line for the first refusal of an address (among the last few addresses
// logged for that reason), and at most one line per second, which tells how
// many refusals of that reason went unlogged since the previous one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "qev/drops.h"
#include "qev/wire_types.h"

// Addresses remembered per reason as already logged.
constexpr std::size_t REFUSAL_LOG_RECENT = 8;

struct refusal_log_reason {
    std::array<wire_sock, REFUSAL_LOG_RECENT> recent{};
    std::size_t recent_count = 0;
    std::size_t next_slot = 0;  // where the next address goes once all are taken
    bool logged_any = false;
    int64_t last_line = 0;  // second of the last line
    uint64_t unlogged = 0;  // refusals without a line since the last line
};

struct refusal_log {
    std::array<refusal_log_reason, DROP_REASON_COUNT> reasons{};
};

// Whether the refusal of `sock` for `reason` at second `now` gets a line.
// When it does, `unlogged` is how many refusals of that reason went without
// one since the last line (the counter starts again); otherwise the refusal
// is counted as unlogged. Addresses compare by family, address and port.
bool refusal_log_wanted(refusal_log& log, drop_reason reason, const wire_sock& sock, int64_t now,
                        uint64_t& unlogged);
