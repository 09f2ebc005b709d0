// REGISTER_SUPER: admitting a community, authenticating the registrant,
// answering with an ACK (assigned address, a window of federated
// supernodes) or a NAK, passing the registration on to the federation and
// taking a newer dynamic key time from a federated supernode. And
// UNREGISTER_SUPER: an edge leaving.
#include <cstring>
#include <new>

#include "qev/auto_ip.h"
#include "qev/community_list.h"
#include "qev/edge_index.h"
#include "qev/edges.h"
#include "qev/federation.h"
#include "qev/forward_news.h"
#include "qev/handlers.h"
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/random.h"
#include "qev/relay_view_feed.h"
#include "qev/remote_edges.h"
#include "qev/reply.h"
#include "qev/send.h"
#include "qev/supernode_list.h"
#include "qev/block_cipher.h"
#include "qev/wire.h"

namespace {

// Edges that come without a usable address for their virtual interface get
// one: none at all, the limited broadcast address, a link-local address or
// no prefix.
bool wants_address(const msg_register_super& reg) {
    return reg.tap_addr == 0 || reg.tap_addr == 0xFFFFFFFFu ||
           (reg.tap_addr & 0xFFFF0000u) == 0xA9FE0000u || reg.tap_prefix == 0;
}

// The header of everything this handler sends.
common_header reply_header(const intake& in, uint8_t msg_type) {
    return own_header(in.cmn.community, msg_type, FLAG_FROM_SUPERNODE | FLAG_SOCKET);
}

// The user's proof for what we send to a user edge, where we know the user.
auth_trailer user_proof(const user_entry* user) {
    return {user && user->secret_cipher ? user->secret_cipher.get() : nullptr, nullptr};
}

// A registration beyond a table bound is dropped without an answer: an
// answer would reflect traffic to whatever address the sender claims.
void drop_at_bound(sn_context& ctx, int64_t now) {
    count_drop(ctx, drop_reason::cap_reached);
    ++ctx.cap_drops_unreported;
    if (now < ctx.cap_drops_next_report) return;
    qlog(LOG_WARNING, "dropped %llu registrations beyond the table bounds since the last report",
         static_cast<unsigned long long>(ctx.cap_drops_unreported));
    ctx.cap_drops_unreported = 0;
    ctx.cap_drops_next_report = now + 1;
}

// Whether the registration would create an edge record that the bounds on
// all edges or on the community's edges leave no room for.
bool edge_bound_reached(const sn_context& ctx, const community_entry& comm, const msg_register_super& reg,
                        bool no_create) {
    if (no_create || comm.is_federation) return false;
    if (comm.edges.find(reg.edge_mac.data(), reg.edge_mac.size())) return false;
    if (reg.tap_addr != 0 && first_edge_with_address(comm.edges, reg.tap_addr)) return false;
    return ctx.communities.hooks().edge_total >= ctx.limits.max_edges ||
           comm.edges.size() >= ctx.limits.max_community_edges;
}

// The community the registration is for; one not known yet is created when
// its name may be, otherwise the registration is dropped (nullptr).
community_entry* admit_community(sn_context& ctx, const intake& in) {
    if (in.comm) return in.comm;
    char name[COMMUNITY_NAME_SIZE];
    header_community_text(in.cmn, name);
    const bool admissible = community_admissible(ctx, name);
    if (admissible && ctx.communities.hooks().on_demand >= ctx.limits.max_communities) {
        drop_at_bound(ctx, in.now);
        return nullptr;
    }
    // The record and its links are one allocation, made by the table; it is
    // created by a registration that came with a plain header, so it stays
    // plain and needs no key schedules. Out of memory it is refused as a
    // community that may not be created.
    community_entry* comm = !admissible ? nullptr : ctx.communities.add([&](community_entry& c) {
        set_community_name(c.community, name);
        c.is_federation = 0;
        c.purgeable = 1;
        c.header_mode = HEADER_MODE_PLAIN;
    });
    if (!comm) {
        qlog(LOG_INFO, "discarded registration with unallowed community '%s'", name);
        count_drop(ctx, drop_reason::unallowed_community);
        return nullptr;
    }
    // No bump of the probe generation: the packed keys of trial decryption
    // hold only communities that may use encrypted headers, and this one is
    // plain from the start. A flood of new communities must not make every
    // encrypted datagram rebuild them.
    qlog(LOG_INFO, "new community: %s", comm->name());
    assign_community_subnet(ctx, *comm);
    return comm;
}

// In a community with users, a known user's registration must end in the
// user's proof over it; an unknown user goes on, to be refused by the edge
// bookkeeping. `user` is set to the known user. false: dropped.
bool user_proof_holds(sn_context& ctx, intake& in, const community_entry& comm,
                      const msg_register_super& reg, const user_entry*& user) {
    if (comm.users.empty()) return true;
    user = comm.users.find(reg.auth.token.data(), 32);
    if (!user) {
        qlog(LOG_INFO, "Rx REGISTER_SUPER from unknown user");
        return true;
    }
    // trailer_check keeps the encrypted value: a NAK sends it back.
    if (user->secret_cipher) speck_block_encrypt(in.trailer_check.data(), *user->secret_cipher);
    if (user->secret_cipher && in.len >= in.trailer_check.size() &&
        std::memcmp(in.trailer_check.data(), in.buf + in.len - in.trailer_check.size(),
                    in.trailer_check.size()) == 0)
        return true;
    qlog(LOG_INFO, "Rx REGISTER_SUPER with wrong hash");
    count_drop(ctx, drop_reason::user_proof_failed);
    return false;
}

// The ACK and the list of supernodes it carries.
struct registration_reply {
    msg_register_super_ack ack{};
    uint8_t sn_list[SN_LIST_MAX_BYTES];
};

void prepare_ack(const sn_context& ctx, const intake& in, community_entry& comm,
                 const msg_register_super& reg, msg_register_super_ack& ack) {
    ack.cookie = reg.cookie;
    ack.src_mac = ctx.own_mac;
    if (!comm.is_federation && wants_address(reg)) {
        // On exhaustion the result stays 0/0, and that is what the edge gets.
        ipv4_net assigned{};
        assign_edge_address(comm, reg.desc, assigned);
        ack.tap_addr = assigned.net_ip;
        ack.tap_prefix = assigned.net_prefix;
    }
    ack.reg_lifetime = REGISTRATION_LIFETIME;
    ack.sock = in.sender_sock;
}

// A supernode registering with us in the federation gets a record, unless
// the gate refuses it (our own address, no usable address, a full list):
// then it gets no answer either, which could only reflect traffic to
// wherever the registration claims to come from. A record in use is heard
// from; a new or dormant one is not believed yet (see federation.h), so
// neither its last_seen nor anything else changes. nullptr: refused.
peer_entry* note_federated_supernode(sn_context& ctx, const intake& in, const msg_register_super& reg) {
    peer_entry* sn =
        admit_supernode(ctx, in.sender_sock, reg.edge_mac, supernode_origin::registration, in.now).peer;
    if (!sn) return nullptr;
    sn->fd = ctx.main_sock;
    if (supernode_in_use(*sn)) sn->last_seen = in.now;
    relay_view_supernode_changed(ctx, *sn);
    return sn;
}

// After the ACK, a supernode that has not answered our cookie yet is
// registered with at once: an honest one answers within a round trip and is
// in use from then on. One REGISTER_SUPER per REGISTER_SUPER it sent, and
// none longer than that one, so a spoofed join makes us send no more than
// it carried (besides its ACK).
void register_with_joiner(sn_context& ctx, const intake& in, community_entry& federation, peer_entry* sn) {
    if (sn && !supernode_in_use(*sn)) register_with_supernode(ctx, federation, *sn, false, in.len);
}

uint8_t list_supernodes(const sn_context& ctx, const intake& in, uint8_t* sn_list) {
    const bool have_supernodes = ctx.federation && !ctx.federation->edges.empty();
    const uint64_t r = have_supernodes ? random_next() : 0;
    return static_cast<uint8_t>(build_sn_list(ctx, in.sender_sock, in.now, r, sn_list));
}

void send_nak(sn_context& ctx, const intake& in, community_entry& comm,
              const msg_register_super& reg) {
    msg_register_super_nak nak{};
    nak.cookie = reg.cookie;
    nak.edge_mac = reg.edge_mac;

    outgoing out;
    encode_register_super_nak(out.buf, out.len, reply_header(in, MSG_TYPE_REGISTER_SUPER_NAK), nak);
    seal(out, &comm, header_keys::static_pair, {nullptr, &in.trailer_check});
    reply_to_sender(ctx, in, out);
    ++ctx.counters.reg_super_naks;

    mac_text_buf mt;
    qlog(LOG_DEBUG, "Tx REGISTER_SUPER_NAK for %s", mac_to_text(mt, reg.edge_mac));
}

// Forwarded by another supernode for an edge that lives there: remember
// where it is and forget any record of it here. Only a federated supernode
// we know may move an edge away from us; one whose association is refused
// (the bound, or its share of it) moves nothing and is dropped.
enum class forwarded_from_supernode : uint8_t { no, moved, refused };
forwarded_from_supernode moved_to_other_supernode(sn_context& ctx, const intake& in, community_entry& comm,
                                                  const msg_register_super& reg) {
    const uint16_t forwarded = FLAG_FROM_SUPERNODE | FLAG_SOCKET;
    if ((in.cmn.flags & forwarded) != forwarded || !in.sn) return forwarded_from_supernode::no;
    if (associate_remote_edge(ctx, comm, reg.edge_mac, in.sender, in.sender_len, in.sn, in.now) == association::refused)
        return forwarded_from_supernode::refused;
    if (peer_entry* local = comm.edges.find(reg.edge_mac.data(), reg.edge_mac.size()))
        comm.edges.erase(local);
    return forwarded_from_supernode::moved;
}

// Passes the registration on to the federated supernodes, with the address
// we saw it come from, so that they know where the edge lives: to all of
// them, or on news only (forward_news.h). What a supernode sent is not
// passed on again.
void forward_to_federation(sn_context& ctx, const intake& in, community_entry& comm,
                           const msg_register_super& reg, const user_entry* user, bool was_known) {
    if (in.from_supernode) return;
    msg_register_super fwd = reg;
    fwd.sock = in.sender_sock;

    outgoing out;
    encode_register_super(out.buf, out.len, reply_header(in, MSG_TYPE_REGISTER_SUPER), fwd);
    seal(out, &comm, header_keys::static_pair, user_proof(user));
    forward_registration(ctx, comm, reg.edge_mac, was_known, out.buf, out.len, in.now);
}

// A federated supernode registering with a newer key time brings it to us;
// the federation's ACK carries ours, an edge's none. One that has not
// answered our cookie yet could be anyone, and a new key time makes every
// edge with users register again: its ACK to our REGISTER_SUPER brings the
// key time once it is known.
uint32_t answered_key_time(sn_context& ctx, const intake& in, const community_entry& comm,
                           const msg_register_super& reg, const peer_entry* sn) {
    if (!comm.is_federation) return 0;
    if (reg.key_time > ctx.key_time && sn && supernode_in_use(*sn)) take_new_key_time(ctx, reg.key_time, in.now);
    return ctx.key_time;
}

void send_ack(sn_context& ctx, const intake& in, community_entry& comm,
              const msg_register_super& reg, const user_entry* user,
              const registration_reply& reply) {
    outgoing out;
    encode_register_super_ack(out.buf, out.len, reply_header(in, MSG_TYPE_REGISTER_SUPER_ACK),
                              reply.ack, reply.sn_list);
    seal(out, &comm, header_keys::static_pair, user_proof(user));
    reply_to_sender(ctx, in, out);

    mac_text_buf mt;
    sock_text_buf st;
    qlog(LOG_DEBUG, "Tx REGISTER_SUPER_ACK for %s [%s]", mac_to_text(mt, reg.edge_mac),
         sock_to_text(st, &in.sender_sock));
}

}  // namespace

