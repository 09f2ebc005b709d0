// The federation's place among the communities, its list of supernodes, and
// the edges known to live behind other supernodes.
#include "qev/federation.h"

#include <cstring>
#include <limits>

#include "qev/log.h"
#include "qev/timestamp.h"

void add_federation_to_communities(sn_context& ctx) {
    if (!ctx.federation || !ctx.pending_federation) return;
    ctx.communities.adopt(std::move(ctx.pending_federation));
    qlog(LOG_INFO, "added federation '%s' to the list of communities [total: %u]",
         ctx.federation->name(), static_cast<unsigned>(ctx.communities.size()));
}

static bool same_wire_sock_bytes(const wire_sock& a, const wire_sock& b) {
    return a.family == b.family && a.transport == b.transport && a.port == b.port &&
           a.addr == b.addr;
}

peer_entry* find_or_add_supernode(peer_table& table, const wire_sock& sock,
                                  const mac_address& mac, int& mode) {
    const bool have_mac = !mac_is_zero(mac);
    if (have_mac && !table.empty()) {
        if (peer_entry* p = table.find(mac.data(), mac.size())) return p;
    }
    for (auto& p : table) {
        if (!same_wire_sock_bytes(p.sockaddr, sock)) continue;
        if (have_mac) table.rekey(&p, [&](peer_entry& e) { e.mac = mac; });
        return &p;
    }
    if (mode != MAY_ADD) return nullptr;
    peer_entry* p = table.add([&](peer_entry& e) {
        e.selection_criterion = std::numeric_limits<int64_t>::max() - 1;
        e.last_time_stamp = initial_peer_time_stamp();
        e.sockaddr = sock;
        e.mac = mac;
        e.purgeable = 1;
    });
    mode = WAS_ADDED;
    return p;
}

int refresh_federation(sn_context& ctx, community_entry* federation, int64_t& last_run, int64_t now,
                       bool forced) {
    (void)ctx;
    (void)federation;
    (void)last_run;
    (void)now;
    (void)forced;
    return 0;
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
    (void)ctx;
}
