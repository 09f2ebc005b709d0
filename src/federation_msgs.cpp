// The remaining messages of the main port: an edge leaving (UNREGISTER_SUPER),
// a federated supernode accepting our registration (REGISTER_SUPER_ACK) or
// refusing one of our edges (REGISTER_SUPER_NAK), and the peer queries
// (QUERY_PEER, with PING as its all-zero form, and the PEER_INFO answers).
// Together with the forwarding of registrations they let edges registered at
// different supernodes of one federation find each other.
#include <cstring>

#include "qev/community_list.h"
#include "qev/edges.h"
#include "qev/federation.h"
#include "qev/handlers.h"
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/regex.h"
#include "qev/selection.h"
#include "qev/send.h"
#include "qev/timestamp_verify.h"
#include "qev/wire.h"

namespace {

// A QUERY_PEER is its header and the 14-byte body, nothing more.
constexpr std::size_t QUERY_PEER_SIZE = COMMON_HEADER_SIZE + 6 + 6 + 2;
// The largest message rebuilt here is a REGISTER_SUPER_NAK with a full token
// and its trailer.
static_assert(COMMON_HEADER_SIZE + 4 + 6 + 4 + AUTH_TOKEN_CAPACITY + 16 <= MAX_DATAGRAM,
              "a rebuilt NAK fits the send buffer");


// The header of a PEER_INFO (and PONG) built here.
common_header answer_header(const common_header& received, bool with_alt_sock) {
    common_header h;
    h.ttl = 2;
    h.msg_type = MSG_TYPE_PEER_INFO;
    h.flags = FLAG_FROM_SUPERNODE;
    if (with_alt_sock) h.flags |= FLAG_SOCKET;
    h.community = received.community;
    return h;
}

// Messages that remove an edge or redirect its traffic are only ever sent
// by federated supernodes. With the supernode flag clear the intake never
// looks the sender up, so anyone could otherwise send them.
bool from_federated_supernode(const intake& in) {
    return in.from_supernode && in.sn != nullptr;
}

}  // namespace

int handle_unregister_super(sn_context& ctx, intake& in) {
    (void)ctx;
    if (!in.comm) {
        char name[COMMUNITY_NAME_SIZE];
        header_community_text(in.cmn, name);
        qlog(LOG_DEBUG, "dropped UNREGISTER_SUPER with unknown community %s", name);
        return -1;
    }
    community_entry& comm = *in.comm;
    if (comm.is_federation) {
        qlog(LOG_DEBUG, "dropped UNREGISTER_SUPER: should not come from a supernode or federation.");
        return -1;
    }

    msg_unregister_super unreg;
    std::size_t rem = in.remaining;
    std::size_t idx = in.position;
    decode_unregister_super(unreg, in.buf, rem, idx);

    if (comm.header_mode == HEADER_MODE_ENCRYPTED &&
        !verify_sender_time_stamp(&comm.edges, in.sn, unreg.src_mac, in.stamp, 0)) {
        qlog(LOG_DEBUG, "dropped UNREGISTER_SUPER due to time stamp error");
        return -1;
    }

    mac_text_buf mt;
    qlog(LOG_DEBUG, "Rx UNREGISTER_SUPER from %s", mac_to_text(mt, unreg.src_mac));

    peer_entry* edge = comm.edges.find(unreg.src_mac.data(), unreg.src_mac.size());
    if (!edge) return 0;
    // Only the edge itself, proving so with its token, may take its record away.
    if (authenticate_known_edge(edge->auth, unreg.auth, nullptr, comm) != 0) return 0;
    comm.edges.erase(edge);
    return 0;
}

