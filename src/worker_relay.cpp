// The view path's relaying (worker_path.h): PACKET and REGISTER between
// edges, as the context's handlers relay them (relay.cpp, send.cpp), over
// the relay view and through the worker's own sockets, send queue,
// fan-out state and counters.
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "qev/fan_out.h"
#include "qev/header_encryption.h"
#include "qev/interest_notes.h"
#include "qev/log.h"
#include "qev/purge_limits.h"
#include "qev/send_report.h"
#include "qev/worker_datagram.h"

namespace {

const char* origin_text(const view_intake& in) {
    return in.from_supernode ? "from sn" : "local";
}

// The worker's socket of a family (AF_INET, AF_INET6), or -1.
int socket_for(const relay_worker& w, int family) {
    if (family == AF_INET6) return w.sock6;
    return family == AF_INET ? w.sock4 : -1;
}

void queue_counted(relay_worker& w, int sock, const sockaddr* addr, socklen_t addr_len, const uint8_t* data,
                   std::size_t len, relayed counts) {
    tx_note note;
    note.report = send_report;
    note.counts = counts;
    tx_queue_send(w.path->tx, w.counters, {sock, addr, addr_len, data, len, note});
}

// To an edge's or supernode's destination through the worker's socket of
// its family; a send in full counts as `counts`.
void send_to_peer(relay_worker& w, const rv_edge& peer, const rv_destination* d, tx_kind kind,
                  const uint8_t* data, std::size_t len, relayed counts) {
    const tx_note note{kind, d ? d->sock : wire_sock{}, peer.mac, send_report, counts};
    const int sock = d ? socket_for(w, d->family) : -1;
    if (sock < 0) {
        send_unreachable(w.counters, note, len);
        return;
    }
    sock_text_buf sock_text;
    qlog(LOG_DEBUG, "sent %lu bytes to [%s]", static_cast<unsigned long>(len), sock_to_text(sock_text, &d->sock));
    tx_queue_send(w.path->tx, w.counters, {sock, &d->addr.sa, d->addr_len, data, len, note});
}

// To the recently seen usable supernodes of the federation, unless it came
// from one.
void try_broadcast(relay_worker& w, bool from_supernode, const uint8_t* data, std::size_t len, int64_t now,
                   relayed to_supernodes) {
    qlog(LOG_DEBUG, "try_broadcast");
    const rv_community* fed = w.path->federation;
    if (from_supernode || !fed) return;
    relay_view_for_each_supernode(*fed, [&](const rv_edge& sn) {
        // Supernodes silent for as long as the purge allows are presumed
        // gone, and one that has not answered our cookie may name anyone.
        if (!(relay_view_last_seen(sn) + PURGE_SUPERNODE_IDLE_LIMIT > now) || !relay_view_supernode_usable(sn))
            return;
        send_to_peer(w, sn, relay_view_destination(sn), tx_kind::multicast_supernode, data, len, to_supernodes);
    });
}

// The edges' part of a broadcast within this worker's bounds (fan_out.h)
// and its part of the community's share.
void broadcast_to_edges(relay_worker& w, const rv_community& comm, const mac_address& src, const wire_sock* sender,
                        const uint8_t* data, std::size_t len, int64_t now) {
    const std::size_t edges = rv_index_size(comm.edges);
    fan_out_walk walk = fan_out_walk_begin(*w.path->fan_out, w.config.broadcast,
                                           relay_view_worker_slot(comm, w.index).fan_out_share, edges);
    // The walk ends where the share does: a community of 100k edges costs
    // a broadcast no more than its share allows.
    relay_view_for_each_edge(comm, [&](const rv_edge& edge) {
        const rv_destination* d = relay_view_destination(edge);
        bool send = false;
        if (!d) return true;
        const bool go_on = fan_out_walk_edge(walk, edge.mac, d->sock, src, sender, len, now, send);
        if (send) send_to_peer(w, edge, d, tx_kind::multicast_edge, data, len, relayed::frame_broadcast);
        return go_on;
    });
    fan_out_walk_end(walk, edges, w.counters.drops);
}

// 0 sent or handed on, -1 the edge's send failed at once, -2 unknown edge in
// a message from a supernode (dropped): forward_unicast's rules.
int forward_unicast(relay_worker& w, const rv_community& comm, const mac_address& dst, bool from_supernode,
                    const uint8_t* data, std::size_t len, int64_t now, relayed to_edge) {
    if (const rv_edge* edge = relay_view_find_edge(comm, dst)) {
        const uint32_t errors = w.counters.errors;
        send_to_peer(w, *edge, relay_view_destination(*edge), tx_kind::unicast, data, len, to_edge);
        return w.counters.errors == errors ? 0 : -1;
    }
    // What a supernode relayed is never relayed again.
    if (from_supernode) {
        qlog(LOG_DEBUG, "unknown mac address in packet from a supernode, dropping the packet");
        return -2;
    }
    const rv_association* remote = relay_view_find_association(comm, dst);
    if (remote && relay_view_association_usable(w.path->federation, *remote, now)) {
        qlog(LOG_DEBUG, "found mac address associated with a known supernode, forwarding packet to that supernode");
        socklen_t addr_len = remote->sn_addr_len;
        if (addr_len > sizeof remote->sn_addr) addr_len = sizeof remote->sn_addr;
        sa_family_t family = AF_UNSPEC;
        if (addr_len >= offsetof(sockaddr, sa_family) + sizeof family) family = remote->sn_addr.sa.sa_family;
        const int sock = socket_for(w, family);
        if (sock < 0) {
            ++w.counters.errors;
            qlog_limited(LOG_ERROR, "no main socket for the address family of the supernode, dropping the packet");
            return -1;
        }
        queue_counted(w, sock, &remote->sn_addr.sa, addr_len, data, len, relayed::to_supernode_remote_edge);
        return 0;
    }
    qlog(LOG_DEBUG, "unknown mac address, broadcasting packet to all federated supernodes");
    try_broadcast(w, false, data, len, now, relayed::to_supernode_unknown);
    return 0;
}

// A unicast message from a supernode that reached one of our edges: that
// supernode uses the edge, which the control thread is told of.
void note_delivered(relay_worker& w, const view_intake& in, const mac_address& dst) {
    if (in.from_supernode && in.sn && w.notes)
        interest_note_post(*w.notes, view_name_of(*in.comm), dst, in.sn->mac, in.now);
}

}  // namespace

