// The federation's place among the communities and its list of supernodes
// (the edges known to live behind other supernodes: remote_edges.cpp).
#include "qev/federation.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "qev/auth.h"
#include "qev/block_cipher.h"
#include "qev/forward_pacing.h"
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/own_addresses.h"
#include "qev/platform.h"
#include "qev/purge.h"
#include "qev/random.h"
#include "qev/relay_view_feed.h"
#include "qev/send.h"
#include "qev/timestamp.h"
#include "qev/wire.h"

void add_federation_to_communities(sn_context& ctx) {
    if (!ctx.federation || !ctx.pending_federation) return;
    ctx.communities.adopt(std::move(ctx.pending_federation));
    qlog(LOG_INFO, "added federation '%s' to the list of communities [total: %u]",
         ctx.federation->name(), static_cast<unsigned>(ctx.communities.size()));
}

int make_ready_context(sn_context& ctx) {
    const int rc = sn_context_init(ctx);
    header_key_setup(*ctx.federation);
    add_federation_to_communities(ctx);
    return rc;
}

peer_entry* supernode_at(const peer_table& table, const wire_sock& sock) {
    // The view's index holds one record per address: when it holds as many
    // as the table, it holds every record under the address the record
    // names, and the first record of an address in walk order is the only
    // one. It holds fewer where records share an address (an -l name that
    // resolved to a learned supernode's) or one was left out for want of
    // memory; then, and for a table that feeds no view (options before
    // start-up, tests), the walk decides; so it does for an address that
    // cannot be sent to (an -l name not resolved yet), which the index
    // keeps under its record instead.
    const rv_community* view = table.hooks().view;
    if (view && rv_index_size(view->edges) == table.size() && rv_addressable(sock)) {
        const rv_edge* r = relay_view_find_supernode(*view, sock);
        return r ? static_cast<peer_entry*>(const_cast<void*>(r->table_record)) : nullptr;
    }
    for (auto& p : table)
        if (wire_sock_equal(p.sockaddr, sock)) return &p;
    return nullptr;
}

supernode_found find_or_add_supernode(peer_table& table, const wire_sock& sock,
                                      const mac_address& mac, supernode_lookup lookup) {
    const bool have_mac = !mac_is_zero(mac);
    if (have_mac && !table.empty()) {
        if (peer_entry* p = table.find(mac.data(), mac.size())) return {p, false};
    }
    if (peer_entry* p = supernode_at(table, sock)) {
        if (have_mac) table.rekey(p, [&](peer_entry& e) { e.mac = mac; });
        return {p, false};
    }
    if (lookup != supernode_lookup::may_add) return {};
    peer_entry* p = table.add([&](peer_entry& e) {
        e.selection_criterion = std::numeric_limits<int64_t>::max() - 1;
        e.last_time_stamp = initial_peer_time_stamp();
        e.sockaddr = sock;
        e.mac = mac;
        e.purgeable = 1;
    });
    return {p, true};
}