int handle_register_super_ack(sn_context& ctx, intake& in) {
    if (!in.comm) {
        char name[COMMUNITY_NAME_SIZE];
        header_community_text(in.cmn, name);
        qlog(LOG_DEBUG, "REGISTER_SUPER_ACK with unknown community %s", name);
        return -1;
    }
    community_entry& comm = *in.comm;
    if (!in.from_supernode || !comm.is_federation) {
        qlog(LOG_DEBUG, "dropped REGISTER_SUPER_ACK, should not come from an edge or regular community");
        return -1;
    }

    msg_register_super_ack ack;
    // Zeroed so that a list too short to be copied reads as zero entries.
    uint8_t sn_list[SN_LIST_MAX_BYTES] = {};
    std::size_t rem = in.remaining;
    std::size_t idx = in.position;
    decode_register_super_ack(ack, in.cmn, sn_list, in.buf, rem, idx);

    if (comm.header_mode == HEADER_MODE_ENCRYPTED &&
        !verify_sender_time_stamp(&comm.edges, in.sn, ack.src_mac, in.stamp, 0)) {
        qlog(LOG_DEBUG, "dropped REGISTER_SUPER_ACK due to time stamp error");
        return -1;
    }

    mac_text_buf mt;
    sock_text_buf st;
    sock_text_buf ext;
    qlog(LOG_INFO, "Rx REGISTER_SUPER_ACK from MAC %s [%s] (external %s)", mac_to_text(mt, ack.src_mac),
         sock_to_text(st, &in.sender_sock), sock_to_text(ext, &ack.sock));

    int mode = FIND_ONLY;
    peer_entry* sn = find_or_add_supernode(comm.edges, in.sender_sock, ack.src_mac, mode);
    if (!sn) {
        qlog(LOG_DEBUG, "dropped REGISTER_SUPER_ACK due to an unknown supernode");
        return 0;
    }
    sn->last_seen = in.now;

    if (ack.cookie != sn->cookie) {
        qlog(LOG_INFO, "Rx REGISTER_SUPER_ACK with wrong or old cookie");
        return 0;
    }

    // The decoder keeps at most SN_LIST_MAX_ENTRIES, so every entry read
    // here lies inside sn_list.
    const std::size_t count = ack.sn_count <= SN_LIST_MAX_ENTRIES ? ack.sn_count : 0;
    for (std::size_t i = 0; i < count; ++i) {
        wire_sock where;
        mac_address mac;
        sn_entry_read(sn_list + i * SN_ENTRY_SIZE, where, mac);
        int add_mode = MAY_ADD;
        peer_entry* listed = find_or_add_supernode(comm.edges, where, mac, add_mode);
        if (!listed) continue;
        listed->fd = ctx.main_sock;
        // Set back so that the next refresh of the federation registers
        // with the newcomer at once.
        if (add_mode == WAS_ADDED) listed->last_seen = in.now - 60;
    }

    if (ack.key_time > ctx.key_time) take_new_key_time(ctx, ack.key_time, in.now);
    return 0;
}

int handle_register_super_nak(sn_context& ctx, intake& in) {
    if (!in.comm) {
        char name[COMMUNITY_NAME_SIZE];
        header_community_text(in.cmn, name);
        qlog(LOG_DEBUG, "REGISTER_SUPER_NAK with unknown community %s", name);
        return -1;
    }
    community_entry& comm = *in.comm;
    if (!from_federated_supernode(in)) {
        qlog(LOG_DEBUG, "dropped REGISTER_SUPER_NAK not sent by a federated supernode");
        return -1;
    }

    msg_register_super_nak nak;
    std::size_t rem = in.remaining;
    std::size_t idx = in.position;
    decode_register_super_nak(nak, in.cmn, in.buf, rem, idx);

    if (comm.header_mode == HEADER_MODE_ENCRYPTED &&
        !verify_sender_time_stamp(&comm.edges, in.sn, nak.edge_mac, in.stamp, 0)) {
        qlog(LOG_DEBUG, "process_udp dropped REGISTER_SUPER_NAK due to time stamp error");
        return -1;
    }

    mac_text_buf mt;
    sock_text_buf st;
    qlog(LOG_INFO, "Rx REGISTER_SUPER_NAK from %s [%s]", mac_to_text(mt, nak.edge_mac),
         sock_to_text(st, &in.sender_sock));

    if (comm.is_federation) return 0;
    peer_entry* edge = comm.edges.find(nak.edge_mac.data(), nak.edge_mac.size());
    if (!edge) return 0;

    uint8_t pkt[MAX_DATAGRAM];
    std::size_t len = 0;
    encode_register_super_nak(pkt, len, in.cmn, nak);
    if (comm.header_mode == HEADER_MODE_ENCRYPTED) {
        encrypt_static(comm, pkt, len, len);
        if (!comm.users.empty()) {
            std::memcpy(pkt + len, in.trailer_check.data(), in.trailer_check.size());
            len += in.trailer_check.size();
        }
    }
    deliver_to_peer(ctx, edge->sockaddr, edge->fd, pkt, len);

    comm.edges.erase(edge);
    return 0;
}

