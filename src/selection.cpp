// The supernode's own load figure.
#include "qev/selection.h"

// Adds up edges plus one per community, doubled for encrypted headers: 3 edges give 4, or 8.
uint64_t supernode_load(const sn_context& ctx) {
    uint64_t sum = 0;
    for (const community_entry& comm : ctx.communities) {
        uint64_t c = static_cast<uint64_t>(comm.edges.size()) + 1;
        if (comm.header_mode == HEADER_MODE_ENCRYPTED) c *= 2;
        sum += c;
    }
    return sum;
}
