// The relayed forms of PACKET and REGISTER (relay_frame.h).
#include "qev/relay_frame.h"

#include <cstring>

namespace {

// The bytes encode_sock writes for an address.
std::size_t sock_wire_size(const wire_sock& sock) {
    if (sock.family == SOCK_FAMILY_IPV4) return 8;
    if (sock.family == SOCK_FAMILY_IPV6) return 20;
    return 0;
}

}  // namespace

bool is_multicast_mac(const mac_address& mac) {
    static constexpr mac_address broadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (mac == broadcast) return true;
    if (mac[0] == 0x01 && mac[1] == 0x00 && mac[2] == 0x5E && (mac[3] & 0x80) == 0) return true;
    return mac[0] == 0x33 && mac[1] == 0x33;
}

std::size_t packet_head_size(const wire_sock& sock) {
    return COMMON_HEADER_SIZE + 6 + 6 + sock_wire_size(sock) + 1 + 1;
}

common_header relayed_header(const common_header& received) {
    common_header h = received;
    h.flags = static_cast<uint16_t>(h.flags | FLAG_FROM_SUPERNODE | FLAG_SOCKET);
    return h;
}

uint8_t* relayed_frame_start(uint8_t* buf, std::size_t len, std::size_t headroom, std::size_t payload_len,
                             std::size_t head, uint8_t (&spare)[MAX_DATAGRAM]) {
    const std::size_t payload_at = len - payload_len;
    if (payload_at + headroom >= head) return buf + payload_at - head;
    std::memcpy(spare + head, buf + payload_at, payload_len);
    return spare;
}

std::size_t relayed_packet_head(uint8_t* out, const common_header& received, const msg_packet& pkt,
                                const wire_sock& sender) {
    msg_packet body = pkt;
    body.sock = sender;
    std::size_t head_len = 0;
    encode_packet(out, head_len, relayed_header(received), body);
    return head_len;
}

bool relay_packet_from_edge(uint8_t* buf, std::size_t len, std::size_t headroom, std::size_t payload_at,
                            const common_header& received, const msg_packet& pkt, const wire_sock& sender,
                            uint8_t (&spare)[MAX_DATAGRAM], relayed_packet& out) {
    const std::size_t payload_len = payload_at < len ? len - payload_at : 0;
    const std::size_t head = packet_head_size(sender);
    if (head + payload_len > MAX_DATAGRAM) return false;
    out.frame = relayed_frame_start(buf, len, headroom, payload_len, head, spare);
    out.head_len = relayed_packet_head(out.frame, received, pkt, sender);
    out.len = out.head_len + payload_len;
    return true;
}

std::size_t relayed_register(uint8_t* out, const common_header& received, const msg_register& reg,
                             const wire_sock& sender) {
    msg_register body = reg;
    body.sock = sender;
    std::size_t len = 0;
    encode_register(out, len, relayed_header(received), body);
    return len;
}

const uint64_t* digest_ahead(const relay_ahead& a, std::size_t len, const uint8_t* out, std::size_t head_len,
                             std::size_t payload_at) {
    if (!a.valid || a.end != len || a.from != payload_at || a.head_len != head_len ||
        std::memcmp(a.head.data(), out, head_len) != 0)
        return nullptr;
    return &a.digest;
}

void relay_head_ahead(const uint8_t* plain, std::size_t len, const wire_sock& sender, relay_ahead& ahead) {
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

namespace {

// The header of a PEER_INFO (and PONG) built here.
common_header answer_header(const std::array<char, 20>& community, bool with_alt_sock) {
    const uint16_t flags = with_alt_sock ? FLAG_FROM_SUPERNODE | FLAG_SOCKET : FLAG_FROM_SUPERNODE;
    return own_header(community, MSG_TYPE_PEER_INFO, flags);
}

}  // namespace

std::size_t encode_pong(uint8_t* out, const std::array<char, 20>& community, const mac_address& own_mac,
                        const wire_sock& asker, uint32_t load, uint32_t uptime,
                        const std::array<char, 20>& version) {
    msg_peer_info pong{};
    pong.src_mac = own_mac;
    pong.sock = asker;
    pong.load = load;
    pong.uptime = uptime;
    static_assert(sizeof pong.version == sizeof version, "same text field");
    pong.version = version;
    pong.version.back() = 0;
    std::size_t len = 0;
    encode_peer_info(out, len, answer_header(community, false), pong);
    return len;
}

std::size_t encode_peer_description(uint8_t* out, const std::array<char, 20>& community, const mac_address& asker,
                                    const mac_address& target, const wire_sock& sock, const wire_sock& announced) {
    msg_peer_info info{};
    info.src_mac = asker;
    info.peer_mac = target;
    info.sock = sock;
    const bool with_announced = announced.family != SOCK_FAMILY_NONE;
    if (with_announced) info.alt_sock = announced;
    std::size_t len = 0;
    encode_peer_info(out, len, answer_header(community, with_announced), info);
    return len;
}