int handle_query_peer(sn_context& ctx, intake& in) {
    char name[COMMUNITY_NAME_SIZE];
    header_community_text(in.cmn, name);
    if (!in.comm && ctx.restrict_communities && !name_matches_patterns(ctx, name)) {
        qlog(LOG_DEBUG, "QUERY_PEER from unknown community %s", name);
        return -1;
    }
    community_entry* comm = in.comm;

    msg_query_peer query;
    std::size_t rem = in.remaining;
    std::size_t idx = in.position;
    decode_query_peer(query, in.buf, rem, idx);

    if (comm && comm->header_mode == HEADER_MODE_ENCRYPTED &&
        !verify_sender_time_stamp(&comm->edges, in.sn, query.src_mac, in.stamp, 1)) {
        qlog(LOG_DEBUG, "dropped QUERY_PEER due to time stamp error");
        return -1;
    }

    mac_text_buf src_text;
    mac_text_buf target_text;
    uint8_t pkt[MAX_DATAGRAM];
    std::size_t len = 0;

    if (mac_is_zero(query.target_mac)) {
        qlog(LOG_DEBUG, "Rx PING from %s", mac_to_text(src_text, query.src_mac));
        msg_peer_info pong{};
        pong.src_mac = ctx.own_mac;
        pong.sock = in.sender_sock;
        pong.load = static_cast<uint32_t>(supernode_load(ctx));
        pong.uptime = static_cast<uint32_t>(in.now - ctx.start_time);
        static_assert(sizeof pong.version == sizeof ctx.version_text, "same text field");
        pong.version = ctx.version_text;
        pong.version.back() = 0;
        encode_peer_info(pkt, len, answer_header(in.cmn, false), pong);
        // Unknown communities get their answer with a plain header.
        if (comm) encrypt_dynamic(*comm, pkt, len, len);
        send_message(ctx, in.socket, in.sender, in.sender_len, pkt, len);
        qlog(LOG_DEBUG, "Tx PONG to %s", mac_to_text(src_text, query.src_mac));
        return 0;
    }

    qlog(LOG_DEBUG, "Rx QUERY_PEER from %s for %s", mac_to_text(src_text, query.src_mac),
         mac_to_text(target_text, query.target_mac));
    if (!comm) {
        qlog(LOG_DEBUG, "QUERY_PEER with unknown community %s", name);
        return -1;
    }

    const peer_entry* target = comm->edges.find(query.target_mac.data(), query.target_mac.size());
    if (target) {
        msg_peer_info info{};
        info.src_mac = query.src_mac;
        info.peer_mac = query.target_mac;
        info.sock = target->sockaddr;
        const bool announced = target->announced_sockaddr.family != SOCK_FAMILY_NONE;
        if (announced) info.alt_sock = target->announced_sockaddr;
        encode_peer_info(pkt, len, answer_header(in.cmn, announced), info);
        encrypt_dynamic(*comm, pkt, len, len);
        send_message(ctx, in.socket, in.sender, in.sender_len, pkt, len);
        qlog(LOG_DEBUG, "Tx PEER_INFO to %s", mac_to_text(src_text, query.src_mac));
        return 0;
    }

    // A query travels at most one hop: what a supernode passed on is not
    // passed on again.
    if (in.from_supernode) {
        qlog(LOG_DEBUG, "QUERY_PEER on unknown edge from supernode %s, dropping the packet",
             mac_to_text(src_text, query.src_mac));
        return 0;
    }

    qlog(LOG_DEBUG, "QUERY_PEER from unknown edge %s, forwarding to all other supernodes",
         mac_to_text(src_text, query.src_mac));
    common_header fwd = in.cmn;
    fwd.flags = static_cast<uint16_t>(fwd.flags | FLAG_FROM_SUPERNODE);
    encode_query_peer(pkt, len, fwd, query);
    encrypt_dynamic(*comm, pkt, QUERY_PEER_SIZE, QUERY_PEER_SIZE);
    try_broadcast(ctx, nullptr, query.src_mac, false, pkt, QUERY_PEER_SIZE, in.now);
    return 0;
}

int handle_peer_info(sn_context& ctx, intake& in) {
    if (!in.comm) {
        char name[COMMUNITY_NAME_SIZE];
        header_community_text(in.cmn, name);
        qlog(LOG_DEBUG, "PEER_INFO with unknown community %s", name);
        return -1;
    }
    community_entry& comm = *in.comm;
    if (!from_federated_supernode(in)) {
        qlog(LOG_DEBUG, "dropped PEER_INFO not sent by a federated supernode");
        return -1;
    }

    msg_peer_info info;
    std::size_t rem = in.remaining;
    std::size_t idx = in.position;
    decode_peer_info(info, in.cmn, in.buf, rem, idx);

    if (comm.header_mode == HEADER_MODE_ENCRYPTED &&
        !verify_sender_time_stamp(&comm.edges, in.sn, info.src_mac, in.stamp, 0)) {
        qlog(LOG_DEBUG, "dropped PEER_INFO due to time stamp error");
        return -1;
    }

    mac_text_buf mt;
    sock_text_buf st;
    qlog(LOG_INFO, "Rx PEER_INFO from %s [%s]", mac_to_text(mt, info.src_mac),
         sock_to_text(st, &in.sender_sock));

    const peer_entry* asker = comm.edges.find(info.src_mac.data(), info.src_mac.size());
    if (!asker || comm.is_federation || mac_is_zero(info.src_mac)) return 0;

    // From now on unicast traffic for the described edge goes to the
    // supernode that answered.
    associate_remote_edge(comm, info.peer_mac, in.sender, in.sender_len, in.now);

    uint8_t pkt[MAX_DATAGRAM];
    std::size_t len = 0;
    encode_peer_info(pkt, len, in.cmn, info);
    encrypt_dynamic(comm, pkt, len, len);
    deliver_to_peer(ctx, asker->sockaddr, asker->fd, pkt, len);
    return 0;
}
