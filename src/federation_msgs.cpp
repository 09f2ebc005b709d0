// The remaining messages of the main port: an edge leaving (UNREGISTER_SUPER),
// a federated supernode accepting our registration (REGISTER_SUPER_ACK) or
// refusing one of our edges (REGISTER_SUPER_NAK), and the peer queries
// (QUERY_PEER, with PING as its all-zero form, and the PEER_INFO answers).
// Together with the forwarding of registrations they let edges registered at
// different supernodes of one federation find each other.
#include <cstring>

#include "qev/edges.h"
#include "qev/federation.h"
#include "qev/handlers.h"
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/own_addresses.h"
#include "qev/pending_queries.h"
#include "qev/remote_edges.h"
#include "qev/selection.h"
#include "qev/send.h"
#include "qev/reply.h"
#include "qev/wire.h"

namespace {

// The largest message rebuilt here is a REGISTER_SUPER_NAK with a full token
// and its trailer.
static_assert(COMMON_HEADER_SIZE + 4 + 6 + 4 + AUTH_TOKEN_CAPACITY + AUTH_TRAILER_SIZE <= MAX_DATAGRAM,
              "a rebuilt NAK fits the send buffer");

// The header of a PEER_INFO (and PONG) built here.
common_header answer_header(const intake& in, bool with_alt_sock) {
    const uint16_t flags = with_alt_sock ? FLAG_FROM_SUPERNODE | FLAG_SOCKET : FLAG_FROM_SUPERNODE;
    return own_header(in.cmn.community, MSG_TYPE_PEER_INFO, flags);
}

void answer_ping(sn_context& ctx, const intake& in, const msg_query_peer& query) {
    mac_text_buf src_text;
    qlog(LOG_DEBUG, "Rx PING from %s", mac_to_text(src_text, query.src_mac));
    msg_peer_info pong{};
    pong.src_mac = ctx.own_mac;
    pong.sock = in.sender_sock;
    pong.load = static_cast<uint32_t>(supernode_load(ctx));
    pong.uptime = static_cast<uint32_t>(in.now - ctx.start_time);
    static_assert(sizeof pong.version == sizeof ctx.version_text, "same text field");
    pong.version = ctx.version_text;
    pong.version.back() = 0;

    outgoing out;
    encode_peer_info(out.buf, out.len, answer_header(in, false), pong);
    // Unknown communities get their answer with a plain header.
    seal(out, in.comm, header_keys::dynamic_pair);
    reply_to_sender(ctx, in, out);
    qlog(LOG_DEBUG, "Tx PONG to %s", mac_to_text(src_text, query.src_mac));
}

void describe_peer(sn_context& ctx, const intake& in, const msg_query_peer& query,
                   const peer_entry& target) {
    msg_peer_info info{};
    info.src_mac = query.src_mac;
    info.peer_mac = query.target_mac;
    info.sock = target.sockaddr;
    const bool announced = target.announced_sockaddr.family != SOCK_FAMILY_NONE;
    if (announced) info.alt_sock = target.announced_sockaddr;

    outgoing out;
    encode_peer_info(out.buf, out.len, answer_header(in, announced), info);
    seal(out, in.comm, header_keys::dynamic_pair);
    reply_to_sender(ctx, in, out);
    mac_text_buf src_text;
    qlog(LOG_DEBUG, "Tx PEER_INFO to %s", mac_to_text(src_text, query.src_mac));
}

// A query travels at most one hop: what a supernode passed on is not passed
// on again.
void pass_query_on(sn_context& ctx, const intake& in, const msg_query_peer& query) {
    mac_text_buf src_text;
    if (in.from_supernode) {
        qlog(LOG_DEBUG, "QUERY_PEER on unknown edge from supernode %s, dropping the packet",
             mac_to_text(src_text, query.src_mac));
        return;
    }
    qlog(LOG_DEBUG, "QUERY_PEER from unknown edge %s, forwarding to all other supernodes",
         mac_to_text(src_text, query.src_mac));
    // Only an edge registered at the socket it asks from can be answered;
    // its query is now pending (see handle_peer_info).
    const peer_entry* asker = in.comm->edges.find(query.src_mac.data(), query.src_mac.size());
    if (asker && wire_sock_equal(asker->sockaddr, in.sender_sock))
        pending_query_note(ctx, *in.comm, query.src_mac, query.target_mac, in.sender_sock, in.now);
    common_header fwd = in.cmn;
    fwd.flags = static_cast<uint16_t>(fwd.flags | FLAG_FROM_SUPERNODE);
    outgoing out;
    encode_query_peer(out.buf, out.len, fwd, query);
    seal(out, in.comm, header_keys::dynamic_pair);
    try_broadcast(ctx, nullptr, query.src_mac, false, out.buf, out.len, in.now);
}

// The record an ACK would answer for, found as find_or_add_supernode finds
// it but without re-keying it.
peer_entry* answering_supernode(peer_table& supernodes, const wire_sock& sender, const mac_address& mac) {
    if (!mac_is_zero(mac))
        if (peer_entry* p = supernodes.find(mac.data(), mac.size())) return p;
    for (peer_entry& p : supernodes)
        if (wire_sock_equal(p.sockaddr, sender)) return &p;
    return nullptr;
}

// A PEER_INFO that answers no query of ours: dropped and counted.
int unsolicited(sn_context& ctx, const msg_peer_info& info) {
    mac_text_buf asker_text;
    mac_text_buf peer_text;
    qlog(LOG_DEBUG, "dropped PEER_INFO for %s about %s: it answers no pending query",
         mac_to_text(asker_text, info.src_mac), mac_to_text(peer_text, info.peer_mac));
    count_drop(ctx, drop_reason::unsolicited_peer_info);
    return 0;
}

// An ACK that answers no REGISTER_SUPER we are waiting on: logged and
// counted, an old cookie after a forced refresh apart from any other. A
// record in use (whose cookie is not 0) is still heard from; a dormant one
// is moved by nothing but its cookie.
void refuse_ack(sn_context& ctx, intake& in, peer_entry& asked, const super_ack_body& ack) {
    qlog(LOG_INFO, "Rx REGISTER_SUPER_ACK with wrong or old cookie");
    const bool stale = answers_replaced_cookie(asked, ack.cookie);
    count_drop(ctx, stale ? drop_reason::stale_cookie : drop_reason::wrong_cookie);
    if (asked.cookie == 0 || !supernode_in_use(asked)) return;
    if (peer_entry* sn =
            find_or_add_supernode(in.comm->edges, in.sender_sock, ack.src_mac, supernode_lookup::find_only).peer)
        sn->last_seen = in.now;
}

// The supernodes an accepted ACK lists: new ones (dormant) are registered
// with at once, so that the honest ones are in use within a round trip.
void take_listed_supernodes(sn_context& ctx, const intake& in, const super_ack_body& ack) {
    // The decoder keeps at most SN_LIST_MAX_ENTRIES, so every entry read
    // here lies inside sn_list.
    const std::size_t count = ack.sn_count <= SN_LIST_MAX_ENTRIES ? ack.sn_count : 0;
    for (std::size_t i = 0; i < count; ++i) {
        wire_sock where;
        mac_address mac;
        sn_entry_read(ack.sn_list.data() + i * SN_ENTRY_SIZE, where, mac);
        const supernode_found listed = admit_supernode(ctx, where, mac, supernode_origin::ack_list, in.now);
        if (!listed.peer) continue;
        listed.peer->fd = ctx.main_sock;
        if (listed.added) register_with_supernode(ctx, *in.comm, *listed.peer, false, MAX_DATAGRAM);
    }
}

void log_arrival_from_supernode(const char* what, const mac_address& mac, const intake& in) {
    mac_text_buf mt;
    sock_text_buf st;
    qlog(LOG_INFO, "Rx %s from %s [%s]", what, mac_to_text(mt, mac), sock_to_text(st, &in.sender_sock));
}

}  // namespace

