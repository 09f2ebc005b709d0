// Sending, forwarding and broadcasting: every protocol datagram the
// supernode emits leaves through these functions.
//
// These run for every relayed frame, so nothing here allocates: the encoded
// buffer is handed unchanged to each send and the text buffers live on the
// stack (and are only filled when the log level asks for them). Within the
// main loop's drain a send only takes a slot of the send queue; what the
// send came to is reported when the queue is flushed.
#include "qev/send.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "qev/fan_out.h"
#include "qev/federation.h"
#include "qev/forward_pacing.h"
#include "qev/log.h"
#include "qev/purge.h"
#include "qev/remote_edges.h"
#include "qev/send_report.h"
#include "qev/tx_queue.h"
#include "qev/wire.h"

namespace {

// A peer's address as the system takes it, and the socket that reaches it:
// the peer's own for IPv4, the IPv6 main socket for IPv6. false when the
// family has no socket here.
struct peer_destination {
    union {
        struct sockaddr_in v4;
        struct sockaddr_in6 v6;
    } addr;
    socklen_t len = 0;
    int sock = -1;

    const struct sockaddr* sockaddr() const { return reinterpret_cast<const struct sockaddr*>(&addr); }
};

bool destination_of(const sn_context& ctx, const wire_sock& peer, int ipv4_sock, peer_destination& d) {
    if (peer.family == SOCK_FAMILY_IPV4) {
        if (!wire_sock_to_sockaddr_in(peer, d.addr.v4)) return false;
        d.len = sizeof d.addr.v4;
        d.sock = ipv4_sock;
        return true;
    }
    if (ctx.main_sock6 < 0 || !wire_sock_to_sockaddr_in6(peer, d.addr.v6)) return false;
    d.len = sizeof d.addr.v6;
    d.sock = ctx.main_sock6;
    return true;
}

// To a peer's address, through the main socket of its family; a send in
// full counts as `counts`.
void send_to_peer(sn_context& ctx, const peer_entry& peer, tx_kind kind, const uint8_t* data,
                  std::size_t len, relayed counts) {
    const tx_note note{kind, peer.sockaddr, peer.mac, send_report, counts};
    peer_destination d;
    if (!destination_of(ctx, peer.sockaddr, peer.fd, d)) {
        send_unreachable(ctx.counters, note, len);
        return;
    }
    sock_text_buf sock_text;
    qlog(LOG_DEBUG, "sent %lu bytes to [%s]", static_cast<unsigned long>(len),
         sock_to_text(sock_text, &peer.sockaddr));
    tx_send(ctx, {d.sock, d.sockaddr(), d.len, data, len, note});
}

void queue_counted(sn_context& ctx, int sock, const struct sockaddr* addr, socklen_t addr_len,
                   const uint8_t* data, std::size_t len, relayed counts) {
    tx_note note;
    note.report = send_report;
    note.counts = counts;
    tx_send(ctx, {sock, addr, addr_len, data, len, note});
}

}  // namespace

fan_out_state& fan_out_state_of(sn_context& ctx) {
    if (!ctx.fan_out) ctx.fan_out = fan_out_create();
    return *ctx.fan_out;
}

void tx_queue_create(sn_context& ctx) {
    if (!ctx.tx) ctx.tx = module_state<tx_queue>(tx_queue_new(), tx_queue_free);
    if (!ctx.tx) ctx.tx.reset();
}

void tx_open(sn_context& ctx, const uint8_t* begin, const uint8_t* end) {
    if (ctx.tx) tx_queue_open(*ctx.tx, begin, end);
}

void tx_close(sn_context& ctx) {
    if (ctx.tx) tx_queue_close(*ctx.tx, ctx.counters);
}

void tx_send(sn_context& ctx, const tx_request& r) {
    tx_queue_send(ctx.tx.get(), ctx.counters, r);
}

long send_datagram(int sock, const struct sockaddr* addr, socklen_t addr_len, const uint8_t* data,
                   std::size_t len) {
    ssize_t sent = ::sendto(sock, data, len, 0, addr, addr_len);
    long result = static_cast<long>(sent);
    // The callers report the failure once more with the error text, so the
    // error number has to survive the logging here.
    int err = errno;
    log_sendto(result, err);
    errno = err;
    return result;
}

long deliver_to_peer(const sn_context& ctx, const wire_sock& peer, int sock, const uint8_t* data,
                     std::size_t len) {
    peer_destination d;
    if (!destination_of(ctx, peer, sock, d)) {
        // No main socket of the peer's family: it cannot be reached.
        errno = EAFNOSUPPORT;
        return -1;
    }
    sock_text_buf sock_text;
    qlog(LOG_DEBUG, "sent %lu bytes to [%s]", static_cast<unsigned long>(len), sock_to_text(sock_text, &peer));
    return send_datagram(d.sock, d.sockaddr(), d.len, data, len);
}

void queue_datagram(sn_context& ctx, int sock, const struct sockaddr* addr, socklen_t addr_len,
                    const uint8_t* data, std::size_t len) {
    queue_counted(ctx, sock, addr, addr_len, data, len, relayed::none);
}

