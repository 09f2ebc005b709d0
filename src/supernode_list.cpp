// The supernodes a REGISTER_SUPER_ACK lists: those we list, a window of the
// federation placed with an approximate square root of a random value and of
// it only the healthiest few; and those an accepted ACK lists to us.
#include "qev/supernode_list.h"

#include <algorithm>
#include <array>

#include "qev/federation.h"
#include "qev/relay_view_feed.h"
#include "qev/wire.h"

namespace {

// floor(sqrt(v)) by bisection; only used to fill the tables at compile time.
constexpr uint64_t exact_isqrt(uint64_t v) {
    uint64_t lo = 0;
    uint64_t hi = uint64_t{1} << 32;  // hi * hi > v for every v used here
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (mid * mid <= v)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

// 32768 * sqrt(1 + i/32) = sqrt(2^30 * (32 + i) / 32) = sqrt(2^25 * (32 + i)).
constexpr std::array<uint32_t, 32> make_mantissa_table() {
    std::array<uint32_t, 32> t{};
    for (uint64_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<uint32_t>(exact_isqrt((uint64_t{1} << 25) * (32 + i)));
    return t;
}

constexpr std::array<uint32_t, 33> make_scale_table() {
    std::array<uint32_t, 33> t{};
    for (uint64_t b = 1; b < t.size(); ++b)
        t[b] = static_cast<uint32_t>(exact_isqrt(uint64_t{1} << (b - 1)));
    return t;
}

}  // namespace

constexpr std::array<uint32_t, 32> ISQRT_MANTISSA = make_mantissa_table();
constexpr std::array<uint32_t, 33> ISQRT_SCALE = make_scale_table();

namespace {

unsigned bit_length(uint32_t v) {
    unsigned b = 0;
    while (v) {
        ++b;
        v >>= 1;
    }
    return b;
}

// The table estimate: never above the square root.
uint32_t isqrt_estimate(uint32_t v) {
    const unsigned b = bit_length(v);
    const uint32_t top = b > 6 ? v >> (b - 6) : v << (6 - b);
    const uint64_t product = uint64_t{ISQRT_MANTISSA[top & 31]} * ISQRT_SCALE[b];
    return static_cast<uint32_t>(product >> 15);
}

}  // namespace

uint32_t approx_isqrt(uint32_t x) {
    const uint32_t r0 = isqrt_estimate(x);
    const uint64_t square = uint64_t{r0} * r0;
    const uint32_t d = square < x ? static_cast<uint32_t>(x - square) : 0;
    return r0 + isqrt_estimate(d) / 16;
}

namespace {

// Whether an ACK may list p: a supernode in use, with an address, heard
// from lately, and not the registrant itself.
bool listable(const peer_entry& p, const wire_sock& registrant, int64_t now) {
    return supernode_in_use(p) && p.sockaddr.family != SOCK_FAMILY_NONE && !wire_sock_equal(p.sockaddr, registrant) &&
           now - p.last_seen < SUPERNODE_LISTED_WITHIN;
}

// The place of the least healthy of picked[0..n): heard from longest ago,
// the later of equals.
std::size_t least_healthy(const peer_entry* const* picked, std::size_t n) {
    std::size_t worst = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (picked[i]->last_seen <= picked[worst]->last_seen) worst = i;
    return worst;
}

}  // namespace

int build_sn_list(const sn_context& ctx, const wire_sock& registrant, int64_t now, uint64_t r,
                  uint8_t* sn_list) {
    if (!ctx.federation) return 0;
    const peer_table& supernodes = ctx.federation->edges;
    const uint64_t n = supernodes.size();
    if (n == 0) return 0;

    // The window starts at a random place around the middle, nearer to it
    // more often than not, so that edges spread over the federation.
    r %= (n + 1) * (n + 1);
    const int64_t s = approx_isqrt(static_cast<uint32_t>(r)) / 2;
    int64_t offset = static_cast<int64_t>((n - 1) / 2) + ((r & 1) ? s : -s);
    if (offset < 0) offset = 0;
    if (offset > static_cast<int64_t>(n - 1)) offset = static_cast<int64_t>(n - 1);

    // Of the window's supernodes, only the healthiest few (heard from most
    // recently; the earlier in the window of equals), in window order: an
    // ACK, which anyone can draw with a spoofed registration, stays a small
    // multiple of the registration, where the whole window could make it
    // some 19 times larger.
    static_assert(SN_LIST_MAX_ENTRIES * SN_ENTRY_SIZE <= SN_LIST_MAX_BYTES, "a full pick fits the list");
    const std::size_t most = std::min<std::size_t>(ctx.limits.max_ack_supernodes, SN_LIST_MAX_ENTRIES);
    std::array<const peer_entry*, SN_LIST_MAX_ENTRIES> picked{};
    std::size_t count = 0;
    std::size_t worst = 0;
    int64_t position = 0;
    for (const peer_entry& p : supernodes) {
        if (position++ < offset || !listable(p, registrant, now) || most == 0) continue;
        if (count < most) {
            picked[count++] = &p;
            if (count == most) worst = least_healthy(picked.data(), count);
            continue;
        }
        if (p.last_seen <= picked[worst]->last_seen) continue;
        std::copy(picked.begin() + static_cast<std::ptrdiff_t>(worst) + 1,
                  picked.begin() + static_cast<std::ptrdiff_t>(count), picked.begin() + static_cast<std::ptrdiff_t>(worst));
        picked[count - 1] = &p;
        worst = least_healthy(picked.data(), count);
    }
    for (std::size_t i = 0; i < count; ++i)
        sn_entry_write(sn_list + i * SN_ENTRY_SIZE, picked[i]->sockaddr, picked[i]->mac);
    return static_cast<int>(count);
}

void take_listed_supernodes(sn_context& ctx, const intake& in, const super_ack_body& ack) {
    // The decoder keeps at most SN_LIST_MAX_ENTRIES, so every entry read
    // here lies inside sn_list.
    const std::size_t count = ack.sn_count <= SN_LIST_MAX_ENTRIES ? ack.sn_count : 0;
    for (std::size_t i = 0; i < count; ++i) {
        wire_sock where;
        mac_address mac;
        sn_entry_read(ack.sn_list.data() + i * SN_ENTRY_SIZE, where, mac);
        const supernode_found listed = admit_supernode(ctx, where, mac, supernode_origin::ack_list, in.now);
        if (!listed.peer) continue;
        listed.peer->fd = ctx.main_sock;
        relay_view_supernode_changed(ctx, *listed.peer);
        if (listed.added) register_with_supernode(ctx, *in.comm, *listed.peer, false, MAX_DATAGRAM);
    }
}
