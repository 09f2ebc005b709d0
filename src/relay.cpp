// PACKET and REGISTER relaying between edges that cannot reach each other
// directly. A message straight from an edge gets the edge's public address
// added to its header, so that the receiver learns where the sender can be
// reached; a message relayed by another supernode goes on as it came.
#include <cstring>

#include "qev/forward_news.h"
#include "qev/handlers.h"
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/relay_frame.h"
#include "qev/send.h"
#include "qev/wire.h"

namespace {

const char* origin_text(const intake& in) {
    return in.from_supernode ? "from sn" : "local";
}

// A unicast message from a supernode that reached one of our edges: that
// supernode uses the edge (forward_news.h).
void delivered_for_supernode(sn_context& ctx, const intake& in, const mac_address& dst) {
    if (in.from_supernode && in.sn) note_interest(ctx, *in.comm, dst, *in.sn, in.now);
}

}  // namespace

int handle_packet(sn_context& ctx, intake& in, const packet_body& pkt) {
    community_entry& comm = *in.comm;
    const std::size_t payload_len = pkt.payload_at < in.len ? in.len - pkt.payload_at : 0;

    const bool multicast = is_multicast_mac(pkt.dst_mac);
    mac_text_buf src_text;
    mac_text_buf dst_text;
    qlog(LOG_DEBUG, "RX PACKET (%s) %s -> %s %s", multicast ? "multicast" : "unicast",
         mac_to_text(src_text, pkt.src_mac), mac_to_text(dst_text, pkt.dst_mac), origin_text(in));

    // Only the header, the body and (with users) the first payload bytes are
    // encrypted, never the whole frame.
    const std::size_t covered = covered_payload(!comm.users.empty(), payload_len);
    uint8_t* out = in.buf;
    std::size_t out_len = in.len;
    uint8_t relay[MAX_DATAGRAM];

    if (!in.from_supernode) {
        relayed_packet r;
        if (!relay_packet_from_edge(in.buf, in.len, in.headroom, pkt.payload_at, in.cmn, pkt, in.sender_sock, relay,
                                    r)) {
            qlog(LOG_DEBUG, "dropped PACKET too large to relay");
            count_drop(ctx, drop_reason::too_large);
            return -1;
        }
        out = r.frame;
        out_len = r.len;
        encrypt_dynamic(comm, out, r.head_len + covered, out_len,
                        digest_ahead(in.ahead, in.len, out, r.head_len, pkt.payload_at));
    } else {
        qlog(LOG_DEBUG, "Rx PACKET fwd unmodified");
        // Unmodified, the frame is what the received checksum was taken over.
        encrypt_dynamic(comm, in.buf, pkt.payload_at + covered, in.len,
                        in.checked_len == in.len ? &in.checked_digest : nullptr);
    }

    if (multicast) {
        // The federation's part first, then the edges', which alone knows
        // the socket the frame came from and sends nothing back there.
        try_broadcast(ctx, nullptr, pkt.src_mac, in.from_supernode, out, out_len, in.now,
                      relayed::to_supernode_broadcast);
        broadcast_to_edges(ctx, comm, pkt.src_mac, &in.sender_sock, out, out_len, in.now);
    } else if (forward_unicast(ctx, &comm, pkt.dst_mac, in.from_supernode, out, out_len, in.now,
                               relayed::frame_unicast) == 0)
        delivered_for_supernode(ctx, in, pkt.dst_mac);
    return 0;
}

int handle_register(sn_context& ctx, intake& in, const msg_register& reg) {
    community_entry& comm = *in.comm;

    // Peer-to-peer registration is between two edges; a group cannot answer.
    if (is_multicast_mac(reg.dst_mac)) {
        qlog_limited(LOG_ERROR, "Rx REGISTER with multicast destination");
        return 0;
    }

    mac_text_buf src_text;
    mac_text_buf dst_text;
    qlog(LOG_DEBUG, "Rx REGISTER %s -> %s %s", mac_to_text(src_text, reg.src_mac),
         mac_to_text(dst_text, reg.dst_mac), origin_text(in));

    uint8_t* out = nullptr;
    std::size_t out_len = 0;
    uint8_t relay[MAX_DATAGRAM];
    if (!in.from_supernode) {
        // Nothing after the body is carried over, so the rebuilt message is
        // bounded by REGISTER_REBUILT_MAX and always fits.
        out_len = relayed_register(relay, in.cmn, reg, in.sender_sock);
        out = relay;
    } else {
        out = in.buf;
        out_len = in.len;
    }
    encrypt_dynamic(comm, out, out_len, out_len);

    if (forward_unicast(ctx, &comm, reg.dst_mac, in.from_supernode, out, out_len, in.now,
                        relayed::peer_registration) == 0)
        delivered_for_supernode(ctx, in, reg.dst_mac);
    return 0;
}

int handle_register_ack(sn_context&, intake&, const no_body&) {
    qlog(LOG_DEBUG, "Rx REGISTER_ACK (not implemented) should not be via supernode");
    return 0;
}