void queue_to_peer(sn_context& ctx, const peer_entry& peer, const uint8_t* data, std::size_t len) {
    send_to_peer(ctx, peer, tx_kind::datagram, data, len, relayed::none);
}

int forward_unicast(sn_context& ctx, community_entry* comm, const mac_address& dst,
                    bool from_supernode, const uint8_t* data, std::size_t len, int64_t now,
                    relayed to_edge) {
    peer_entry* edge = comm ? comm->edges.find(dst.data(), dst.size()) : nullptr;
    if (edge) {
        const uint32_t errors = ctx.counters.errors;
        send_to_peer(ctx, *edge, tx_kind::unicast, data, len, to_edge);
        // Queued, a send is only known to fail at the flush.
        return ctx.counters.errors == errors ? 0 : -1;
    }

    // What a supernode relayed is never relayed again: that is what keeps
    // frames for unknown destinations from circling the federation.
    if (from_supernode) {
        qlog(LOG_DEBUG, "unknown mac address in packet from a supernode, dropping the packet");
        return -2;
    }

    const remote_edge_entry* remote = comm ? comm->remote_edges.find(dst.data(), dst.size()) : nullptr;
    if (remote && remote_edge_usable(ctx, *remote, now)) {
        qlog(LOG_DEBUG, "found mac address associated with a known supernode, forwarding packet to that supernode");
        int addr_len = remote->sn_addr_len;
        if (addr_len < 0) addr_len = 0;
        if (addr_len > static_cast<int>(remote->sn_addr.size())) addr_len = static_cast<int>(remote->sn_addr.size());
        const auto* sn_addr = reinterpret_cast<const struct sockaddr*>(remote->sn_addr.data());
        sa_family_t family = AF_UNSPEC;
        if (addr_len >= static_cast<int>(offsetof(sockaddr, sa_family) + sizeof family))
            std::memcpy(&family, remote->sn_addr.data() + offsetof(sockaddr, sa_family), sizeof family);
        const int sock = main_socket_for(ctx, family);
        if (sock < 0) {
            ++ctx.counters.errors;
            qlog_limited(LOG_ERROR, "no main socket for the address family of the supernode, dropping the packet");
            return -1;
        }
        queue_counted(ctx, sock, sn_addr, static_cast<socklen_t>(addr_len), data, len,
                      relayed::to_supernode_remote_edge);
        return 0;
    }

    qlog(LOG_DEBUG, "unknown mac address, broadcasting packet to all federated supernodes");
    try_broadcast(ctx, nullptr, ctx.own_mac, false, data, len, now, relayed::to_supernode_unknown);
    return 0;
}

void send_forward_to_supernode(sn_context& ctx, const peer_entry& sn, const uint8_t* data, std::size_t len) {
    send_to_peer(ctx, sn, tx_kind::multicast_supernode, data, len, relayed::to_supernode_registration);
}

bool supernode_reachable(const peer_entry& sn, int64_t now) {
    // Supernodes silent for as long as the purge allows are presumed gone.
    // Being heard from is not enough, though: a record that has not
    // answered our cookie yet may name anyone's address (a spoofed join, a
    // list entry), and each such record would be one more copy of every
    // forward, query and unknown frame toward it.
    return sn.last_seen + PURGE_SUPERNODE_IDLE_LIMIT > now && supernode_in_use(sn);
}

int try_broadcast(sn_context& ctx, community_entry* comm, const mac_address& src,
                  bool from_supernode, const uint8_t* data, std::size_t len, int64_t now,
                  relayed to_supernodes) {
    qlog(LOG_DEBUG, "try_broadcast");
    // Registrations leave toward each supernode at its pace (forward_pacing.h).
    paced_forward forward{data, len};
    const bool paced = to_supernodes == relayed::to_supernode_registration;
    if (!from_supernode && ctx.federation) {
        for (const peer_entry& sn : ctx.federation->edges) {
            if (!supernode_reachable(sn, now)) continue;
            if (paced)
                pace_forward(ctx, sn, forward);
            else
                send_to_peer(ctx, sn, tx_kind::multicast_supernode, data, len, to_supernodes);
        }
    }
    if (!comm) return 0;
    broadcast_to_edges(ctx, *comm, src, nullptr, data, len, now);
    return 0;
}

// Not every other edge gets the frame, on purpose (fan_out.h): one copy per
// socket, none back to the sender's socket, the rest within the bounds per
// address and the community's share. The walk stops where the share ends.
void broadcast_to_edges(sn_context& ctx, community_entry& comm, const mac_address& src, const wire_sock* sender,
                        const uint8_t* data, std::size_t len, int64_t now) {
    fan_out_walk walk = fan_out_walk_begin(fan_out_state_of(ctx), ctx.broadcast, comm.fan_out_share, comm.edges.size());
    for (const peer_entry& edge : comm.edges) {
        bool send = false;
        if (!fan_out_walk_edge(walk, edge.mac, edge.sockaddr, src, sender, len, now, send)) break;
        if (send) send_to_peer(ctx, edge, tx_kind::multicast_edge, data, len, relayed::frame_broadcast);
    }
    fan_out_walk_end(walk, comm.edges.size(), ctx.counters.drops);
}