int handle_register_super(sn_context& ctx, intake& in, const msg_register_super& reg) {
    community_entry* comm = admit_community(ctx, in);
    if (!comm) return -1;
    const user_entry* user = nullptr;
    if (!user_proof_holds(ctx, in, *comm, reg, user)) return -1;
    if (reg.edge_mac == ctx.own_mac) {
        qlog(LOG_DEBUG, "Rx REGISTER_SUPER from self, ignoring");
        count_drop(ctx, drop_reason::from_self);
        return -1;
    }

    const bool no_create = in.from_supernode || mac_is_zero(reg.edge_mac);
    if (edge_bound_reached(ctx, *comm, reg, no_create)) {
        drop_at_bound(ctx, in.now);
        return -1;
    }

    registration_reply reply;
    prepare_ack(ctx, in, *comm, reg, reply.ack);
    peer_entry* sn = nullptr;
    if (comm->is_federation && !(sn = note_federated_supernode(ctx, in, reg))) return -1;
    reply.ack.sn_count = list_supernodes(ctx, in, reply.sn_list);

    mac_text_buf mt;
    sock_text_buf st;
    qlog(LOG_DEBUG, "Rx REGISTER_SUPER for %s [%s]", mac_to_text(mt, reg.edge_mac),
         sock_to_text(st, &in.sender_sock));

    const bool was_known = comm->edges.find(reg.edge_mac.data(), reg.edge_mac.size()) != nullptr;
    if (!comm->is_federation) {
        if (update_edge(ctx, in.cmn, reg, *comm, in.sender_sock, in.socket, reply.ack.auth,
                        no_create, in.now) == EDGE_REJECTED) {
            send_nak(ctx, in, *comm, reg);
            return 0;
        }
    }
    switch (moved_to_other_supernode(ctx, in, *comm, reg)) {
        case forwarded_from_supernode::moved:
            return 0;
        case forwarded_from_supernode::refused:
            return -1;
        default:
            break;
    }
    if (!mac_is_zero(reg.edge_mac)) forward_to_federation(ctx, in, *comm, reg, user, was_known);

    reply.ack.key_time = answered_key_time(ctx, in, *comm, reg, sn);
    send_ack(ctx, in, *comm, reg, user, reply);
    register_with_joiner(ctx, in, *comm, sn);
    return 0;
}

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
