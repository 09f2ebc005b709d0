// The peer queries: QUERY_PEER, with PING as its all-zero form answered by
// a PONG, and the PEER_INFO answers that federated supernodes send to the
// queries passed on to them. Together with the forwarding of registrations
// they let edges registered at different supernodes of one federation find
// each other.
#include "qev/forward_news.h"
#include "qev/handlers.h"
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/relay_frame.h"
#include "qev/pending_queries.h"
#include "qev/remote_edges.h"
#include "qev/reply.h"
#include "qev/selection.h"
#include "qev/send.h"
#include "qev/wire.h"

namespace {

void answer_ping(sn_context& ctx, const intake& in, const msg_query_peer& query) {
    mac_text_buf src_text;
    qlog(LOG_DEBUG, "Rx PING from %s", mac_to_text(src_text, query.src_mac));
    outgoing out;
    out.len = encode_pong(out.buf, in.cmn.community, ctx.own_mac, in.sender_sock,
                          static_cast<uint32_t>(supernode_load(ctx)), static_cast<uint32_t>(in.now - ctx.start_time),
                          ctx.version_text);
    // Unknown communities get their answer with a plain header.
    seal(out, in.comm, header_keys::dynamic_pair);
    reply_to_sender(ctx, in, out);
    qlog(LOG_DEBUG, "Tx PONG to %s", mac_to_text(src_text, query.src_mac));
}

void describe_peer(sn_context& ctx, const intake& in, const msg_query_peer& query,
                   const peer_entry& target) {
    outgoing out;
    out.len = encode_peer_description(out.buf, in.cmn.community, query.src_mac, query.target_mac, target.sockaddr,
                                      target.announced_sockaddr);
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
    try_broadcast(ctx, nullptr, query.src_mac, false, out.buf, out.len, in.now, relayed::to_supernode_query);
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

}  // namespace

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
    if (target) {
        describe_peer(ctx, in, query, *target);
        // A supernode asking for one of our edges is about to use it.
        if (in.from_supernode && in.sn) note_interest(ctx, *in.comm, query.target_mac, *in.sn, in.now);
    } else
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
    associate_remote_edge(ctx, comm, info.peer_mac, in.sender, in.sender_len, in.sn, in.now);

    outgoing out;
    encode_peer_info(out.buf, out.len, in.cmn, info);
    seal(out, &comm, header_keys::dynamic_pair);
    queue_to_peer(ctx, *asker, out.buf, out.len);
    return 0;
}
