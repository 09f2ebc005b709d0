// Intake of datagrams on the main port: the header taken out of its
// encrypted form, the common header decoded, and then one row per message
// type that says what a message of that type must pass before its handler
// sees it.
#include "qev/intake.h"

#include <array>
#include <cstring>

#include "qev/community_list.h"
#include "qev/federation.h"
#include "qev/handlers.h"
#include "qev/log.h"
#include "qev/relay_view_feed.h"
#include "qev/own_addresses.h"
#include "qev/trial_decryption.h"

int verify_sender_time_stamp(const peer_table* edges, const peer_table* supernodes, peer_entry* sn,
                             const mac_address& sender_mac, time_stamp stamp, int allow_jitter) {
    stamp_cell* previous = nullptr;
    if (sn) {
        previous = supernodes ? &peer_replay_cell(*supernodes, *sn) : &sn->last_time_stamp;
    } else if (edges) {
        if (peer_entry* edge = edges->find(sender_mac.data(), sender_mac.size()))
            previous = &peer_replay_cell(*edges, *edge);
    }
    return time_stamp_verify_and_update(previous, allow_jitter, stamp);
}

namespace {

// ---- the rows ----

enum class community_need {
    known,                // an unknown community drops the message
    known_or_admissible,  // unknown ones too, where their name would be admitted
    any,                  // the handler decides (a registration may create it)
};

enum class community_kind { either, regular_only, federation_only };

enum class sender_need { edge_or_supernode, federated_supernode };

struct message_rule;
using row_runner = int (*)(sn_context& ctx, intake& in, const message_rule& rule);

// What every message of one type must pass, in the order checked: its
// community, the kind of that community, its sender, then (once decoded) its
// time stamp against the sender's last one.
struct message_rule {
    uint8_t type = 0;
    community_need community = community_need::known;
    const char* unknown_community = nullptr;  // debug line, with the name for %s
    community_kind kind = community_kind::either;
    const char* wrong_kind = nullptr;
    sender_need senders = sender_need::edge_or_supernode;
    const char* wrong_sender = nullptr;
    // Bookkeeping of an accepted arrival, before the body is even decoded.
    void (*on_arrival)(sn_context& ctx, const intake& in) = nullptr;
    int stamp_jitter = 0;
    const char* stamp_error = nullptr;  // nullptr: the type carries no checked stamp
    row_runner run = nullptr;           // decode, stamp check, handler
};

// ---- decoding a body ----

void decode_body(const intake& in, msg_register& m) {
    std::size_t rem = in.remaining, idx = in.position;
    decode_register(m, in.cmn, in.buf, rem, idx);
}
void decode_body(const intake& in, packet_body& m) {
    std::size_t rem = in.remaining, idx = in.position;
    decode_packet(m, in.cmn, in.buf, rem, idx);
    m.payload_at = idx;
}
void decode_body(const intake& in, msg_register_super& m) {
    std::size_t rem = in.remaining, idx = in.position;
    decode_register_super(m, in.cmn, in.buf, rem, idx);
}
void decode_body(const intake& in, msg_unregister_super& m) {
    std::size_t rem = in.remaining, idx = in.position;
    decode_unregister_super(m, in.buf, rem, idx);
}
void decode_body(const intake& in, super_ack_body& m) {
    std::size_t rem = in.remaining, idx = in.position;
    decode_register_super_ack(m, in.cmn, m.sn_list.data(), in.buf, rem, idx);
}
void decode_body(const intake& in, msg_register_super_nak& m) {
    std::size_t rem = in.remaining, idx = in.position;
    decode_register_super_nak(m, in.cmn, in.buf, rem, idx);
}
void decode_body(const intake& in, msg_query_peer& m) {
    std::size_t rem = in.remaining, idx = in.position;
    decode_query_peer(m, in.buf, rem, idx);
}
void decode_body(const intake& in, msg_peer_info& m) {
    std::size_t rem = in.remaining, idx = in.position;
    decode_peer_info(m, in.cmn, in.buf, rem, idx);
}
void decode_body(const intake&, no_body&) {}

// Stamps are only carried by encrypted headers, so only those are checked.
bool stamp_fresh(sn_context& ctx, const intake& in, const mac_address& sender_mac,
                 const message_rule& rule) {
    if (!in.comm || in.comm->header_mode != HEADER_MODE_ENCRYPTED) return true;
    const peer_table* supernodes = ctx.federation ? &ctx.federation->edges : nullptr;
    if (verify_sender_time_stamp(&in.comm->edges, supernodes, in.sn, sender_mac, in.stamp, rule.stamp_jitter))
        return true;
    qlog(LOG_DEBUG, "%s", rule.stamp_error);
    count_drop(ctx, drop_reason::rejected_stamp);
    return false;
}

// The runner of one row: Body is what the type decodes into, SenderMac the
// member that names its sender (nullptr: no stamp check), Handle its handler.
template <typename Body, auto SenderMac, int (*Handle)(sn_context&, intake&, const Body&)>
int decode_and_handle(sn_context& ctx, intake& in, const message_rule& rule) {
    Body body{};
    decode_body(in, body);
    if constexpr (SenderMac != nullptr) {
        if (!stamp_fresh(ctx, in, body.*SenderMac, rule)) return -1;
    }
    return Handle(ctx, in, body);
}

void note_forwarding(sn_context& ctx, const intake& in) {
    ctx.counters.last_fwd = in.now;
}

void note_registration(sn_context& ctx, const intake& in) {
    ++ctx.counters.reg_super;
    ctx.counters.last_reg_super = in.now;
}

constexpr message_rule RULES[] = {
    {.type = MSG_TYPE_REGISTER,
     .unknown_community = "REGISTER from unknown community %s",
     .on_arrival = note_forwarding,
     .stamp_error = "dropped REGISTER due to time stamp error",
     .run = decode_and_handle<msg_register, &msg_register::src_mac, handle_register>},
    {.type = MSG_TYPE_PACKET,
     .unknown_community = "PACKET with unknown community %s",
     .on_arrival = note_forwarding,
     .stamp_jitter = 1,
     .stamp_error = "dropped PACKET due to time stamp error",
     .run = decode_and_handle<packet_body, &msg_packet::src_mac, handle_packet>},
    {.type = MSG_TYPE_REGISTER_ACK,
     .community = community_need::any,
     .run = decode_and_handle<no_body, nullptr, handle_register_ack>},
    {.type = MSG_TYPE_REGISTER_SUPER,
     .community = community_need::any,
     .on_arrival = note_registration,
     .stamp_error = "dropped REGISTER_SUPER due to time stamp error",
     .run = decode_and_handle<msg_register_super, &msg_register_super::edge_mac,
                              handle_register_super>},
    {.type = MSG_TYPE_UNREGISTER_SUPER,
     .unknown_community = "dropped UNREGISTER_SUPER with unknown community %s",
     .kind = community_kind::regular_only,
     .wrong_kind = "dropped UNREGISTER_SUPER: should not come from a supernode or federation.",
     .stamp_error = "dropped UNREGISTER_SUPER due to time stamp error",
     .run = decode_and_handle<msg_unregister_super, &msg_unregister_super::src_mac,
                              handle_unregister_super>},
    {.type = MSG_TYPE_REGISTER_SUPER_ACK,
     .unknown_community = "REGISTER_SUPER_ACK with unknown community %s",
     .kind = community_kind::federation_only,
     .wrong_kind = "dropped REGISTER_SUPER_ACK, should not come from an edge or regular community",
     .senders = sender_need::federated_supernode,
     .wrong_sender = "dropped REGISTER_SUPER_ACK, should not come from an edge or regular community",
     .stamp_error = "dropped REGISTER_SUPER_ACK due to time stamp error",
     .run = decode_and_handle<super_ack_body, &msg_register_super_ack::src_mac,
                              handle_register_super_ack>},
    {.type = MSG_TYPE_REGISTER_SUPER_NAK,
     .unknown_community = "REGISTER_SUPER_NAK with unknown community %s",
     .senders = sender_need::federated_supernode,
     .wrong_sender = "dropped REGISTER_SUPER_NAK not sent by a federated supernode",
     .stamp_error = "process_udp dropped REGISTER_SUPER_NAK due to time stamp error",
     .run = decode_and_handle<msg_register_super_nak, &msg_register_super_nak::edge_mac,
                              handle_register_super_nak>},
    {.type = MSG_TYPE_PEER_INFO,
     .unknown_community = "PEER_INFO with unknown community %s",
     .senders = sender_need::federated_supernode,
     .wrong_sender = "dropped PEER_INFO not sent by a federated supernode",
     .stamp_error = "dropped PEER_INFO due to time stamp error",
     .run = decode_and_handle<msg_peer_info, &msg_peer_info::src_mac, handle_peer_info>},
    {.type = MSG_TYPE_QUERY_PEER,
     .community = community_need::known_or_admissible,
     .unknown_community = "QUERY_PEER from unknown community %s",
     .stamp_jitter = 1,
     .stamp_error = "dropped QUERY_PEER due to time stamp error",
     .run = decode_and_handle<msg_query_peer, &msg_query_peer::src_mac, handle_query_peer>},
};

// The row of each of the 32 message types, or nullptr.
constexpr std::array<const message_rule*, 32> RULE_OF_TYPE = [] {
    std::array<const message_rule*, 32> index{};
    for (const message_rule& r : RULES) index[r.type] = &r;
    return index;
}();

// ---- checks of a row ----

bool community_passes(sn_context& ctx, const intake& in, const message_rule& rule) {
    if (in.comm || rule.community == community_need::any) return true;
    char name[COMMUNITY_NAME_SIZE];
    header_community_text(in.cmn, name);
    if (rule.community == community_need::known_or_admissible && community_admissible(ctx, name))
        return true;
    qlog(LOG_DEBUG, rule.unknown_community, name);
    count_drop(ctx, drop_reason::unknown_community);
    return false;
}

bool kind_passes(sn_context& ctx, const intake& in, const message_rule& rule) {
    if (rule.kind == community_kind::either || !in.comm) return true;
    const bool federation = in.comm->is_federation != 0;
    if (federation == (rule.kind == community_kind::federation_only)) return true;
    qlog(LOG_DEBUG, "%s", rule.wrong_kind);
    count_drop(ctx, drop_reason::wrong_community);
    return false;
}

// With the supernode flag clear the sender is never looked up, so a message
// that only a federated supernode may send must carry the flag and come from
// one we know: anyone could otherwise unhook or redirect edges.
bool sender_passes(sn_context& ctx, const intake& in, const message_rule& rule) {
    if (rule.senders == sender_need::edge_or_supernode) return true;
    if (in.from_supernode && in.sn) return true;
    qlog(LOG_DEBUG, "%s", rule.wrong_sender);
    count_drop(ctx, drop_reason::wrong_sender);
    return false;
}

// ---- before the rows: community and header ----

community_entry* find_community_by_header_name(sn_context& ctx, const uint8_t* buf) {
    const char* name = reinterpret_cast<const char*>(buf + 4);
    return ctx.communities.find(name, community_key::strnlen_name(name));
}

// A plain header names its community; a community that has seen encrypted
// headers refuses plain ones from then on. 0, or -1 dropped.
int attach_plain(sn_context& ctx, intake& in) {
    in.comm = find_community_by_header_name(ctx, in.buf);
    in.key_used = KEY_USED_PLAIN;
    if (!in.comm) return 0;
    if (in.comm->header_mode == HEADER_MODE_ENCRYPTED) {
        qlog(LOG_DEBUG,
             "dropped a packet with unencrypted header addressed to community '%s' which "
             "uses encrypted headers",
             in.comm->name());
        count_drop(ctx, drop_reason::plain_header_refused);
        return -1;
    }
    if (in.comm->header_mode == HEADER_MODE_UNKNOWN) {
        qlog(LOG_INFO, "locked community '%s' to unencrypted headers", in.comm->name());
        in.comm->header_mode = HEADER_MODE_PLAIN;
        in.comm->hdr_key_static.reset();
        in.comm->hdr_key_dynamic.reset();
        in.comm->hdr_iv_key_static.reset();
        in.comm->hdr_iv_key_dynamic.reset();
        relay_view_community_changed(*in.comm);
        ++ctx.probe_generation;
    }
    return 0;
}

// ---- checks of every message, whatever its type ----

// Communities with users must use their dynamic keys, except for the
// registration exchange that hands those keys over.
bool key_fits_community(sn_context& ctx, const intake& in) {
    if (!in.comm || in.comm->users.empty() || in.key_used == KEY_USED_DYNAMIC) return true;
    const uint8_t t = in.cmn.msg_type;
    if (t == MSG_TYPE_REGISTER_SUPER || t == MSG_TYPE_REGISTER_SUPER_ACK ||
        t == MSG_TYPE_REGISTER_SUPER_NAK)
        return true;
    qlog_limited(LOG_WARNING, "dropped packet encrypted with static key where expecting dynamic key");
    count_drop(ctx, drop_reason::static_key_refused);
    return false;
}

// Only a REGISTER_SUPER in the federation may come from a supernode not yet
// known: that is how supernodes join. Anything else flagged as from a
// supernode could unhook or redirect edges, so it must come from a
// federated supernode.
bool supernode_known(sn_context& ctx, intake& in) {
    if (!in.from_supernode) return true;
    if (ctx.federation)
        in.sn = find_or_add_supernode(ctx.federation->edges, in.sender_sock, mac_address{},
                                      supernode_lookup::find_only)
                    .peer;
    // A record that names where we are bound (renamed so by the resolver)
    // is kept for the resolver but never vouches for a datagram: anyone can
    // spoof our own address. What members report seeing us as does not
    // count here: they could name any honest supernode so.
    if (in.sn && is_bound_address(ctx.own, in.sn->sockaddr)) in.sn = nullptr;
    // Nor does a record that has not answered our cookie yet, but for its
    // ACK, which is how it answers. Its REGISTER_SUPER in the federation is
    // taken below as anyone's.
    if (in.sn && !supernode_in_use(*in.sn) && in.cmn.msg_type != MSG_TYPE_REGISTER_SUPER_ACK) in.sn = nullptr;
    const bool joining = in.cmn.msg_type == MSG_TYPE_REGISTER_SUPER && in.comm &&
                         in.comm == ctx.federation;
    if (in.sn || joining) return true;
    qlog(LOG_DEBUG, "dropped incoming data from unknown supernode");
    count_drop(ctx, drop_reason::unknown_supernode);
    return false;
}

}  // namespace