namespace {

// An IPv4 address as records keep it: family, port and 4 address bytes,
// transport 0 and the other address bytes zero, as the intake reports a
// sender; a list entry could otherwise name one endpoint in many ways.
// An IPv4-mapped address is the IPv4 address it maps; an IPv6 one keeps its
// 16 bytes and port, transport 0.
wire_sock canonical_sock(const wire_sock& given) {
    const wire_sock sock = unmapped(given);
    if (sock.family == SOCK_FAMILY_IPV6) {
        wire_sock c{};
        c.family = SOCK_FAMILY_IPV6;
        c.port = sock.port;
        c.addr = sock.addr;
        return c;
    }
    if (sock.family != SOCK_FAMILY_IPV4) return sock;
    wire_sock c{};
    c.family = SOCK_FAMILY_IPV4;
    c.port = sock.port;
    for (std::size_t i = 0; i < 4; ++i) c.addr[i] = sock.addr[i];
    return c;
}

drop_reason reason_of(supernode_refusal refusal) {
    switch (refusal) {
        case supernode_refusal::own_address:
            return drop_reason::own_address;
        case supernode_refusal::unusable_address:
            return drop_reason::unusable_address;
        default:
            return drop_reason::cap_reached;
    }
}

const char* origin_text(supernode_origin origin) {
    switch (origin) {
        case supernode_origin::registration:
            return "registering in the federation";
        case supernode_origin::ack_list:
            return "listed in a REGISTER_SUPER_ACK";
        default:
            return "given with -l";
    }
}

// with_ipv6: this supernode has its IPv6 socket, and IPv6 destinations are
// usable too.
const char* refusal_text(supernode_refusal refusal, bool with_ipv6) {
    switch (refusal) {
        case supernode_refusal::own_address:
            return "it is this supernode's own address";
        case supernode_refusal::unusable_address:
            return with_ipv6 ? "not a unicast IPv4 or IPv6 destination" : "not a unicast IPv4 destination";
        case supernode_refusal::dormant_full:
            static_assert(SUPERNODE_DORMANT_MAX == 16, "the text names the bound");
            return "newer ones wait for their answer, and only 16 are kept waiting";
        default:
            return "the federation holds the most supernodes allowed (--max-supernodes)";
    }
}

// Counts the refusal and logs it: "<what> supernode <address> [<MAC>]
// <whence>: <why>". `always` (a handful of -l names at start-up) bypasses
// the refusal log, which otherwise keeps floods from being logged per
// datagram.
void report_refusal(sn_context& ctx, const wire_sock& sock, const mac_address& mac, supernode_refusal refusal,
                    const char* what, const char* whence, bool always, int64_t now) {
    const drop_reason reason = reason_of(refusal);
    count_drop(ctx, reason);
    uint64_t unlogged = 0;
    if (!always && !refusal_log_wanted(ctx.supernode_refusals, reason, sock, now, unlogged)) return;
    sock_text_buf st;
    mac_text_buf mt;
    char more[80] = "";
    if (unlogged)
        std::snprintf(more, sizeof more, " (%llu more %s refusals not logged)",
                      static_cast<unsigned long long>(unlogged), drop_reason_name(reason));
    qlog(LOG_WARNING, "%s supernode %s [%s] %s: %s%s", what, sock_to_text(st, &sock), mac_to_text(mt, mac),
         whence, refusal_text(refusal, ctx.listen6), more);
}

bool ipv4_unicast_destination(const wire_sock& sock) {
    uint32_t ip = 0;
    if (!wire_sock_ipv4(sock, ip)) return false;
    const bool multicast = (ip & 0xF0000000u) == 0xE0000000u;
    return ip != 0 && ip != 0xFFFFFFFFu && !multicast && sock.port != 0;
}

// An IPv6 unicast address (not ::, not multicast ff00::/8) with a port.
bool ipv6_unicast_destination(const wire_sock& sock) {
    if (sock.family != SOCK_FAMILY_IPV6 || sock.port == 0 || sock.addr[0] == 0xFF) return false;
    for (uint8_t b : sock.addr)
        if (b != 0) return true;
    return false;
}

// Where a supernode can be sent to: an IPv4 unicast address, or an IPv6 one
// when this supernode has its IPv6 socket.
bool unicast_destination(const sn_context& ctx, const wire_sock& sock) {
    return ipv4_unicast_destination(sock) || (ctx.listen6 && ipv6_unicast_destination(sock));
}

// Never 0: a record's cookie is 0 until we send it a REGISTER_SUPER, and an
// ACK is taken only for a cookie we sent.
uint32_t fresh_cookie() {
    uint32_t cookie = 0;
    while (cookie == 0) cookie = static_cast<uint32_t>(random_next());
    return cookie;
}

// The cookie that replaces an unanswered one in a forced refresh: the
// replaced one enciphered under a key of this process that nobody else
// knows, so that it is as unpredictable as a fresh one, and an ACK that
// answers the replaced one -- honest, it was on its way -- is told from a
// forged one without keeping the replaced cookie (the record has no room
// left for it). 0 when the cipher gives 0 (then it is not told).
uint32_t successor_cookie(uint32_t replaced) {
    static const speck_key_schedule key = [] {
        uint8_t k[16];
        if (!system_random(k, sizeof k)) random_fill(k, sizeof k);
        speck_key_schedule ks;
        speck_key_setup(ks, k);
        return ks;
    }();
    uint8_t block[16] = {};
    std::memcpy(block, &replaced, sizeof replaced);
    speck_block_encrypt(block, key);
    uint32_t next = 0;
    std::memcpy(&next, block, sizeof next);
    return next;
}

}  // namespace

