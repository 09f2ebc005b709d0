#include "flows.h"

seq_verdict flow_take(flow_count& f, uint64_t seq) {
    if (seq >= f.next) {
        const uint64_t shift = seq - f.next + 1;
        f.seen_below = shift >= FLOW_MEMORY ? 0 : f.seen_below << shift;
        f.seen_below |= 1;
        f.next = seq + 1;
        ++f.unique;
        return seq_verdict::in_order;
    }
    const uint64_t behind = f.next - 1 - seq;
    if (behind >= FLOW_MEMORY) return seq_verdict::stale;
    const uint64_t bit = uint64_t{1} << behind;
    if (f.seen_below & bit) return seq_verdict::duplicate;
    f.seen_below |= bit;
    ++f.unique;
    return seq_verdict::late;
}
