// The accounting behind a broadcast's copies: the sockets one frame went
// to, the copies and bytes toward each address, and each community's share.
//
// Nothing here allocates per frame. The socket set is an open-addressed
// table stamped with the frame's number, so a new frame starts it empty
// without clearing it; it is sized to twice the most sockets a frame can
// reach, so probes stay short and always end. The per-address counters are
// a fixed table of two rows indexed by a hash keyed with the process's
// secret: an address's count is the smaller of its two slots. Addresses that
// share a slot share its count, so an address may be held back early (only
// when both its slots are shared with busy ones, which a sender cannot aim
// for without the secret) but never late: the bounds hold for every
// address, however many addresses the edges name, and the table never grows.
#include "qev/fan_out.h"

#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "qev/log.h"
#include "qev/table.h"

namespace {

constexpr unsigned ADDRESS_ROW_BITS = 13;  // 8192 slots a row, 256 KB in all
constexpr std::size_t ADDRESS_ROW = std::size_t{1} << ADDRESS_ROW_BITS;
constexpr std::size_t MIN_SOCKET_SLOTS = 64;

struct address_slot {
    uint32_t frame = 0;   // the frame `copies` counts
    uint32_t copies = 0;
    uint32_t second = 0;  // the second `bytes` counts (low 32 bits)
    uint32_t bytes = 0;
};

struct socket_slot {
    uint32_t frame = 0;  // in use for this frame only
    uint32_t tag = 0;    // high bits of the hash, compared first
    const wire_sock* sock = nullptr;
};

// The bytes of an address that name its destination: an IPv4 address, the
// /64 of an IPv6 one (one site's network), with the family.
std::size_t address_key(const wire_sock& s, uint8_t (&key)[9]) {
    key[0] = s.family;
    const std::size_t n = s.family == SOCK_FAMILY_IPV4 ? 4 : 8;
    std::memcpy(key + 1, s.addr.data(), n);
    return 1 + n;
}

std::size_t address_bytes(const wire_sock& s) {
    return s.family == SOCK_FAMILY_IPV4 ? 4 : s.addr.size();
}

uint64_t socket_hash(const wire_sock& s) {
    uint8_t key[3 + 16];
    key[0] = s.family;
    std::memcpy(key + 1, &s.port, 2);
    const std::size_t n = address_bytes(s);
    std::memcpy(key + 3, s.addr.data(), n);
    return keyed_hash(key, 3 + n);
}

uint32_t saturating_add(uint32_t a, std::size_t b) {
    const uint64_t sum = uint64_t{a} + b;
    return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

}  // namespace

struct fan_out_state {
    uint32_t frame = 0;
    address_slot addresses[2 * ADDRESS_ROW];
    std::vector<socket_slot> sockets;  // a power of two long
};

namespace {

void free_fan_out(fan_out_state* st) {
    delete st;
}

// Whether this frame already went to `dest`; remembers it when not.
bool seen_before(fan_out_state& st, const wire_sock& dest) {
    const uint64_t h = socket_hash(dest);
    const auto tag = static_cast<uint32_t>(h >> 32);
    const std::size_t mask = st.sockets.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        socket_slot& s = st.sockets[i];
        if (s.frame != st.frame) {
            s = {st.frame, tag, &dest};
            return false;
        }
        if (s.tag == tag && same_destination(*s.sock, dest)) return true;
    }
}

// The slot of a row as it stands for this frame and this second.
address_slot& current(fan_out_state& st, std::size_t i, uint32_t second) {
    address_slot& s = st.addresses[i];
    if (s.frame != st.frame) {
        s.frame = st.frame;
        s.copies = 0;
    }
    if (s.second != second) {
        s.second = second;
        s.bytes = 0;
    }
    return s;
}

}  // namespace

fan_out_state* fan_out_new() {
    auto* st = new (std::nothrow) fan_out_state();
    if (st) st->sockets.assign(MIN_SOCKET_SLOTS, socket_slot{});
    return st;
}

void fan_out_free(fan_out_state* st) {
    free_fan_out(st);
}

std::unique_ptr<fan_out_state, void (*)(fan_out_state*)> fan_out_create() {
    return {fan_out_new(), free_fan_out};
}

void fan_out_start_frame(fan_out_state& st, std::size_t most_destinations) {
    if (++st.frame == 0) {
        // After 2^32 frames the stamps come round again: forget them all.
        for (address_slot& s : st.addresses) s.frame = 0;
        for (socket_slot& s : st.sockets) s.frame = 0;
        st.frame = 1;
    }
    std::size_t want = st.sockets.size();
    while (want < 2 * most_destinations) want *= 2;
    if (want != st.sockets.size()) st.sockets.assign(want, socket_slot{});
}