void view_seal_dynamic(const rv_community& comm, uint8_t* buf, std::size_t header_len, std::size_t packet_len,
                       const uint64_t* digest, time_stamp stamp) {
    if (relay_view_header_mode(comm) != HEADER_MODE_ENCRYPTED) return;
    const rv_keys* keys = relay_view_keys(comm);
    if (!keys || !keys->has_dynamic) return;
    header_seal_dynamic(keys->hdr_key_dynamic, keys->hdr_iv_key_dynamic, buf, header_len, packet_len, digest, stamp);
}

void view_reply(relay_worker& w, const view_intake& in, const uint8_t* data, std::size_t len) {
    queue_counted(w, in.socket, in.sender, in.sender_len, data, len, relayed::none);
}

int view_handle_packet(relay_worker& w, view_intake& in, const msg_packet& pkt, std::size_t payload_at) {
    const rv_community& comm = *in.comm;
    const std::size_t payload_len = payload_at < in.len ? in.len - payload_at : 0;

    const bool multicast = is_multicast_mac(pkt.dst_mac);
    mac_text_buf src_text;
    mac_text_buf dst_text;
    qlog(LOG_DEBUG, "RX PACKET (%s) %s -> %s %s", multicast ? "multicast" : "unicast",
         mac_to_text(src_text, pkt.src_mac), mac_to_text(dst_text, pkt.dst_mac), origin_text(in));

    const std::size_t covered = covered_payload(relay_view_has_users(comm), payload_len);
    uint8_t* out = in.buf;
    std::size_t out_len = in.len;
    uint8_t relay[MAX_DATAGRAM];

    if (!in.from_supernode) {
        relayed_packet r;
        if (!relay_packet_from_edge(in.buf, in.len, in.headroom, payload_at, in.cmn, pkt, in.sender_sock, relay,
                                    r)) {
            qlog(LOG_DEBUG, "dropped PACKET too large to relay");
            ++w.counters.drops[static_cast<std::size_t>(drop_reason::too_large)];
            return -1;
        }
        out = r.frame;
        out_len = r.len;
        view_seal_dynamic(comm, out, r.head_len + covered, out_len,
                          digest_ahead(in.ahead, in.len, out, r.head_len, payload_at), make_relay_time_stamp());
    } else {
        qlog(LOG_DEBUG, "Rx PACKET fwd unmodified");
        view_seal_dynamic(comm, in.buf, payload_at + covered, in.len,
                          in.checked_len == in.len ? &in.checked_digest : nullptr, make_relay_time_stamp());
    }

    if (multicast) {
        try_broadcast(w, in.from_supernode, out, out_len, in.now, relayed::to_supernode_broadcast);
        broadcast_to_edges(w, comm, pkt.src_mac, &in.sender_sock, out, out_len, in.now);
    } else {
        if (forward_unicast(w, comm, pkt.dst_mac, in.from_supernode, out, out_len, in.now, relayed::frame_unicast) ==
            0)
            note_delivered(w, in, pkt.dst_mac);
    }
    return 0;
}

int view_handle_register(relay_worker& w, view_intake& in, const msg_register& reg) {
    const rv_community& comm = *in.comm;
    if (is_multicast_mac(reg.dst_mac)) {
        qlog_limited(LOG_ERROR, "Rx REGISTER with multicast destination");
        return 0;
    }
    mac_text_buf src_text;
    mac_text_buf dst_text;
    qlog(LOG_DEBUG, "Rx REGISTER %s -> %s %s", mac_to_text(src_text, reg.src_mac), mac_to_text(dst_text, reg.dst_mac),
         origin_text(in));

    uint8_t* out = in.buf;
    std::size_t out_len = in.len;
    uint8_t relay[MAX_DATAGRAM];
    if (!in.from_supernode) {
        out_len = relayed_register(relay, in.cmn, reg, in.sender_sock);
        out = relay;
    }
    view_seal_dynamic(comm, out, out_len, out_len);
    if (forward_unicast(w, comm, reg.dst_mac, in.from_supernode, out, out_len, in.now, relayed::peer_registration) ==
        0)
        note_delivered(w, in, reg.dst_mac);
    return 0;
}
