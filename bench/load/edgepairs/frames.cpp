#include "frames.h"

#include <chrono>

namespace {

// Truncated to a byte: pair 1, sequence 2, offset 20 gives 31 + 14 + 20 = 65. The next sequence
// shifts every byte by 7, so the remains of the previous frame do not match.
uint8_t fill_byte(int pair, uint64_t seq, std::size_t i) {
    return static_cast<uint8_t>(static_cast<uint64_t>(pair) * 31 + seq * 7 + i);
}

void encode_uint64(uint8_t* buf, std::size_t& idx, uint64_t v) {
    // High word first; decode_uint64 has to read in the same order.
    encode_uint32(buf, idx, static_cast<uint32_t>(v >> 32));
    encode_uint32(buf, idx, static_cast<uint32_t>(v));
}

uint64_t decode_uint64(const uint8_t* base, std::size_t& rem, std::size_t& idx) {
    uint32_t hi = 0;
    uint32_t lo = 0;
    decode_uint32(hi, base, rem, idx);
    decode_uint32(lo, base, rem, idx);
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

// A new arrival already has the kind bad, so only the reason is set.
arrival refuse(const char* reason) {
    arrival a;
    a.reason = reason;
    return a;
}

// The relay adds its two flags and the sender's public socket (127.0.0.1 or
// ::1 and its port), and takes one hop.
const char* relay_marks_wrong(const edge_set& set, const common_header& h, const msg_packet& pkt,
                              const sim_edge& sender) {
    const uint16_t marks = FLAG_FROM_SUPERNODE | FLAG_SOCKET;
    // Both flags must be there; other flags are not looked at.
    if ((h.flags & marks) != marks) return "flags";
    if (h.ttl != EDGE_TTL - 1) return "ttl";
    const std::array<uint8_t, 16> loopback_v4 = {127, 0, 0, 1};
    const std::array<uint8_t, 16> loopback_v6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t family = set.ipv6 ? SOCK_FAMILY_IPV6 : SOCK_FAMILY_IPV4;
    if (pkt.sock.family != family || pkt.sock.port != sender.port ||
        pkt.sock.addr != (set.ipv6 ? loopback_v6 : loopback_v4))
        return "sender_address";
    return nullptr;
}

// Needs at least PAYLOAD_META bytes; check_arrival compares the length before it calls this. The
// sequence and time are stored even if a later test fails, but the caller then returns a fresh
// refusal instead.
const char* payload_wrong(const uint8_t* p, std::size_t len, int pair, arrival& a) {
    std::size_t rem = len;
    std::size_t idx = 0;
    uint32_t carried_pair = 0;
    decode_uint32(carried_pair, p, rem, idx);
    a.seq = decode_uint64(p, rem, idx);
    a.sent_ns = static_cast<int64_t>(decode_uint64(p, rem, idx));
    if (carried_pair != static_cast<uint32_t>(pair)) return "payload_pair";
    for (std::size_t i = PAYLOAD_META; i < len; ++i)
        if (p[i] != fill_byte(pair, a.seq, i)) return "payload_fill";
    return nullptr;
}

arrival registration_answer(const common_header& h, uint8_t* buf, std::size_t rem, std::size_t idx) {
    arrival a;
    if (h.msg_type == MSG_TYPE_REGISTER_SUPER_ACK) {
        msg_register_super_ack ack;
        uint8_t sn_list[SN_LIST_MAX_BYTES];
        decode_register_super_ack(ack, h, sn_list, buf, rem, idx);
        a.kind = arrival::ack;
        a.cookie = ack.cookie;
        a.sn_mac = ack.src_mac;
        a.sock = ack.sock;
        return a;
    }
    if (h.msg_type == MSG_TYPE_REGISTER_SUPER_NAK) {
        msg_register_super_nak nak;
        decode_register_super_nak(nak, h, buf, rem, idx);
        a.kind = arrival::nak;
        a.cookie = nak.cookie;
        return a;
    }
    if (h.msg_type == MSG_TYPE_RE_REGISTER_SUPER) {
        a.kind = arrival::re_register;
        return a;
    }
    return refuse("type");
}

}  // namespace

// Sender and receiver are in one process and read the same clock, so the difference of two
// readings is a one-way latency.
int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(load_clock::now().time_since_epoch()).count();
}

std::size_t build_frame(const edge_set& set, int pair, uint64_t seq, std::size_t payload, uint8_t* buf) {
    const mac_address dst = set.broadcast ? BROADCAST_MAC : set.edges[static_cast<std::size_t>(receiver_of(pair))].mac;
    build_packet_head(buf, set.community, set.edges[static_cast<std::size_t>(sender_of(pair))].mac, dst);
    uint8_t* p = buf + EDGE_PACKET_HEAD;
    // The fill is written ahead of the stamp so that its cost stays out of the measured latency.
    for (std::size_t i = PAYLOAD_META; i < payload; ++i) p[i] = fill_byte(pair, seq, i);
    std::size_t idx = 0;
    encode_uint32(p, idx, static_cast<uint32_t>(pair));
    encode_uint64(p, idx, seq);
    // Stamped last, as close to the send as the encryption allows.
    encode_uint64(p, idx, static_cast<uint64_t>(steady_ns()));
    const std::size_t len = EDGE_PACKET_HEAD + payload;
    // Comes after the whole payload is written, since the header's checksum covers it. Encryption,
    // and any wait for its lock, falls after the stamp and counts as latency.
    seal_outgoing(set, buf, EDGE_PACKET_HEAD, len);
    return len;
}

arrival check_arrival(const edge_set& set, int receiver, std::size_t payload, uint8_t* buf, std::size_t len) {
    if (set.encrypted && !open_header(buf, len, set.community, set.keys, nullptr)) return refuse("decrypt");
    common_header h;
    std::size_t rem = len;
    std::size_t idx = 0;
    if (decode_common(h, buf, rem, idx) != 0) return refuse("header");
    if (h.community != set.community) return refuse("community");
    if (h.msg_type != MSG_TYPE_PACKET) return registration_answer(h, buf, rem, idx);
    if (receiver < 0) return refuse("type");
    msg_packet pkt;
    decode_packet(pkt, h, buf, rem, idx);
    const int from = edge_index_of(pkt.src_mac, set.pairs);
    if (from < 0 || from % 2 != 0 || from == receiver) return refuse("src_mac");
    const sim_edge& me = set.edges[static_cast<std::size_t>(receiver)];
    if (set.broadcast ? pkt.dst_mac != BROADCAST_MAC : (pkt.dst_mac != me.mac || from + 1 != receiver))
        return refuse("dst_mac");
    if (const char* wrong = relay_marks_wrong(set, h, pkt, set.edges[static_cast<std::size_t>(from)]))
        return refuse(wrong);
    const std::size_t head = relayed_packet_head(set.ipv6);
    if (idx != head || len != head + payload) return refuse("length");
    arrival a;
    a.sender_pair = from / 2;
    if (const char* wrong = payload_wrong(buf + idx, payload, a.sender_pair, a)) return refuse(wrong);
    a.kind = arrival::frame;
    return a;
}
