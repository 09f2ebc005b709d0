// The federation's place among the communities, its list of supernodes, and
// the edges known to live behind other supernodes.
#include "qev/federation.h"

#include <cstring>
#include <limits>

#include "qev/auth.h"
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/purge.h"
#include "qev/random.h"
#include "qev/send.h"
#include "qev/timestamp.h"
#include "qev/wire.h"

void add_federation_to_communities(sn_context& ctx) {
    if (!ctx.federation || !ctx.pending_federation) return;
    ctx.communities.adopt(std::move(ctx.pending_federation));
    qlog(LOG_INFO, "added federation '%s' to the list of communities [total: %u]",
         ctx.federation->name(), static_cast<unsigned>(ctx.communities.size()));
}


supernode_found find_or_add_supernode(peer_table& table, const wire_sock& sock,
                                      const mac_address& mac, supernode_lookup lookup) {
    const bool have_mac = !mac_is_zero(mac);
    if (have_mac && !table.empty()) {
        if (peer_entry* p = table.find(mac.data(), mac.size())) return {p, false};
    }
    for (auto& p : table) {
        if (!wire_sock_equal(p.sockaddr, sock)) continue;
        if (have_mac) table.rekey(&p, [&](peer_entry& e) { e.mac = mac; });
        return {&p, false};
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

int refresh_federation(sn_context& ctx, community_entry* federation, int64_t& last_run, int64_t now,
                       bool forced) {
    if (!forced) {
        if (now - last_run < FEDERATION_REFRESH_INTERVAL || !federation) return 0;
        // Silent supernodes go first, so that nothing is sent to them; the
        // purge shares our clock and sets last_run.
        purge_stale_registrations(federation->edges, last_run, now);
    }
    if (!federation) return 0;
    // A community list loaded at start-up asks for a forced pass before the
    // main socket exists; nothing could be sent, and the first pass of the
    // main loop registers with every supernode anyway (none has been heard).
    if (ctx.main_sock < 0) return 0;

    for (auto& sn : federation->edges) {
        if (!forced && now - sn.last_seen <= FEDERATION_REREGISTER_AFTER) continue;

        const common_header hdr =
            own_header(federation->community, MSG_TYPE_REGISTER_SUPER, FLAG_FROM_SUPERNODE);

        msg_register_super reg;
        // The ACK must echo this cookie; a fresh one per REGISTER_SUPER keeps
        // a stale ACK from being taken for the answer to this one.
        sn.cookie = static_cast<uint32_t>(random_next());
        reg.cookie = sn.cookie;
        reg.edge_mac = ctx.own_mac;
        reg.tap_addr = sn.tunnel_ip.net_ip;
        reg.tap_prefix = sn.tunnel_ip.net_prefix;
        reg.auth = ctx.own_auth;
        reg.key_time = ctx.key_time;

        uint8_t buf[MAX_DATAGRAM];
        std::size_t len = 0;
        encode_register_super(buf, len, hdr, reg);

        sock_text_buf sock_text;
        qlog(LOG_DEBUG, "send REGISTER_SUPER to %s", sock_to_text(sock_text, &sn.sockaddr));

        if (federation->hdr_key_static && federation->hdr_iv_key_static)
            packet_header_encrypt(buf, static_cast<uint16_t>(len), static_cast<uint16_t>(len),
                                  *federation->hdr_key_static, *federation->hdr_iv_key_static,
                                  make_time_stamp());
        deliver_to_peer(sn.sockaddr, sn.fd, buf, len);
    }
    return 0;
}

void take_new_key_time(sn_context& ctx, uint32_t key_time, int64_t now) {
    qlog(LOG_DEBUG, "setting new key time");
    // The edges are told while the keys they hold still work.
    send_re_register_super(ctx);
    ctx.key_time = key_time;
    compute_dynamic_keys(ctx);
    int64_t unused_last_run = 0;
    refresh_federation(ctx, ctx.federation, unused_last_run, now, true);
}

void associate_remote_edge(community_entry& comm, const mac_address& mac,
                           const struct sockaddr* addr, socklen_t addr_len, int64_t now) {
    if (comm.remote_edges.find(mac.data(), mac.size())) return;
    comm.remote_edges.add([&](remote_edge_entry& r) {
        r.mac = mac;
        std::size_t n = addr_len > 0 ? static_cast<std::size_t>(addr_len) : 0;
        if (n > r.sn_addr.size()) n = r.sn_addr.size();
        if (addr && n) std::memcpy(r.sn_addr.data(), addr, n);
        r.sn_addr_len = static_cast<int>(n);
        r.last_seen = now;
    });
}

void send_re_register_super(sn_context& ctx) {
    for (auto& comm : ctx.communities) {
        if (comm.is_federation || comm.users.empty()) continue;
        for (auto& edge : comm.edges) {
            // Built afresh for every edge: encryption works in place.
            const common_header hdr =
                own_header(comm.community, MSG_TYPE_RE_REGISTER_SUPER, FLAG_FROM_SUPERNODE);
            uint8_t buf[COMMON_HEADER_SIZE];
            std::size_t len = 0;
            encode_common(buf, len, hdr);

            sock_text_buf sock_text;
            qlog(LOG_DEBUG, "send RE_REGISTER_SUPER to %s", sock_to_text(sock_text, &edge.sockaddr));

            // The edges still hold the dynamic keys that are about to change.
            if (comm.hdr_key_dynamic && comm.hdr_iv_key_dynamic)
                packet_header_encrypt(buf, static_cast<uint16_t>(len), static_cast<uint16_t>(len),
                                      *comm.hdr_key_dynamic, *comm.hdr_iv_key_dynamic,
                                      make_time_stamp());
            deliver_to_peer(edge.sockaddr, edge.fd, buf, len);
        }
    }
}