int handle_unregister_super(sn_context&, intake& in, const msg_unregister_super& unreg) {
    community_entry& comm = *in.comm;
    mac_text_buf mt;
    qlog(LOG_DEBUG, "Rx UNREGISTER_SUPER from %s", mac_to_text(mt, unreg.src_mac));

    peer_entry* edge = comm.edges.find(unreg.src_mac.data(), unreg.src_mac.size());
    if (!edge) return 0;
    // Only the edge itself, proving so with its token, may take its record away.
    if (authenticate_known_edge(edge->auth, unreg.auth, nullptr, comm) != 0) return 0;
    comm.edges.erase(edge);
    return 0;
}

int handle_register_super_ack(sn_context& ctx, intake& in, const super_ack_body& ack) {
    community_entry& comm = *in.comm;
    mac_text_buf mt;
    sock_text_buf st;
    sock_text_buf ext;
    qlog(LOG_INFO, "Rx REGISTER_SUPER_ACK from MAC %s [%s] (external %s)", mac_to_text(mt, ack.src_mac),
         sock_to_text(st, &in.sender_sock), sock_to_text(ext, &ack.sock));

    if (ack.src_mac == ctx.own_mac) {
        // Our own answer come back: nothing of it is taken.
        qlog(LOG_DEBUG, "dropped REGISTER_SUPER_ACK from self");
        count_drop(ctx, drop_reason::from_self);
        return 0;
    }
    peer_entry* asked = answering_supernode(comm.edges, in.sender_sock, ack.src_mac);
    if (!asked) {
        qlog(LOG_DEBUG, "dropped REGISTER_SUPER_ACK due to an unknown supernode");
        count_drop(ctx, drop_reason::unknown_supernode);
        return 0;
    }
    // A record we never sent a REGISTER_SUPER has cookie 0 and nothing to
    // answer: its ACK changes nothing, not even the record's MAC.
    if (asked->cookie == 0 || ack.cookie != asked->cookie) {
        refuse_ack(ctx, in, *asked, ack);
        return 0;
    }
    peer_entry* sn =
        find_or_add_supernode(comm.edges, in.sender_sock, ack.src_mac, supernode_lookup::find_only).peer;
    sn->last_seen = in.now;
    sn->awaiting_answer = 0;
    sn->cookie_replaced = 0;
    // Whatever the ACK says about us, this record answered our cookie with
    // a MAC other than ours: it is not us.
    if (!confirm_supernode(ctx, comm, *sn, in.now)) return 0;

    // Where the federated supernode sees us from is one of our addresses:
    // no list entry may name it from now on. It judges nothing else (see
    // supernode_address_refusal): any member could report an honest
    // supernode's address here.
    own_addresses_note_external(ctx.own, ack.sock, in.now);
    take_listed_supernodes(ctx, in, ack);

    if (ack.key_time > ctx.key_time) take_new_key_time(ctx, ack.key_time, in.now);
    return 0;
}

