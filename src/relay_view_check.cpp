// The relay view compared with the tables, record by record.
#include "qev/relay_view_check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/own_addresses.h"
#include "qev/relay_view.h"
#include "qev/selection.h"
#include "qev/wire.h"

namespace {

struct checker {
    const sn_context& ctx;
    int count = 0;
};

// One mismatch, in the community named, with what it is about.
__attribute__((format(printf, 3, 4))) void differs(checker& k, const char* community, const char* what, ...) {
    ++k.count;
    char text[160];
    va_list args;
    va_start(args, what);
    std::vsnprintf(text, sizeof text, what, args);
    va_end(args);
    qlog(LOG_DEBUG, "relay view differs from the tables in '%s': %s", community, text);
}

// Every round key and the key size (not the padding behind it).
bool same_schedule(const speck_key_schedule& a, const speck_key_schedule& b) {
    return std::memcmp(a.round_keys, b.round_keys, sizeof a.round_keys) == 0 && a.key_bits == b.key_bits;
}

bool has_pair(const std::unique_ptr<speck_key_schedule>& key, const std::unique_ptr<speck_key_schedule>& iv) {
    return key && iv;
}

void check_keys(checker& k, const community_entry& c, const rv_community& v) {
    const rv_keys* keys = relay_view_keys(v);
    const bool fixed = has_pair(c.hdr_key_static, c.hdr_iv_key_static);
    const bool dynamic = has_pair(c.hdr_key_dynamic, c.hdr_iv_key_dynamic);
    if (!keys) {
        if (fixed || dynamic) differs(k, c.name(), "no keys published");
        return;
    }
    if (keys->has_static != fixed || keys->has_dynamic != dynamic) {
        differs(k, c.name(), "key pairs static %d dynamic %d, view %d %d", fixed, dynamic, keys->has_static,
                  keys->has_dynamic);
        return;
    }
    if (fixed && !(same_schedule(*c.hdr_key_static, keys->hdr_key_static) &&
                   same_schedule(*c.hdr_iv_key_static, keys->hdr_iv_key_static)))
        differs(k, c.name(), "static keys");
    if (dynamic && !(same_schedule(*c.hdr_key_dynamic, keys->hdr_key_dynamic) &&
                     same_schedule(*c.hdr_iv_key_dynamic, keys->hdr_iv_key_dynamic)))
        differs(k, c.name(), "dynamic keys");
}

void check_destination(checker& k, const community_entry& c, const peer_entry& e, const rv_edge& r) {
    mac_text_buf mt;
    const rv_destination* d = relay_view_destination(r);
    if (r.mac != e.mac) differs(k, c.name(), "edge %s: MAC", mac_to_text(mt, e.mac));
    if (std::memcmp(&d->sock, &e.sockaddr, sizeof d->sock) != 0)
        differs(k, c.name(), "edge %s: address", mac_to_text(mt, e.mac));
    if (std::memcmp(&d->announced, &e.announced_sockaddr, sizeof d->announced) != 0)
        differs(k, c.name(), "edge %s: announced address", mac_to_text(mt, e.mac));
    if (d->fd != e.fd) differs(k, c.name(), "edge %s: socket %d, view %d", mac_to_text(mt, e.mac), e.fd, d->fd);
    sockaddr_in in4{};
    sockaddr_in6 in6{};
    const bool sendable =
        (wire_sock_to_sockaddr_in(e.sockaddr, in4) && d->family == AF_INET && d->addr_len == sizeof in4 &&
         std::memcmp(&d->addr.in4, &in4, sizeof in4) == 0) ||
        (wire_sock_to_sockaddr_in6(e.sockaddr, in6) && d->family == AF_INET6 && d->addr_len == sizeof in6 &&
         std::memcmp(&d->addr.in6, &in6, sizeof in6) == 0) ||
        (!wire_sock_to_sockaddr_in(e.sockaddr, in4) && !wire_sock_to_sockaddr_in6(e.sockaddr, in6) &&
         d->family == AF_UNSPEC);
    if (!sendable) differs(k, c.name(), "edge %s: socket address for sendto", mac_to_text(mt, e.mac));
}

void check_supernode(checker& k, const community_entry& c, const peer_entry& sn, const rv_edge& r) {
    sock_text_buf st;
    const bool usable = !sn.dormant && rv_addressable(sn.sockaddr) && !is_bound_address(k.ctx.own, sn.sockaddr);
    if (relay_view_supernode_usable(r) != usable)
        differs(k, c.name(), "supernode %s: usable %d", sock_to_text(st, &sn.sockaddr), usable);
    if (relay_view_last_seen(r) != sn.last_seen)
        differs(k, c.name(), "supernode %s: last_seen %ld, view %ld", sock_to_text(st, &sn.sockaddr),
                  static_cast<long>(sn.last_seen), static_cast<long>(relay_view_last_seen(r)));
}

void check_edges(checker& k, const community_entry& c, const rv_community& v) {
    if (v.edges.size != c.edges.size())
        differs(k, c.name(), "%zu edges, view %zu", c.edges.size(), rv_index_size(v.edges));
    for (const peer_entry& e : c.edges) {
        const rv_edge* r = relay_view_peer(const_cast<rv_community&>(v), e.mac, e.sockaddr, &e);
        mac_text_buf mt;
        sock_text_buf st;
        if (!r) {
            differs(k, c.name(), "edge %s at %s not in the view", mac_to_text(mt, e.mac), sock_to_text(st, &e.sockaddr));
            continue;
        }
        check_destination(k, c, e, *r);
        if (c.is_federation) check_supernode(k, c, e, *r);
    }
}

void check_associations(checker& k, const community_entry& c, const rv_community& v) {
    if (v.associations.size != c.remote_edges.size())
        differs(k, c.name(), "%zu associations, view %zu", c.remote_edges.size(), rv_index_size(v.associations));
    for (const remote_edge_entry& r : c.remote_edges) {
        const rv_association* a = relay_view_find_association(v, r.mac);
        mac_text_buf mt;
        // As much of the address as its family has.
        const sa_family_t family =
            r.sn_addr_len >= 2 ? reinterpret_cast<const sockaddr*>(r.sn_addr.data())->sa_family : 0;
        socklen_t n = 0;
        if (family == AF_INET && r.sn_addr_len >= static_cast<int>(sizeof(sockaddr_in))) n = sizeof(sockaddr_in);
        if (family == AF_INET6 && r.sn_addr_len >= static_cast<int>(sizeof(sockaddr_in6))) n = sizeof(sockaddr_in6);
        if (!a || a->sn_addr_len != n || std::memcmp(&a->sn_addr, r.sn_addr.data(), n) != 0)
            differs(k, c.name(), "association %s", mac_to_text(mt, r.mac));
    }
}

void check_community(checker& k, const community_entry& c) {
    const rv_community* v = c.edges.hooks().view;
    if (!v || relay_view_find_community(k.ctx.view.writer->view, community_key{}(c)) != v) {
        differs(k, c.name(), "community not in the view");
        return;
    }
    if (v->is_federation != c.is_federation) differs(k, c.name(), "federation flag");
    if (relay_view_header_mode(*v) != c.header_mode)
        differs(k, c.name(), "header mode %d, view %d", c.header_mode, relay_view_header_mode(*v));
    if (relay_view_has_users(*v) != !c.users.empty()) differs(k, c.name(), "users flag");
    if (c.remote_edges.hooks().view != v) differs(k, c.name(), "associations not fed");
    check_keys(k, c, *v);
    check_edges(k, c, *v);
    check_associations(k, c, *v);
}

// The lanes of a community as the table path's walk has them.
bool expect_lane(const rv_probe_lane*& lane, const rv_probe_lane* end, const probe_keys* keys, std::size_t& n,
                 const community_entry& c, const speck_key_schedule& key, uint8_t pairs, bool static_before) {
    if (lane == end || lane->comm != c.edges.hooks().view || lane->pairs != pairs ||
        lane->static_before != static_before)
        return false;
    for (int i = 0; i < PROBE_ROUNDS; ++i)
        if (keys[n / PROBE_LANES].round_keys[i][n % PROBE_LANES] != key.round_keys[i]) return false;
    ++lane;
    ++n;
    return true;
}

void check_probes(checker& k) {
    const rv_probe_list* list = relay_view_probes(k.ctx.view.writer->view);
    // A list of an older generation is rebuilt at the end of the loop pass.
    if (!list || list->generation != k.ctx.probe_generation) return;
    const rv_probe_lane* lane = list->lanes();
    const rv_probe_lane* end = lane + std::size_t{list->groups} * PROBE_LANES;
    std::size_t n = 0;
    bool seen_static = false;
    for (const community_entry& c : k.ctx.communities) {
        if (c.header_mode == HEADER_MODE_PLAIN) continue;
        const bool dynamic = has_pair(c.hdr_key_dynamic, c.hdr_iv_key_dynamic);
        const bool fixed = has_pair(c.hdr_key_static, c.hdr_iv_key_static);
        const bool shared = dynamic && fixed && same_key_schedule(*c.hdr_key_dynamic, *c.hdr_key_static);
        const bool ok =
            (!dynamic || expect_lane(lane, end, list->keys(), n, c, *c.hdr_key_dynamic,
                                     RV_TRY_DYNAMIC | (shared ? RV_TRY_STATIC : 0), seen_static)) &&
            (!fixed || shared || expect_lane(lane, end, list->keys(), n, c, *c.hdr_key_static, RV_TRY_STATIC, seen_static));
        if (!ok) {
            differs(k, c.name(), "probe list out of order or stale at this community");
            return;
        }
        seen_static = seen_static || fixed;
    }
    for (; lane != end; ++lane)
        if (lane->comm) differs(k, lane->comm->name, "probe list has a lane past the table's");
    if (list->any_static != seen_static) differs(k, "", "probe list's static flag");
}

}  // namespace

int relay_view_mismatches(const sn_context& ctx) {
    if (!ctx.view.writer) return 0;
    checker k{ctx};
    const relay_view& view = ctx.view.writer->view;
    for (const community_entry& c : ctx.communities) check_community(k, c);
    if (view.communities.size != ctx.communities.size())
        differs(k, "", "%zu communities, view %zu", ctx.communities.size(), rv_index_size(view.communities));
    if (relay_view_load(view) != static_cast<uint32_t>(supernode_load(ctx)))
        differs(k, "", "load %u, view %u", static_cast<unsigned>(supernode_load(ctx)), relay_view_load(view));
    check_probes(k);
    return k.count;
}