supernode_refusal supernode_address_refusal(const sn_context& ctx, const wire_sock& sock,
                                            const mac_address& mac, supernode_origin origin) {
    const bool unresolved_name = origin == supernode_origin::command_line && sock.family == SOCK_FAMILY_NONE;
    if (unresolved_name ? sock.port == 0 : !unicast_destination(ctx, unmapped(sock)))
        return supernode_refusal::unusable_address;
    if (is_bound_address(ctx.own, sock) || (!mac_is_zero(mac) && mac == ctx.own_mac))
        return supernode_refusal::own_address;
    return supernode_refusal::none;
}

namespace {

// Dormant records other than those given with -l: how many, and the one
// made first (the first in walk order among equals). The walk is bounded by
// the federation's bounds, as find_or_add_supernode's walk by address is.
struct dormant_census {
    std::size_t count = 0;
    peer_entry* oldest = nullptr;
};

bool bounded_dormant(const peer_entry& sn) {
    return sn.dormant && sn.purgeable;
}

dormant_census count_dormant(peer_table& supernodes) {
    dormant_census c;
    for (peer_entry& sn : supernodes) {
        if (!bounded_dormant(sn)) continue;
        ++c.count;
        if (!c.oldest || sn.last_seen < c.oldest->last_seen) c.oldest = &sn;
    }
    return c;
}

// A new record, dormant: for -l within --max-supernodes (records in use
// and -l ones), otherwise within the dormant bound, the oldest giving way.
supernode_found add_dormant(sn_context& ctx, peer_table& supernodes, const wire_sock& where,
                            const mac_address& mac, supernode_origin origin, int64_t now) {
    const dormant_census dormant = count_dormant(supernodes);
    if (origin == supernode_origin::command_line) {
        if (supernodes.size() - dormant.count >= ctx.limits.max_supernodes) return {};
    } else if (dormant.count >= SUPERNODE_DORMANT_MAX && dormant.oldest) {
        report_refusal(ctx, dormant.oldest->sockaddr, dormant.oldest->mac, supernode_refusal::dormant_full,
                       "gave up on", "not answering yet", false, now);
        supernodes.erase(dormant.oldest);
    }
    supernode_found added = find_or_add_supernode(supernodes, where, mac, supernode_lookup::may_add);
    if (added.peer) {
        added.peer->dormant = 1;
        added.peer->last_seen = origin == supernode_origin::command_line ? 0 : now;
        relay_view_supernode_changed(ctx, *added.peer);
    }
    return added;
}

}  // namespace

supernode_found admit_supernode(sn_context& ctx, const wire_sock& sock, const mac_address& mac,
                                supernode_origin origin, int64_t now) {
    if (!ctx.federation) return {};
    peer_table& supernodes = ctx.federation->edges;
    const wire_sock where = canonical_sock(sock);
    wire_sock named = where;
    supernode_refusal refusal = supernode_address_refusal(ctx, where, mac, origin);
    if (refusal == supernode_refusal::none) {
        const supernode_found known = find_or_add_supernode(supernodes, where, mac, supernode_lookup::find_only);
        if (!known.peer) {
            // Where a member sees us from keeps list entries out, which
            // would only have us register with ourselves; nothing else (see
            // supernode_address_refusal).
            if (origin == supernode_origin::ack_list && is_reported_external_address(ctx.own, where)) {
                refusal = supernode_refusal::own_address;
            } else {
                const supernode_found added = add_dormant(ctx, supernodes, where, mac, origin, now);
                if (added.peer) return added;
                refusal = supernode_refusal::cap_reached;
            }
        } else {
            // Found by its MAC, a record may name another address, and one
            // refused by now stays out of use.
            refusal = supernode_address_refusal(ctx, known.peer->sockaddr, known.peer->mac,
                                                supernode_origin::command_line);
            if (refusal == supernode_refusal::none) return known;
            named = known.peer->sockaddr;
        }
    }
    report_refusal(ctx, named, mac, refusal, "refused", origin_text(origin),
                   origin == supernode_origin::command_line, now);
    return {};
}

