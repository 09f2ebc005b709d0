// PACKET and REGISTER relaying between edges that cannot reach each other
// directly. A message straight from an edge gets the edge's public address
// added to its header, so that the receiver learns where the sender can be
// reached; a message relayed by another supernode goes on as it came.
#include <cstring>

#include "qev/handlers.h"
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/send.h"
#include "qev/wire.h"

namespace {

// In communities with users the first payload bytes of a frame are encrypted
// with its header.
constexpr std::size_t USER_PAYLOAD_COVERED = 16;

// The bytes encode_sock writes for an address.
std::size_t sock_wire_size(const wire_sock& sock) {
    if (sock.family == SOCK_FAMILY_IPV4) return 8;
    if (sock.family == SOCK_FAMILY_IPV6) return 20;
    return 0;
}

// Header and body of a PACKET with the socket field: src_mac, dst_mac, the
// socket, descriptor1 and descriptor2.
std::size_t packet_head_size(const wire_sock& sock) {
    return COMMON_HEADER_SIZE + 6 + 6 + sock_wire_size(sock) + 1 + 1;
}

// A rebuilt REGISTER is its header and body alone: cookie, two MACs, an
// IPv6 socket at most, tap_addr, tap_prefix and desc.
constexpr std::size_t REGISTER_REBUILT_MAX = COMMON_HEADER_SIZE + 4 + 6 + 6 + 20 + 4 + 1 + 16;
static_assert(REGISTER_REBUILT_MAX <= MAX_DATAGRAM, "a rebuilt REGISTER always fits the relay buffer");

common_header relayed_header(const common_header& received) {
    common_header h = received;
    h.flags = static_cast<uint16_t>(h.flags | FLAG_FROM_SUPERNODE | FLAG_SOCKET);
    return h;
}

// Where a relayed frame with a header of `head` bytes starts: the header
// ends where the payload lies, growing into the room before the datagram,
// so that the payload stays where it arrived. The encoder writes from the
// decoded fields, never from the bytes it overwrites. A datagram handed in
// without enough room before it is put together in `spare` instead.
uint8_t* relayed_frame_start(const intake& in, std::size_t payload_len, std::size_t head,
                             uint8_t (&spare)[MAX_DATAGRAM]) {
    const std::size_t payload_at = in.len - payload_len;
    if (payload_at + in.headroom >= head) return in.buf + payload_at - head;
    std::memcpy(spare + head, in.buf + payload_at, payload_len);
    return spare;
}

// The header and body of a PACKET from an edge as relayed: the sender's
// address added. Returns its length.
std::size_t relayed_packet_head(uint8_t* out, const common_header& received, const msg_packet& pkt,
                                const wire_sock& sender) {
    msg_packet body = pkt;
    body.sock = sender;
    std::size_t head_len = 0;
    encode_packet(out, head_len, relayed_header(received), body);
    return head_len;
}

// The checksum taken ahead for this relayed frame, if it was taken for
// these very bytes.
const uint64_t* digest_ahead(const intake& in, const uint8_t* out, std::size_t head_len,
                             std::size_t payload_at) {
    const relay_ahead& a = in.ahead;
    if (!a.valid || a.end != in.len || a.from != payload_at || a.head_len != head_len ||
        std::memcmp(a.head.data(), out, head_len) != 0)
        return nullptr;
    return &a.digest;
}

const char* origin_text(const intake& in) {
    return in.from_supernode ? "from sn" : "local";
}

}  // namespace

bool is_multicast_mac(const mac_address& mac) {
    static constexpr mac_address broadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (mac == broadcast) return true;
    if (mac[0] == 0x01 && mac[1] == 0x00 && mac[2] == 0x5E && (mac[3] & 0x80) == 0) return true;
    return mac[0] == 0x33 && mac[1] == 0x33;
}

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
    const std::size_t covered =
        comm.users.empty() ? 0 : (payload_len < USER_PAYLOAD_COVERED ? payload_len : USER_PAYLOAD_COVERED);
    uint8_t* out = in.buf;
    std::size_t out_len = in.len;
    uint8_t relay[MAX_DATAGRAM];

    if (!in.from_supernode) {
        const std::size_t head = packet_head_size(in.sender_sock);
        if (head + payload_len > MAX_DATAGRAM) {
            qlog(LOG_DEBUG, "dropped PACKET too large to relay");
            count_drop(ctx, drop_reason::too_large);
            return -1;
        }
        out = relayed_frame_start(in, payload_len, head, relay);
        const std::size_t head_len = relayed_packet_head(out, in.cmn, pkt, in.sender_sock);
        out_len = head_len + payload_len;
        encrypt_dynamic(comm, out, head_len + covered, out_len,
                        digest_ahead(in, out, head_len, pkt.payload_at));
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
    } else
        forward_unicast(ctx, &comm, pkt.dst_mac, in.from_supernode, out, out_len, in.now, relayed::frame_unicast);
    return 0;
}

void relay_head_ahead(const uint8_t* plain, std::size_t len, const wire_sock& sender,
                      relay_ahead& ahead) {
    ahead.valid = false;
    common_header cmn{};
    std::size_t rem = len;
    std::size_t idx = 0;
    if (decode_common(cmn, plain, rem, idx) != 0 || cmn.msg_type != MSG_TYPE_PACKET ||
        (cmn.flags & FLAG_FROM_SUPERNODE) || cmn.ttl == 0)
        return;
    // The intake takes one off before the handler sees the header.
    --cmn.ttl;
    msg_packet pkt{};
    decode_packet(pkt, cmn, plain, rem, idx);
    if (packet_head_size(sender) > ahead.head.size()) return;
    ahead.head_len = static_cast<uint32_t>(relayed_packet_head(ahead.head.data(), cmn, pkt, sender));
    ahead.from = static_cast<uint32_t>(idx);
    ahead.valid = true;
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
        msg_register body = reg;
        body.sock = in.sender_sock;
        encode_register(relay, out_len, relayed_header(in.cmn), body);
        out = relay;
    } else {
        out = in.buf;
        out_len = in.len;
    }
    encrypt_dynamic(comm, out, out_len, out_len);

    forward_unicast(ctx, &comm, reg.dst_mac, in.from_supernode, out, out_len, in.now, relayed::peer_registration);
    return 0;
}

int handle_register_ack(sn_context&, intake&, const no_body&) {
    qlog(LOG_DEBUG, "Rx REGISTER_ACK (not implemented) should not be via supernode");
    return 0;
}