fan_out_verdict fan_out_admit(fan_out_state& st, const broadcast_bounds& bounds, const wire_sock& dest,
                              std::size_t len, int64_t now) {
    if (seen_before(st, dest)) return fan_out_verdict::duplicate;

    uint8_t key[9];
    const uint64_t h = keyed_hash(key, address_key(dest, key));
    const auto second = static_cast<uint32_t>(now);
    address_slot& a = current(st, h & (ADDRESS_ROW - 1), second);
    address_slot& b = current(st, ADDRESS_ROW + ((h >> 32) & (ADDRESS_ROW - 1)), second);
    const uint32_t copies = a.copies < b.copies ? a.copies : b.copies;
    const uint32_t bytes = a.bytes < b.bytes ? a.bytes : b.bytes;
    if (bounds.copies_per_address && copies >= bounds.copies_per_address) return fan_out_verdict::limited;
    if (bounds.bytes_per_address && uint64_t{bytes} + len > bounds.bytes_per_address)
        return fan_out_verdict::limited;
    for (address_slot* s : {&a, &b}) {
        s->copies = saturating_add(s->copies, 1);
        s->bytes = saturating_add(s->bytes, len);
    }
    return fan_out_verdict::send;
}

std::size_t fan_out_memory(const fan_out_state& st) {
    return sizeof st + st.sockets.capacity() * sizeof(socket_slot);
}

int64_t fan_out_share_ticks(broadcast_share& share, uint32_t copies_per_second, int64_t now_ms, uint32_t depth_of) {
    if (copies_per_second == 0) return INT64_MAX;
    // Ticks a millisecond brings: a thousandth of the copies of a second.
    const int64_t rate = int64_t{copies_per_second} * FAN_OUT_COPY_TICKS / 1000;
    if (depth_of < copies_per_second) depth_of = copies_per_second;
    int64_t depth = int64_t{depth_of} * FAN_OUT_COPY_TICKS / 1000 * FAN_OUT_SHARE_DEPTH_MS;
    if (depth < FAN_OUT_COPY_TICKS) depth = FAN_OUT_COPY_TICKS;
    const int64_t elapsed = now_ms - share.refilled_ms;
    // A share never used, or idle long enough, is full; the second test
    // also keeps the product below from overflowing.
    if (share.refilled_ms == 0 || elapsed > depth / rate) {
        share.ticks = depth;
        share.refilled_ms = now_ms;
    } else if (elapsed > 0) {
        share.ticks = share.ticks + elapsed * rate < depth ? share.ticks + elapsed * rate : depth;
        share.refilled_ms = now_ms;
    }
    return share.ticks;
}

void fan_out_share_spend(broadcast_share& share, int64_t ticks) {
    share.ticks -= ticks;
}

bool same_destination(const wire_sock& a, const wire_sock& b) {
    return a.family == b.family && a.port == b.port &&
           std::memcmp(a.addr.data(), b.addr.data(), address_bytes(a)) == 0;
}

int64_t fan_out_clock_ms(const broadcast_bounds& bounds) {
    if (bounds.clock_ms) return bounds.clock_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

fan_out_walk fan_out_walk_begin(fan_out_state& st, const broadcast_bounds& bounds, broadcast_share& share,
                                std::size_t edges) {
    fan_out_walk w;
    w.st = &st;
    w.bounds = &bounds;
    w.share = &share;
    w.shared = bounds.copies_per_community != 0;
    w.ticks = fan_out_share_ticks(share, bounds.copies_per_community, fan_out_clock_ms(bounds),
                                  bounds.copies_at_once_of);
    w.left = w.ticks;
    w.reach = edges;
    if (w.shared && static_cast<uint64_t>(w.ticks / FAN_OUT_PASS_TICKS) < w.reach)
        w.reach = static_cast<std::size_t>(w.ticks / FAN_OUT_PASS_TICKS);
    fan_out_start_frame(st, w.reach);
    return w;
}

bool fan_out_walk_edge(fan_out_walk& w, const mac_address& mac, const wire_sock& dest, const mac_address& src,
                       const wire_sock* sender, std::size_t len, int64_t now, bool& send) {
    send = false;
    // The share ends the walk; `reach` follows from it, and also keeps
    // edges that a reader's walk sees added under it out of a socket set
    // sized before.
    if (w.left < FAN_OUT_COPY_TICKS || w.walked == w.reach) return false;
    ++w.walked;
    w.left -= FAN_OUT_PASS_TICKS;
    if (mac == src || (sender && same_destination(dest, *sender))) return true;
    switch (fan_out_admit(*w.st, *w.bounds, dest, len, now)) {
    case fan_out_verdict::duplicate: return true;
    case fan_out_verdict::limited: ++w.limited; return true;
    case fan_out_verdict::send: break;
    }
    w.left -= FAN_OUT_COPY_TICKS - FAN_OUT_PASS_TICKS;
    send = true;
    return true;
}

void fan_out_walk_end(const fan_out_walk& w, std::size_t edges, drop_counters& drops) {
    if (w.shared) fan_out_share_spend(*w.share, w.ticks - w.left);
    const std::size_t shed = edges > w.walked ? edges - w.walked : 0;
    drops[static_cast<std::size_t>(drop_reason::broadcast_limited)] += w.limited;
    drops[static_cast<std::size_t>(drop_reason::broadcast_shed)] += shed;
    if (w.limited || shed)
        qlog(LOG_DEBUG, "broadcast held back: %llu copies over their address's bounds, %zu edges past the community's share",
             static_cast<unsigned long long>(w.limited), shed);
}