bool answers_replaced_cookie(const peer_entry& sn, uint32_t cookie) {
    return sn.cookie_replaced && cookie != 0 && successor_cookie(cookie) == sn.cookie;
}

bool confirm_supernode(sn_context& ctx, community_entry& federation, peer_entry& sn, int64_t now) {
    if (!sn.dormant) return true;
    peer_table& supernodes = federation.edges;
    if (sn.purgeable && supernodes.size() - count_dormant(supernodes).count >= ctx.limits.max_supernodes) {
        report_refusal(ctx, sn.sockaddr, sn.mac, supernode_refusal::cap_reached, "refused",
                       "answering our REGISTER_SUPER", false, now);
        supernodes.erase(&sn);
        return false;
    }
    sn.dormant = 0;
    relay_view_supernode_changed(ctx, sn);
    sock_text_buf st;
    mac_text_buf mt;
    qlog(LOG_INFO, "supernode %s [%s] answered our REGISTER_SUPER: federated from now on",
         sock_to_text(st, &sn.sockaddr), mac_to_text(mt, sn.mac));
    return true;
}

std::size_t retire_refused_supernodes(sn_context& ctx, community_entry& federation, int64_t now,
                                      retire_mode mode) {
    std::size_t retired = 0;
    for (auto it = federation.edges.begin(); it != federation.edges.end();) {
        peer_entry& sn = *it;
        // Only a name given with -l can be waiting for its address; any
        // other record without a usable one is retired too.
        const supernode_refusal refusal =
            supernode_address_refusal(ctx, sn.sockaddr, sn.mac, supernode_origin::command_line);
        const bool retired_before = sn.dormant && sn.cookie == 0 && sn.last_seen == 0;
        if (refusal == supernode_refusal::none || (mode == retire_mode::dormant && retired_before)) {
            ++it;
            continue;
        }
        ++retired;
        const char* whence = sn.host_text.empty() ? "in the federation" : "given with -l";
        if (mode == retire_mode::erase) {
            report_refusal(ctx, sn.sockaddr, sn.mac, refusal, "dropped", whence, true, now);
            it = federation.edges.erase(it);
            continue;
        }
        report_refusal(ctx, sn.sockaddr, sn.mac, refusal, "no longer using", whence, false, now);
        sn.dormant = 1;
        sn.awaiting_answer = 0;
        sn.cookie = 0;
        sn.last_seen = 0;
        relay_view_supernode_changed(ctx, sn);
        ++it;
    }
    return retired;
}

