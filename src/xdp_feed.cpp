// The fast path's maps kept in step with the relay view (xdp_feed.h).
#include "qev/xdp_feed.h"

#include <arpa/inet.h>

#include <cstring>

#include "qev/relay_view.h"

namespace {

qev_xdp_comm_key comm_key(const rv_community& comm) {
    qev_xdp_comm_key k{};
    static_assert(sizeof k.name == sizeof comm.name, "the header's 20 name bytes");
    std::memcpy(k.name, comm.name, sizeof k.name);
    return k;
}

void counted(xdp_feed& f, int rc) {
    if (rc != 0) ++f.write_errors;
}

}  // namespace

qev_xdp_edge_key xdp_edge_key(const rv_community& comm, const mac_address& mac) {
    qev_xdp_edge_key k{};
    std::memcpy(k.name, comm.name, sizeof k.name);
    std::memcpy(k.mac, mac.data(), sizeof k.mac);
    return k;
}

bool xdp_edge_value(const wire_sock& sock, qev_xdp_edge_val& out) {
    // A socket taken from a datagram leaves transport unset: only TCP is other.
    if (sock.family != SOCK_FAMILY_IPV4 || sock.transport == SOCK_TRANSPORT_TCP || sock.port == 0) return false;
    out = qev_xdp_edge_val{};
    std::memcpy(&out.addr, sock.addr.data(), 4);
    out.port = htons(sock.port);
    return true;
}

void xdp_feed_community(xdp_feed& f, const rv_community& comm) {
    const qev_xdp_comm_key k = comm_key(comm);
    // A community with users refuses frames under anything but its dynamic
    // keys: its plain-header frames are user space's to drop.
    if (!comm.is_federation && comm.header_mode.load(std::memory_order_relaxed) == HEADER_MODE_PLAIN &&
        !comm.has_users.load(std::memory_order_relaxed)) {
        counted(f, f.ops.put_community(f.ops.self, k));
        return;
    }
    f.ops.drop_community(f.ops.self, k);
}

void xdp_feed_community_gone(xdp_feed& f, const rv_community& comm) {
    f.ops.drop_community(f.ops.self, comm_key(comm));
}

void xdp_feed_edge(xdp_feed& f, const rv_community& comm, const mac_address& mac, const wire_sock& sock) {
    if (comm.is_federation) return;
    const qev_xdp_edge_key k = xdp_edge_key(comm, mac);
    qev_xdp_edge_val v{};
    if (xdp_edge_value(sock, v))
        counted(f, f.ops.put_edge(f.ops.self, k, v));
    else
        f.ops.drop_edge(f.ops.self, k);
}

void xdp_feed_edge_gone(xdp_feed& f, const rv_community& comm, const mac_address& mac) {
    if (comm.is_federation) return;
    f.ops.drop_edge(f.ops.self, xdp_edge_key(comm, mac));
}

void xdp_feed_reconcile_edge(xdp_feed& f, const rv_community& comm, const mac_address& mac, const wire_sock& sock) {
    if (comm.is_federation || !f.ops.get_edge) return;
    const qev_xdp_edge_key k = xdp_edge_key(comm, mac);
    qev_xdp_edge_val want{};
    const bool wanted = xdp_edge_value(sock, want);
    qev_xdp_edge_val have{};
    const bool held = f.ops.get_edge(f.ops.self, k, have) == 0;
    if (wanted == held && (!wanted || std::memcmp(&want, &have, sizeof want) == 0)) return;
    ++f.mismatches;
    xdp_feed_edge(f, comm, mac, sock);
}
