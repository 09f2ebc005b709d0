// The bounds on broadcast copies and a community's share of them: the
// settings and the state fan_out.h enforces them with.
#pragma once

#include <cstdint>

// Bounds on the copies of broadcast and multicast frames (fan_out.h); 0 is
// no bound. The defaults serve in full a site of 200 edges behind one NAT
// address, each sending one broadcast of 100 payload bytes a second: each
// frame goes to the 199 others there (<= 256 copies toward the address),
// 200 x 199 relayed frames of 146 bytes = 5.8 MB a second toward it
// (<= 8,000,000), and 200 x 199 = 39,800 copies a second in the community
// (<= 50,000, at most 2,500 at once). Toward any one address a
// received frame then draws at most 256 copies, and all frames together
// at most 8 MB a second. Like the table bounds, each is set by its row of
// SETTING_OPTIONS (option_codes.h) and defaults to its initialiser here.
struct broadcast_bounds {
    uint32_t copies_per_address = 256;       // toward one address (IPv6: one /64) per frame
    uint32_t bytes_per_address = 8000000;    // toward one address per second
    uint32_t copies_per_community = 50000;   // of one community's broadcasts per second
    int64_t (*clock_ms)() = nullptr;         // the community shares' clock; nullptr: monotonic
    // The copies per second whose share of a pass is the most a community
    // may spend at once (0: copies_per_community). A relay worker refills
    // its part of a community's share at its part of the rate, and may
    // still spend what one thread could at once: senders are not spread
    // evenly over the workers, and an honest burst lands on one of them.
    uint32_t copies_at_once_of = 0;
};

// What a community has left of its share of broadcast copies (fan_out.h).
struct broadcast_share {
    int64_t ticks = 0;
    int64_t refilled_ms = 0;  // 0: never used, full
};