bool register_with_supernode(sn_context& ctx, community_entry& federation, peer_entry& sn, bool forced,
                             std::size_t at_most) {
    // Nothing goes to ourselves, nor to where nobody can answer; an -l
    // name not resolved yet has no address to send to.
    if (sn.sockaddr.family == SOCK_FAMILY_NONE ||
        supernode_address_refusal(ctx, sn.sockaddr, sn.mac, supernode_origin::command_line) !=
            supernode_refusal::none)
        return false;

    const common_header hdr = own_header(federation.community, MSG_TYPE_REGISTER_SUPER, FLAG_FROM_SUPERNODE);
    msg_register_super reg;
    // The ACK must echo this cookie; a new one per REGISTER_SUPER keeps a
    // stale ACK from being taken for the answer to this one. A dormant
    // record that still owes us an answer keeps its cookie: that answer
    // proves its address as well as one to this registration would. A
    // forced refresh comes right after another registration at times (a
    // new key time in the ACK to it), so the cookie it replaces unanswered
    // may be on its way back: its successor tells it apart.
    const bool keep = sn.dormant && sn.awaiting_answer && sn.cookie != 0 && !forced;
    const bool replacing = forced && sn.awaiting_answer && sn.cookie != 0;
    const uint32_t successor = replacing ? successor_cookie(sn.cookie) : 0;
    reg.cookie = keep ? sn.cookie : successor != 0 ? successor : fresh_cookie();
    reg.edge_mac = ctx.own_mac;
    reg.tap_addr = sn.tunnel_ip.net_ip;
    reg.tap_prefix = sn.tunnel_ip.net_prefix;
    reg.auth = ctx.own_auth;
    reg.key_time = ctx.key_time;

    uint8_t buf[MAX_DATAGRAM];
    std::size_t len = 0;
    encode_register_super(buf, len, hdr, reg);
    if (len > at_most) return false;

    if (!keep) sn.cookie_replaced = successor != 0;
    sn.cookie = reg.cookie;
    sn.awaiting_answer = 1;

    sock_text_buf sock_text;
    qlog(LOG_DEBUG, "send REGISTER_SUPER to %s", sock_to_text(sock_text, &sn.sockaddr));
    if (federation.hdr_key_static && federation.hdr_iv_key_static)
        packet_header_encrypt(buf, static_cast<uint16_t>(len), static_cast<uint16_t>(len),
                              *federation.hdr_key_static, *federation.hdr_iv_key_static, make_time_stamp());
    queue_to_peer(ctx, sn, buf, len);
    return true;
}

int refresh_federation(sn_context& ctx, community_entry* federation, int64_t now, bool forced) {
    if (!federation) return 0;
    if (!forced) {
        // Silent supernodes go first, so that nothing is sent to them.
        // Dormant records that did not answer in their life go with them.
        purge_stale_registrations(federation->edges, now);
        remove_dormant_peers(federation->edges, now - SUPERNODE_DORMANT_LIFE);
        forward_pacing_forget(ctx);
    }
    // A community list loaded at start-up asks for a forced pass before the
    // main socket exists; nothing could be sent, and the first pass of the
    // main loop registers with every supernode anyway (none has been heard).
    if (ctx.main_sock < 0) return 0;
    retire_refused_supernodes(ctx, *federation, now, retire_mode::dormant);

    for (auto& sn : federation->edges) {
        // Dormant records not given with -l had theirs when they were made.
        if (bounded_dormant(sn)) continue;
        if (!forced && now - sn.last_seen <= FEDERATION_REREGISTER_AFTER) continue;
        register_with_supernode(ctx, *federation, sn, forced, MAX_DATAGRAM);
    }
    return 0;
}

void take_new_key_time(sn_context& ctx, uint32_t key_time, int64_t now) {
    qlog(LOG_DEBUG, "setting new key time");
    // The edges are told while the keys they hold still work.
    send_re_register_super(ctx);
    ctx.key_time = key_time;
    compute_dynamic_keys(ctx);
    refresh_federation(ctx, ctx.federation, now, true);
}

void send_re_register_super(sn_context& ctx) {
    for (auto& comm : ctx.communities)
        if (!comm.is_federation && !comm.users.empty()) send_re_register_super_to(ctx, comm);
}

void send_re_register_super_to(sn_context& ctx, community_entry& comm) {
    for (auto& edge : comm.edges) {
        // Built afresh for every edge: encryption works in place.
        const common_header hdr = own_header(comm.community, MSG_TYPE_RE_REGISTER_SUPER, FLAG_FROM_SUPERNODE);
        uint8_t buf[COMMON_HEADER_SIZE];
        std::size_t len = 0;
        encode_common(buf, len, hdr);

        sock_text_buf sock_text;
        qlog(LOG_DEBUG, "send RE_REGISTER_SUPER to %s", sock_to_text(sock_text, &edge.sockaddr));

        // The edges still hold the dynamic keys that are about to change.
        if (comm.hdr_key_dynamic && comm.hdr_iv_key_dynamic)
            packet_header_encrypt(buf, static_cast<uint16_t>(len), static_cast<uint16_t>(len),
                                  *comm.hdr_key_dynamic, *comm.hdr_iv_key_dynamic, make_time_stamp());
        queue_to_peer(ctx, edge, buf, len);
    }
}
