// edgepairs: what a receiver knows of one flow (the frames of one sender)
// from the sequence numbers that arrived. Exact as long as nothing arrives
// more than FLOW_MEMORY sequence numbers late; what does is counted apart
// (`stale`) and neither as received nor as lost.
#pragma once

#include <cstdint>

constexpr uint64_t FLOW_MEMORY = 64;

struct flow_count {
    uint64_t next = 0;        // one past the highest sequence number that arrived
    uint64_t seen_below = 0;  // bit k: sequence number next-1-k arrived
    uint64_t unique = 0;      // distinct sequence numbers that arrived
};

enum class seq_verdict : uint8_t {
    in_order,   // the next one, or past a hole (frames missing so far)
    late,       // fills a hole behind the highest one
    duplicate,  // arrived before
    stale,      // too far behind to tell
};

seq_verdict flow_take(flow_count& f, uint64_t seq);

// Frames of the `sent` the sender sent (sequence numbers 0..sent-1) that
// never arrived.
inline uint64_t flow_lost(const flow_count& f, uint64_t sent) { return sent > f.unique ? sent - f.unique : 0; }
