// Sending, forwarding and broadcasting: every protocol datagram the
// supernode emits leaves through these functions.
//
// These run for every relayed frame, so nothing here allocates: the encoded
// buffer is handed unchanged to each send and the text buffers live on the
// stack (and are only filled when the log level asks for them).
#include "qev/send.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "qev/log.h"
#include "qev/purge.h"
#include "qev/wire.h"

namespace {

// Whether a send result says the whole message went out.
bool sent_in_full(long result, std::size_t len) {
    return result >= 0 && static_cast<unsigned long>(result) == len;
}

// One copy of a broadcast; `what` names the kind of peer in the log lines.
void multicast_to(sn_context& ctx, const peer_entry& peer, const char* what, const uint8_t* data,
                  std::size_t len) {
    long result = deliver_to_peer(peer.sockaddr, peer.fd, data, len);
    int err = errno;
    sock_text_buf sock_text;
    mac_text_buf mac_text;
    if (sent_in_full(result, len)) {
        ++ctx.counters.broadcast;
        qlog(LOG_DEBUG, "multicast %lu to %s[%s] %s", static_cast<unsigned long>(len), what,
             sock_to_text(sock_text, &peer.sockaddr), mac_to_text(mac_text, peer.mac));
    } else {
        ++ctx.counters.errors;
        qlog(LOG_WARNING, "multicast %lu to %s[%s] %s failed %s", static_cast<unsigned long>(len), what,
             sock_to_text(sock_text, &peer.sockaddr), mac_to_text(mac_text, peer.mac), std::strerror(err));
    }
}

}  // namespace

long send_datagram(int sock, const struct sockaddr* addr, socklen_t addr_len, const uint8_t* data,
                   std::size_t len) {
    ssize_t sent = ::sendto(sock, data, len, 0, addr, addr_len);
    long result = static_cast<long>(sent);
    if (result >= 0) {
        qlog(LOG_DEBUG, "sendto sent=%d to ", static_cast<int>(result));
        return result;
    }
    // The callers report the failure once more with the error text, so the
    // error number has to survive the logging here.
    int err = errno;
    qlog(LOG_ERROR, "sendto failed (%d) %s", err, std::strerror(err));
    qlog(LOG_ERROR, "WSAGetLastError(): %u", static_cast<unsigned>(err));
    errno = err;
    return result;
}

long deliver_to_peer(const wire_sock& peer, int sock, const uint8_t* data, std::size_t len) {
    struct sockaddr_in sa {};
    if (peer.family != SOCK_FAMILY_IPV4 || !wire_sock_to_sockaddr_in(peer, sa)) {
        // The main socket is IPv4 only; anything else cannot be reached.
        errno = EAFNOSUPPORT;
        return -1;
    }
    sock_text_buf sock_text;
    qlog(LOG_DEBUG, "sent %lu bytes to [%s]", static_cast<unsigned long>(len), sock_to_text(sock_text, &peer));
    return send_datagram(sock, reinterpret_cast<const struct sockaddr*>(&sa), sizeof sa, data, len);
}

int forward_unicast(sn_context& ctx, community_entry* comm, const mac_address& dst,
                    bool from_supernode, const uint8_t* data, std::size_t len, int64_t now) {
    peer_entry* edge = comm ? comm->edges.find(dst.data(), dst.size()) : nullptr;
    if (edge) {
        long result = deliver_to_peer(edge->sockaddr, edge->fd, data, len);
        int err = errno;
        sock_text_buf sock_text;
        mac_text_buf mac_text;
        if (sent_in_full(result, len)) {
            ++ctx.counters.fwd;
            qlog(LOG_DEBUG, "unicast %lu to [%s] %s", static_cast<unsigned long>(len),
                 sock_to_text(sock_text, &edge->sockaddr), mac_to_text(mac_text, edge->mac));
            return 0;
        }
        ++ctx.counters.errors;
        qlog(LOG_ERROR, "unicast %lu to [%s] %s FAILED (%d: %s)", static_cast<unsigned long>(len),
             sock_to_text(sock_text, &edge->sockaddr), mac_to_text(mac_text, edge->mac), err,
             std::strerror(err));
        return -1;
    }

    // What a supernode relayed is never relayed again: that is what keeps
    // frames for unknown destinations from circling the federation.
    if (from_supernode) {
        qlog(LOG_DEBUG, "unknown mac address in packet from a supernode, dropping the packet");
        return -2;
    }

    const remote_edge_entry* remote = comm ? comm->remote_edges.find(dst.data(), dst.size()) : nullptr;
    if (remote) {
        qlog(LOG_DEBUG, "found mac address associated with a known supernode, forwarding packet to that supernode");
        int addr_len = remote->sn_addr_len;
        if (addr_len < 0) addr_len = 0;
        if (addr_len > static_cast<int>(remote->sn_addr.size())) addr_len = static_cast<int>(remote->sn_addr.size());
        send_datagram(ctx.main_sock, reinterpret_cast<const struct sockaddr*>(remote->sn_addr.data()),
                      static_cast<socklen_t>(addr_len), data, len);
        return 0;
    }

    qlog(LOG_DEBUG, "unknown mac address, broadcasting packet to all federated supernodes");
    try_broadcast(ctx, nullptr, ctx.own_mac, false, data, len, now);
    return 0;
}

int try_broadcast(sn_context& ctx, community_entry* comm, const mac_address& src,
                  bool from_supernode, const uint8_t* data, std::size_t len, int64_t now) {
    qlog(LOG_DEBUG, "try_broadcast");
    if (!from_supernode && ctx.federation) {
        for (const peer_entry& sn : ctx.federation->edges) {
            // Supernodes silent for as long as the purge allows are presumed gone.
            if (!(sn.last_seen + PURGE_SUPERNODE_IDLE_LIMIT > now)) continue;
            multicast_to(ctx, sn, "supernode ", data, len);
        }
    }
    if (!comm) return 0;
    for (const peer_entry& edge : comm->edges)
        if (edge.mac != src) multicast_to(ctx, edge, "", data, len);
    return 0;
}
