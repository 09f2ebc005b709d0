// The answers of federated supernodes: one accepting our registration
// (REGISTER_SUPER_ACK, with the supernodes it lists) or refusing one of our
// edges (REGISTER_SUPER_NAK).
#include <cstring>

#include "qev/federation.h"
#include "qev/handlers.h"
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/own_addresses.h"
#include "qev/relay_view_feed.h"
#include "qev/send.h"
#include "qev/supernode_list.h"
#include "qev/reply.h"
#include "qev/wire.h"

namespace {

// The largest message rebuilt here is a REGISTER_SUPER_NAK with a full token
// and its trailer.
static_assert(COMMON_HEADER_SIZE + 4 + 6 + 4 + AUTH_TOKEN_CAPACITY + AUTH_TRAILER_SIZE <= MAX_DATAGRAM,
              "a rebuilt NAK fits the send buffer");

// The record an ACK would answer for, found as find_or_add_supernode finds
// it but without re-keying it.
peer_entry* answering_supernode(peer_table& supernodes, const wire_sock& sender, const mac_address& mac) {
    if (!mac_is_zero(mac))
        if (peer_entry* p = supernodes.find(mac.data(), mac.size())) return p;
    return supernode_at(supernodes, sender);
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
            find_or_add_supernode(in.comm->edges, in.sender_sock, ack.src_mac, supernode_lookup::find_only).peer) {
        sn->last_seen = in.now;
        relay_view_supernode_changed(ctx, *sn);
    }
}

}  // namespace

void log_arrival_from_supernode(const char* what, const mac_address& mac, const intake& in) {
    mac_text_buf mt;
    sock_text_buf st;
    qlog(LOG_INFO, "Rx %s from %s [%s]", what, mac_to_text(mt, mac), sock_to_text(st, &in.sender_sock));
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
    relay_view_supernode_changed(ctx, *sn);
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