intake intake_begin(const struct sockaddr* sender, socklen_t sender_len, int sock, uint8_t* buf,
                    std::size_t len, int64_t now) {
    intake in;
    in.buf = buf;
    in.len = len;
    in.sender = sender;
    in.sender_len = sender_len;
    in.socket = sock;
    in.now = now;
    sockaddr_to_wire_sock(sender, sender_len, in.sender_sock);
    return in;
}

int intake_dispatch(sn_context& ctx, intake& in) {
    std::size_t rem = in.len;
    std::size_t idx = 0;
    if (decode_common(in.cmn, in.buf, rem, idx) != 0) {
        qlog_limited(LOG_ERROR, "failed to decode common section");
        count_drop(ctx, drop_reason::bad_common_header);
        return -1;
    }
    in.position = idx;
    in.remaining = rem;
    in.from_supernode = (in.cmn.flags & FLAG_FROM_SUPERNODE) != 0;

    if (!key_fits_community(ctx, in) || !supernode_known(ctx, in)) return -1;
    if (in.cmn.ttl == 0) {
        qlog_limited(LOG_WARNING, "expired TTL");
        count_drop(ctx, drop_reason::expired_ttl);
        return 0;
    }
    --in.cmn.ttl;

    const message_rule* rule = RULE_OF_TYPE[in.cmn.msg_type & 0x1f];
    if (!rule) {
        qlog_limited(LOG_WARNING, "unable to handle packet type %d: ignored", in.cmn.msg_type);
        count_drop(ctx, drop_reason::unknown_type);
        return 0;
    }
    if (!community_passes(ctx, in, *rule) || !kind_passes(ctx, in, *rule) ||
        !sender_passes(ctx, in, *rule))
        return -1;
    if (rule->on_arrival) rule->on_arrival(ctx, in);
    return rule->run(ctx, in, *rule);
}