int handle_register_super_nak(sn_context& ctx, intake& in, const msg_register_super_nak& nak) {
    community_entry& comm = *in.comm;
    log_arrival_from_supernode("REGISTER_SUPER_NAK", nak.edge_mac, in);

    if (comm.is_federation) return 0;
    peer_entry* edge = comm.edges.find(nak.edge_mac.data(), nak.edge_mac.size());
    if (!edge) return 0;

    outgoing out;
    encode_register_super_nak(out.buf, out.len, in.cmn, nak);
    seal(out, &comm, header_keys::static_pair, {nullptr, &in.trailer_check});
    queue_to_peer(ctx, *edge, out.buf, out.len);

    comm.edges.erase(edge);
    return 0;
}

int handle_query_peer(sn_context& ctx, intake& in, const msg_query_peer& query) {
    if (mac_is_zero(query.target_mac)) {
        answer_ping(ctx, in, query);
        return 0;
    }

    mac_text_buf src_text;
    mac_text_buf target_text;
    qlog(LOG_DEBUG, "Rx QUERY_PEER from %s for %s", mac_to_text(src_text, query.src_mac),
         mac_to_text(target_text, query.target_mac));
    if (!in.comm) {
        char name[COMMUNITY_NAME_SIZE];
        header_community_text(in.cmn, name);
        qlog(LOG_DEBUG, "QUERY_PEER with unknown community %s", name);
        count_drop(ctx, drop_reason::unknown_community);
        return -1;
    }

    const peer_entry* target = in.comm->edges.find(query.target_mac.data(), query.target_mac.size());
    if (target)
        describe_peer(ctx, in, query, *target);
    else
        pass_query_on(ctx, in, query);
    return 0;
}

// A PEER_INFO is used -- relayed and made an association -- only as the
// answer to a query that an edge registered here, at the socket it still
// has, asked within the last PENDING_QUERY_LIFETIME seconds, and only the
// first answer to it. This departs on purpose from relaying whatever a
// federated supernode sends: one member could otherwise make associations
// without end and flood our edges with answers they never asked for.
int handle_peer_info(sn_context& ctx, intake& in, const msg_peer_info& info) {
    community_entry& comm = *in.comm;
    log_arrival_from_supernode("PEER_INFO", info.src_mac, in);

    const peer_entry* asker = comm.edges.find(info.src_mac.data(), info.src_mac.size());
    if (!asker || comm.is_federation || mac_is_zero(info.src_mac)) return unsolicited(ctx, info);
    wire_sock asked_from;
    if (!pending_query_take(ctx, comm, info.src_mac, info.peer_mac, in.now, asked_from) ||
        !wire_sock_equal(asker->sockaddr, asked_from))
        return unsolicited(ctx, info);

    // From now on unicast traffic for the described edge goes to the
    // supernode that answered. The edge asked, so it gets the answer even
    // when the association is refused (and counted).
    associate_remote_edge(ctx, comm, info.peer_mac, in.sender, in.sender_len, in.now);

    outgoing out;
    encode_peer_info(out.buf, out.len, in.cmn, info);
    seal(out, &comm, header_keys::dynamic_pair);
    queue_to_peer(ctx, *asker, out.buf, out.len);
    return 0;
}
