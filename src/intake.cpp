// Intake of datagrams on the main port.
#include "qev/intake.h"

#include <cstring>

#include "qev/federation.h"
#include "qev/handlers.h"
#include "qev/hash.h"
#include "qev/header_encryption.h"
#include "qev/log.h"

bool is_plain_header(const uint8_t* buf, std::size_t len) {
    if (len < COMMON_HEADER_SIZE) return false;
    uint16_t word = static_cast<uint16_t>((buf[2] << 8) | buf[3]);
    return buf[23] == 0 && buf[0] == PROTOCOL_VERSION && (buf[3] & 0x1f) <= 11 && word < 0x0080;
}

namespace {

community_entry* find_community_by_header_name(sn_context& ctx, const uint8_t* buf) {
    const char* name = reinterpret_cast<const char*>(buf + 4);
    std::size_t n = 0;
    while (n < COMMUNITY_NAME_SIZE && name[n]) ++n;
    return ctx.communities.find(name, n);
}

// Tries every community that may use encrypted headers, in table order
// (busiest first), until one's keys decrypt the header.
bool attach_encrypted(sn_context& ctx, intake& in) {
    const auto len16 = static_cast<uint16_t>(in.len);
    // Registrations in communities with users carry a 16-byte trailer that
    // the header checksum does not cover.
    const auto without_trailer = static_cast<uint16_t>(in.len >= 16 ? in.len - 16 : 0);
    bool trailer_hashed = false;
    for (auto& c : ctx.communities) {
        if (c.header_mode == HEADER_MODE_PLAIN) continue;
        int key_used = KEY_USED_PLAIN;
        if (c.hdr_key_dynamic && c.hdr_iv_key_dynamic &&
            packet_header_decrypt(in.buf, len16, c.community.data(), *c.hdr_key_dynamic,
                                  *c.hdr_iv_key_dynamic, &in.stamp)) {
            key_used = KEY_USED_DYNAMIC;
        } else if (c.hdr_key_static && c.hdr_iv_key_static) {
            if (!trailer_hashed) {
                hash128(in.trailer_check.data(), in.buf, without_trailer);
                trailer_hashed = true;
            }
            if (packet_header_decrypt(in.buf, without_trailer, c.community.data(),
                                      *c.hdr_key_static, *c.hdr_iv_key_static, &in.stamp))
                key_used = KEY_USED_STATIC;
        }
        if (key_used == KEY_USED_PLAIN) continue;
        if (c.header_mode == HEADER_MODE_UNKNOWN) {
            qlog(LOG_INFO, "locked community '%s' to encrypted headers", c.name());
            c.header_mode = HEADER_MODE_ENCRYPTED;
        }
        ++c.decrypt_hits;
        in.comm = &c;
        in.key_used = key_used;
        return true;
    }
    return false;
}

int dispatch(sn_context& ctx, intake& in) {
    switch (in.cmn.msg_type) {
        case MSG_TYPE_REGISTER:
            return handle_register(ctx, in);
        case MSG_TYPE_PACKET:
            return handle_packet(ctx, in);
        case MSG_TYPE_REGISTER_ACK:
            return handle_register_ack(ctx, in);
        case MSG_TYPE_REGISTER_SUPER:
            return handle_register_super(ctx, in);
        case MSG_TYPE_UNREGISTER_SUPER:
            return handle_unregister_super(ctx, in);
        case MSG_TYPE_REGISTER_SUPER_ACK:
            return handle_register_super_ack(ctx, in);
        case MSG_TYPE_REGISTER_SUPER_NAK:
            return handle_register_super_nak(ctx, in);
        case MSG_TYPE_PEER_INFO:
            return handle_peer_info(ctx, in);
        case MSG_TYPE_QUERY_PEER:
            return handle_query_peer(ctx, in);
        default:
            qlog(LOG_WARNING, "unable to handle packet type %d: ignored", in.cmn.msg_type);
            return 0;
    }
}

}  // namespace

