// The snapshot reader on the input. Its first byte chooses how the rest is
// taken: as it is (0), or with the head's checksum made afresh over the body
// (anything else), so that the records behind the checksum are reached too.
// The clock reads the write time the state record claims, so that the age
// check lets it by.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "harness.h"
#include "qev/federation.h"
#include "qev/log.h"
#include "qev/relay_view_check.h"
#include "qev/snapshot_format.h"
#include "qev/state_snapshot.h"

namespace {

sn_context& fuzz_context() {
    static sn_context* ctx = [] {
        traceLevel = -1;
        return new sn_context();
    }();
    return *ctx;
}

// The write time of a state record first in the body, if the input has one.
int64_t claimed_write_time(const std::vector<uint8_t>& s) {
    const std::size_t at = SNAPSHOT_HEAD_SIZE + SNAPSHOT_RECORD_HEAD_SIZE;
    if (s.size() < at + 8) return 0;
    snap_reader r{s.data() + at, 8};
    return r.i64();
}

}  // namespace

void feed_state_snapshot(const uint8_t* data, std::size_t size) {
    if (size == 0) return;
    std::vector<uint8_t> snap(data + 1, data + size);
    if (data[0] != 0 && snap.size() >= SNAPSHOT_HEAD_SIZE) {
        // The body as the head says, as far as there is one.
        uint64_t body = 0;
        for (int i = 7; i >= 0; --i) body = (body << 8) | snap[16 + static_cast<std::size_t>(i)];
        if (body == snap.size() - SNAPSHOT_HEAD_SIZE) snapshot_seal(snap, 0);
    }
    sn_context& ctx = fuzz_context();
    make_ready_context(ctx);
    // Bounds a real configuration could have, small enough to be reached.
    ctx.limits.max_edges = 64;
    ctx.limits.max_community_edges = 16;
    ctx.limits.max_communities = 16;
    ctx.limits.max_remote_edges = 32;
    ctx.limits.max_supernodes = 4;
    const bool restored = snapshot_restore(ctx, snap.data(), snap.size(), claimed_write_time(snap));
    if (restored) {
        if (ctx.communities.hooks().edge_total > ctx.limits.max_edges) __builtin_trap();
        if (relay_view_mismatches(ctx) != 0) __builtin_trap();
        // What was restored is written as it was read.
        std::vector<uint8_t> again;
        snapshot_encode(ctx, 0, again);
        snapshot_summary s;
        if (!snapshot_check(ctx, again.data(), again.size(), 0, s).empty()) __builtin_trap();
    }
}