int process_udp(sn_context& ctx, const struct sockaddr* sender, socklen_t sender_len, int sock,
                uint8_t* buf, std::size_t len, int64_t now) {
    return process_received(ctx, {buf, len, 0, sender, sender_len}, sock, now);
}

int process_received(sn_context& ctx, const rx_datagram& d, int sock, int64_t now) {
    sock_text_buf st;
    wire_sock sender{};
    sockaddr_to_wire_sock(d.sender, d.sender_len, sender);
    qlog(LOG_DEBUG, "processing incoming UDP packet [len: %lu][sender: %s]",
         static_cast<unsigned long>(d.len), sock_to_text(st, &sender));
    return intake_received(ctx, d, sock, now);
}

int intake_received(sn_context& ctx, const rx_datagram& d, int sock, int64_t now) {
    intake in = intake_begin(d.sender, d.sender_len, sock, d.buf, d.len, now);
    in.headroom = d.headroom;
    if (d.len < COMMON_HEADER_SIZE) {
        qlog(LOG_DEBUG, "dropped a packet too short to be valid");
        count_drop(ctx, drop_reason::short_datagram);
        return -1;
    }
    if (is_plain_header(d.buf, d.len)) {
        if (attach_plain(ctx, in) != 0) return -1;
    } else if (attach_encrypted(ctx, in) != 0) {
        return -1;
    }
    return intake_dispatch(ctx, in);
}