int process_udp(sn_context& ctx, const struct sockaddr* sender, socklen_t sender_len, int sock,
                uint8_t* buf, std::size_t len, int64_t now) {
    intake in;
    in.buf = buf;
    in.len = len;
    in.sender = sender;
    in.sender_len = sender_len;
    in.socket = sock;
    in.now = now;
    sockaddr_to_wire_sock(sender, sender_len, in.sender_sock);

    sock_text_buf st;
    qlog(LOG_DEBUG, "processing incoming UDP packet [len: %lu][sender: %s]",
         static_cast<unsigned long>(len), sock_to_text(st, &in.sender_sock));

    if (len < COMMON_HEADER_SIZE) {
        qlog(LOG_DEBUG, "dropped a packet too short to be valid");
        return -1;
    }

    if (is_plain_header(buf, len)) {
        in.comm = find_community_by_header_name(ctx, buf);
        if (in.comm) {
            if (in.comm->header_mode == HEADER_MODE_ENCRYPTED) {
                qlog(LOG_DEBUG,
                     "dropped a packet with unencrypted header addressed to community '%s' which "
                     "uses encrypted headers",
                     in.comm->name());
                return -1;
            }
            if (in.comm->header_mode == HEADER_MODE_UNKNOWN) {
                qlog(LOG_INFO, "locked community '%s' to unencrypted headers", in.comm->name());
                in.comm->header_mode = HEADER_MODE_PLAIN;
                in.comm->hdr_key_static.reset();
                in.comm->hdr_key_dynamic.reset();
                in.comm->hdr_iv_key_static.reset();
                in.comm->hdr_iv_key_dynamic.reset();
            }
        }
        in.key_used = KEY_USED_PLAIN;
    } else if (!attach_encrypted(ctx, in)) {
        qlog(LOG_DEBUG,
             "dropped a packet with seemingly encrypted header for which no matching community "
             "which uses encrypted headers was found");
        return -1;
    }

    std::size_t rem = len;
    std::size_t idx = 0;
    if (decode_common(in.cmn, buf, rem, idx) != 0) {
        qlog(LOG_ERROR, "failed to decode common section");
        return -1;
    }
    in.position = idx;
    in.remaining = rem;
    in.from_supernode = (in.cmn.flags & FLAG_FROM_SUPERNODE) != 0;

    // Communities with users must use their dynamic keys, except for the
    // registration exchange that hands those keys over.
    if (in.comm && !in.comm->users.empty() && in.cmn.msg_type != MSG_TYPE_REGISTER_SUPER &&
        in.cmn.msg_type != MSG_TYPE_REGISTER_SUPER_ACK &&
        in.cmn.msg_type != MSG_TYPE_REGISTER_SUPER_NAK && in.key_used != KEY_USED_DYNAMIC) {
        qlog(LOG_WARNING, "dropped packet encrypted with static key where expecting dynamic key");
        return -1;
    }

    if (in.from_supernode) {
        int mode = FIND_ONLY;
        if (ctx.federation)
            in.sn = find_or_add_supernode(ctx.federation->edges, in.sender_sock, mac_address{}, mode);
        // Only a REGISTER_SUPER in the federation may come from a supernode
        // not yet known: that is how supernodes join. Anything else flagged as
        // from a supernode could unhook or redirect edges, so it must come
        // from a federated supernode.
        const bool joining = in.cmn.msg_type == MSG_TYPE_REGISTER_SUPER && in.comm &&
                             in.comm == ctx.federation;
        if (!in.sn && !joining) {
            qlog(LOG_DEBUG, "dropped incoming data from unknown supernode");
            return -1;
        }
    }

    if (in.cmn.ttl == 0) {
        qlog(LOG_WARNING, "expired TTL");
        return 0;
    }
    --in.cmn.ttl;

    return dispatch(ctx, in);
}
