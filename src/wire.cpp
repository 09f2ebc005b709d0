/*
 * Turns message structs into big-endian bytes and back, and converts between wire_sock, supernode
 * list entries and host socket addresses. Encoders append at buf + idx and advance idx without
 * knowing the buffer's size, so the caller must supply enough room. Decoders read at base + idx
 * and move rem and idx together; a field the input is too short for is skipped and keeps its
 * previous value, which is why the body decoders first reset their message. Body encoders write
 * the common header themselves, whereas body decoders start behind it: decode_common runs first,
 * and its flags tell some of them whether an optional sock follows.
 */
#include "qev/wire.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

// ---- primitives ----

void encode_uint8(uint8_t* buf, std::size_t& idx, uint8_t v) {
    buf[idx++] = v;
}

// Most significant byte first, so 0x1234 goes out as 12 34. Shifts make this independent of the
// host's own byte order.
void encode_uint16(uint8_t* buf, std::size_t& idx, uint16_t v) {
    buf[idx++] = static_cast<uint8_t>(v >> 8);
    buf[idx++] = static_cast<uint8_t>(v);
}

void encode_uint32(uint8_t* buf, std::size_t& idx, uint32_t v) {
    buf[idx++] = static_cast<uint8_t>(v >> 24);
    buf[idx++] = static_cast<uint8_t>(v >> 16);
    buf[idx++] = static_cast<uint8_t>(v >> 8);
    buf[idx++] = static_cast<uint8_t>(v);
}

void encode_buf(uint8_t* buf, std::size_t& idx, const void* src, std::size_t len) {
    // A null src is allowed together with a length of 0, as for an absent supernode list; memcpy
    // requires valid pointers even when it copies nothing.
    if (len == 0) return;
    std::memcpy(buf + idx, src, len);
    idx += len;
}

void encode_mac(uint8_t* buf, std::size_t& idx, const mac_address& mac) {
    encode_buf(buf, idx, mac.data(), mac.size());
}

// The leading word: bit 15 marks IPv6, bit 14 a stream transport.
int encode_sock(uint8_t* buf, std::size_t& idx, const wire_sock& sock) {
    // The constants below combine both bits: IPv6 over TCP is 0x8000 | 0x4000 = 0xC000, IPv4 over
    // UDP is 0. With the word, the port and 4 or 16 address bytes, a sock takes 8 or 20 bytes.
    // Another family writes nothing and returns -1.
    const bool tcp = sock.transport == SOCK_TRANSPORT_TCP;
    switch (sock.family) {
        case SOCK_FAMILY_IPV4:
            encode_uint16(buf, idx, tcp ? 0x4000 : 0x0000);
            encode_uint16(buf, idx, sock.port);
            encode_buf(buf, idx, sock.addr.data(), 4);
            return 0;
        case SOCK_FAMILY_IPV6:
            encode_uint16(buf, idx, tcp ? 0xC000 : 0x8000);
            encode_uint16(buf, idx, sock.port);
            encode_buf(buf, idx, sock.addr.data(), 16);
            return 0;
        default:
            return -1;
    }
}

void encode_common(uint8_t* buf, std::size_t& idx, const common_header& hdr) {
    encode_uint8(buf, idx, PROTOCOL_VERSION);
    encode_uint8(buf, idx, hdr.ttl);
    // Type and flags share one word: bits 0 to 4 hold the type, bits 5 to 15 the flags. The masks
    // keep either from spilling into the other, so type 3 with flags 0x0040 gives 0x0043, and a
    // type of 0x23 would go out as 3.
    encode_uint16(buf, idx, static_cast<uint16_t>((hdr.msg_type & 0x1F) | (hdr.flags & 0xFFE0)));
    encode_buf(buf, idx, hdr.community.data(), hdr.community.size());
}

// The integer and buffer decoders keep idx + rem constant, the end of the input. When a field does
// not fit they return with out, rem and idx untouched and report nothing; a caller that must tell
// a missing field from a present one has to look at rem.
void decode_uint8(uint8_t& out, const uint8_t* base, std::size_t& rem, std::size_t& idx) {
    if (rem < 1) return;
    out = base[idx];
    idx += 1;
    rem -= 1;
}

void decode_uint16(uint16_t& out, const uint8_t* base, std::size_t& rem, std::size_t& idx) {
    if (rem < 2) return;
    out = static_cast<uint16_t>((base[idx] << 8) | base[idx + 1]);
    idx += 2;
    rem -= 2;
}

void decode_uint32(uint32_t& out, const uint8_t* base, std::size_t& rem, std::size_t& idx) {
    if (rem < 4) return;
    // Each byte is widened before the shift: a uint8_t promotes to a signed int, where a byte of
    // 0x80 or more moved up by 24 bits would not fit.
    out = (static_cast<uint32_t>(base[idx]) << 24) | (static_cast<uint32_t>(base[idx + 1]) << 16) |
          (static_cast<uint32_t>(base[idx + 2]) << 8) | static_cast<uint32_t>(base[idx + 3]);
    idx += 4;
    rem -= 4;
}

// All or nothing: with rem below len not even the available bytes are copied. The test covers the
// input alone; that out has room for len bytes is the caller's part.
void decode_buf(void* out, std::size_t len, const uint8_t* base, std::size_t& rem, std::size_t& idx) {
    if (rem < len) return;
    if (len) std::memcpy(out, base + idx, len);
    idx += len;
    rem -= len;
}

void decode_mac(mac_address& out, const uint8_t* base, std::size_t& rem, std::size_t& idx) {
    decode_buf(out.data(), out.size(), base, rem, idx);
}

// Reads what encode_sock writes, with the leading word choosing how many address bytes follow.
// When even that word is missing it counts as 0, so the result is an IPv4, UDP sock.
void decode_sock(wire_sock& out, const uint8_t* base, std::size_t& rem, std::size_t& idx) {
    uint16_t word = 0;
    decode_uint16(word, base, rem, idx);
    decode_uint16(out.port, base, rem, idx);
    if (word & 0x8000) {
        out.family = SOCK_FAMILY_IPV6;
        decode_buf(out.addr.data(), 16, base, rem, idx);
    } else {
        out.family = SOCK_FAMILY_IPV4;
        // Clears the 12 bytes an IPv4 address does not use, since wire_sock_equal compares the
        // whole address field.
        out.addr.fill(0);
        decode_buf(out.addr.data(), 4, base, rem, idx);
    }
    out.transport = (word & 0x4000) ? SOCK_TRANSPORT_TCP : SOCK_TRANSPORT_UDP;
}

// Returns -1 for empty input or a different version, before hdr is written; otherwise 0, even when
// the input ends inside the header, in which case the missing fields keep their former values.
// After a full header idx has advanced by 24.
int decode_common(common_header& hdr, const uint8_t* base, std::size_t& rem, std::size_t& idx) {
    if (rem < 1) return -1;
    uint8_t version = 0;
    decode_uint8(version, base, rem, idx);
    if (version != PROTOCOL_VERSION) return -1;
    decode_uint8(hdr.ttl, base, rem, idx);
    if (rem >= 2) {
        uint16_t word = 0;
        decode_uint16(word, base, rem, idx);
        hdr.msg_type = static_cast<uint8_t>(word & 0x1F);
        hdr.flags = static_cast<uint16_t>(word & 0xFFE0);
    }
    decode_buf(hdr.community.data(), hdr.community.size(), base, rem, idx);
    return 0;
}

// ---- authentication token ----
//
// The in-memory token holds AUTH_TOKEN_CAPACITY bytes while the wire allows
// a token_size up to 65535. A received token_size above the capacity is
// handled exactly like one the input is too short for: token_size stays as
// read, no token byte is copied and none is consumed, so the next field is
// read from where the token would have begun. A decoded record can thus
// carry a token_size beyond its buffer; whoever uses the token bytes bounds
// them by AUTH_TOKEN_CAPACITY. The encoder does so itself: it writes at most
// AUTH_TOKEN_CAPACITY bytes and puts that same count into the size field, so
// what goes out is always self-consistent, even when re-encoding a decoded
// record.

void encode_auth_token(uint8_t* buf, std::size_t& idx, const auth_token& auth) {
    const uint16_t n = static_cast<uint16_t>(std::min<std::size_t>(auth.token_size, AUTH_TOKEN_CAPACITY));
    encode_uint16(buf, idx, auth.scheme);
    encode_uint16(buf, idx, n);
    encode_buf(buf, idx, auth.token.data(), n);
}

void decode_auth_token(auth_token& auth, const uint8_t* base, std::size_t& rem, std::size_t& idx) {
    auth = auth_token{};
    decode_uint16(auth.scheme, base, rem, idx);
    decode_uint16(auth.token_size, base, rem, idx);
    // decode_buf would compare token_size with the input length alone, so the buffer's capacity
    // has to be tested here, before the copy.
    if (auth.token_size <= AUTH_TOKEN_CAPACITY)
        decode_buf(auth.token.data(), auth.token_size, base, rem, idx);
}

// ---- bodies ----

static bool with_sock(const common_header& hdr) {
    // Encoders and decoders ask the same header flag, so a sock's presence needs no marker in the
    // body. The hdr given to a decoder must therefore be the one decoded from the same message;
    // with a wrong flag the fields behind the sock would be read 8 or 20 bytes off.
    return (hdr.flags & FLAG_SOCKET) != 0;
}

// The field order is the format: decode_register reads the same sequence, and the two have to
// change together.
void encode_register(uint8_t* buf, std::size_t& idx, const common_header& hdr, const msg_register& msg) {
    encode_common(buf, idx, hdr);
    encode_uint32(buf, idx, msg.cookie);
    encode_mac(buf, idx, msg.src_mac);
    encode_mac(buf, idx, msg.dst_mac);
    if (with_sock(hdr)) encode_sock(buf, idx, msg.sock);
    encode_uint32(buf, idx, msg.tap_addr);
    encode_uint8(buf, idx, msg.tap_prefix);
    encode_buf(buf, idx, msg.desc.data(), msg.desc.size());
}

// Expects idx to stand behind the common header that decode_common has read into hdr. There is no
// result code; a truncated message shows as fields left at the values of a fresh msg_register.
void decode_register(msg_register& msg, const common_header& hdr, const uint8_t* base, std::size_t& rem,
                     std::size_t& idx) {
    msg = msg_register{};
    decode_uint32(msg.cookie, base, rem, idx);
    decode_mac(msg.src_mac, base, rem, idx);
    decode_mac(msg.dst_mac, base, rem, idx);
    if (with_sock(hdr)) decode_sock(msg.sock, base, rem, idx);
    decode_uint32(msg.tap_addr, base, rem, idx);
    decode_uint8(msg.tap_prefix, base, rem, idx);
    decode_buf(msg.desc.data(), msg.desc.size(), base, rem, idx);
}

void encode_packet(uint8_t* buf, std::size_t& idx, const common_header& hdr, const msg_packet& msg) {
    encode_common(buf, idx, hdr);
    encode_mac(buf, idx, msg.src_mac);
    encode_mac(buf, idx, msg.dst_mac);
    if (with_sock(hdr)) encode_sock(buf, idx, msg.sock);
    encode_uint8(buf, idx, msg.descriptor1);
    encode_uint8(buf, idx, msg.descriptor2);
}

// Leaves idx on the first byte after the descriptors and rem at the number of bytes that follow
// them.
void decode_packet(msg_packet& msg, const common_header& hdr, const uint8_t* base, std::size_t& rem,
                   std::size_t& idx) {
    msg = msg_packet{};
    decode_mac(msg.src_mac, base, rem, idx);
    decode_mac(msg.dst_mac, base, rem, idx);
    if (with_sock(hdr)) decode_sock(msg.sock, base, rem, idx);
    decode_uint8(msg.descriptor1, base, rem, idx);
    decode_uint8(msg.descriptor2, base, rem, idx);
}

// The token has variable length, so key_time behind it has no fixed offset; the decoder finds it
// by reading everything before it in the same order.
void encode_register_super(uint8_t* buf, std::size_t& idx, const common_header& hdr,
                           const msg_register_super& msg) {
    encode_common(buf, idx, hdr);
    encode_uint32(buf, idx, msg.cookie);
    encode_mac(buf, idx, msg.edge_mac);
    if (with_sock(hdr)) encode_sock(buf, idx, msg.sock);
    encode_uint32(buf, idx, msg.tap_addr);
    encode_uint8(buf, idx, msg.tap_prefix);
    encode_buf(buf, idx, msg.desc.data(), msg.desc.size());
    encode_auth_token(buf, idx, msg.auth);
    encode_uint32(buf, idx, msg.key_time);
}

void decode_register_super(msg_register_super& msg, const common_header& hdr, const uint8_t* base,
                           std::size_t& rem, std::size_t& idx) {
    msg = msg_register_super{};
    decode_uint32(msg.cookie, base, rem, idx);
    decode_mac(msg.edge_mac, base, rem, idx);
    if (with_sock(hdr)) decode_sock(msg.sock, base, rem, idx);
    decode_uint32(msg.tap_addr, base, rem, idx);
    decode_uint8(msg.tap_prefix, base, rem, idx);
    decode_buf(msg.desc.data(), msg.desc.size(), base, rem, idx);
    decode_auth_token(msg.auth, base, rem, idx);
    decode_uint32(msg.key_time, base, rem, idx);
}

// The supernode list is bounded the same way as the token: a receiver's list
// buffer holds SN_LIST_MAX_ENTRIES entries, so a received sn_count above that
// decodes as 0 with nothing copied and nothing consumed (key_time is then
// read from where the list would have begun). No caller can walk past the
// buffer by trusting sn_count. The encoder likewise never sends more than
// SN_LIST_MAX_ENTRIES entries and writes the count it actually sends.

void encode_register_super_ack(uint8_t* buf, std::size_t& idx, const common_header& hdr,
                               const msg_register_super_ack& msg, const uint8_t* sn_list) {
    // Worked out once, up front, since it is both the byte sent as the count and the factor of the
    // list's length. Without a list it is 0, whatever msg.sn_count says, and encode_buf then skips
    // the null pointer.
    const uint8_t count = static_cast<uint8_t>(
        sn_list ? std::min<std::size_t>(msg.sn_count, SN_LIST_MAX_ENTRIES) : 0);
    encode_common(buf, idx, hdr);
    encode_uint32(buf, idx, msg.cookie);
    encode_mac(buf, idx, msg.src_mac);
    encode_uint32(buf, idx, msg.tap_addr);
    encode_uint8(buf, idx, msg.tap_prefix);
    encode_uint16(buf, idx, msg.reg_lifetime);
    encode_sock(buf, idx, msg.sock);
    encode_auth_token(buf, idx, msg.auth);
    encode_uint8(buf, idx, count);
    encode_buf(buf, idx, sn_list, count * SN_ENTRY_SIZE);
    encode_uint32(buf, idx, msg.key_time);
}

void decode_register_super_ack(msg_register_super_ack& msg, const common_header& hdr, uint8_t* sn_list,
                               const uint8_t* base, std::size_t& rem, std::size_t& idx) {
    (void)hdr;  // the sock of an ACK is not governed by FLAG_SOCKET
    msg = msg_register_super_ack{};
    decode_uint32(msg.cookie, base, rem, idx);
    decode_mac(msg.src_mac, base, rem, idx);
    decode_uint32(msg.tap_addr, base, rem, idx);
    decode_uint8(msg.tap_prefix, base, rem, idx);
    decode_uint16(msg.reg_lifetime, base, rem, idx);
    decode_sock(msg.sock, base, rem, idx);
    decode_auth_token(msg.auth, base, rem, idx);
    decode_uint8(msg.sn_count, base, rem, idx);
    if (msg.sn_count > SN_LIST_MAX_ENTRIES) {
        msg.sn_count = 0;
    } else {
        const std::size_t len = msg.sn_count * SN_ENTRY_SIZE;
        if (rem >= len) {
            // Without a list buffer the entries are still stepped over, so
            // that key_time comes from its proper place.
            if (sn_list && len) std::memcpy(sn_list, base + idx, len);
            idx += len;
            rem -= len;
        }
    }
    decode_uint32(msg.key_time, base, rem, idx);
}

void encode_register_super_nak(uint8_t* buf, std::size_t& idx, const common_header& hdr,
                               const msg_register_super_nak& msg) {
    encode_common(buf, idx, hdr);
    encode_uint32(buf, idx, msg.cookie);
    encode_mac(buf, idx, msg.edge_mac);
    encode_auth_token(buf, idx, msg.auth);
}

void decode_register_super_nak(msg_register_super_nak& msg, const common_header& hdr, const uint8_t* base,
                               std::size_t& rem, std::size_t& idx) {
    (void)hdr;  // no optional field
    msg = msg_register_super_nak{};
    decode_uint32(msg.cookie, base, rem, idx);
    decode_mac(msg.edge_mac, base, rem, idx);
    decode_auth_token(msg.auth, base, rem, idx);
}

// The token precedes the MAC address here, the reverse of the nak message, so the position of
// src_mac depends on the token's length.
void encode_unregister_super(uint8_t* buf, std::size_t& idx, const common_header& hdr,
                             const msg_unregister_super& msg) {
    encode_common(buf, idx, hdr);
    encode_auth_token(buf, idx, msg.auth);
    encode_mac(buf, idx, msg.src_mac);
}

void decode_unregister_super(msg_unregister_super& msg, const uint8_t* base, std::size_t& rem,
                             std::size_t& idx) {
    msg = msg_unregister_super{};
    decode_auth_token(msg.auth, base, rem, idx);
    decode_mac(msg.src_mac, base, rem, idx);
}

void encode_query_peer(uint8_t* buf, std::size_t& idx, const common_header& hdr, const msg_query_peer& msg) {
    encode_common(buf, idx, hdr);
    encode_mac(buf, idx, msg.src_mac);
    encode_mac(buf, idx, msg.target_mac);
    encode_uint16(buf, idx, msg.peer_flags);
}

void decode_query_peer(msg_query_peer& msg, const uint8_t* base, std::size_t& rem, std::size_t& idx) {
    msg = msg_query_peer{};
    decode_mac(msg.src_mac, base, rem, idx);
    decode_mac(msg.target_mac, base, rem, idx);
    decode_uint16(msg.peer_flags, base, rem, idx);
}

void encode_peer_info(uint8_t* buf, std::size_t& idx, const common_header& hdr, const msg_peer_info& msg) {
    encode_common(buf, idx, hdr);
    encode_uint16(buf, idx, msg.peer_flags);
    encode_mac(buf, idx, msg.src_mac);
    encode_mac(buf, idx, msg.peer_mac);
    encode_sock(buf, idx, msg.sock);
    if (with_sock(hdr)) encode_sock(buf, idx, msg.alt_sock);
    encode_uint32(buf, idx, msg.load);
    encode_uint32(buf, idx, msg.uptime);
    encode_buf(buf, idx, msg.version.data(), msg.version.size());
}

// msg.sock is read whatever the flags say; FLAG_SOCKET governs alt_sock alone, which without it
// stays as msg_peer_info{} leaves it.
void decode_peer_info(msg_peer_info& msg, const common_header& hdr, const uint8_t* base, std::size_t& rem,
                      std::size_t& idx) {
    msg = msg_peer_info{};
    decode_uint16(msg.peer_flags, base, rem, idx);
    decode_mac(msg.src_mac, base, rem, idx);
    decode_mac(msg.peer_mac, base, rem, idx);
    decode_sock(msg.sock, base, rem, idx);
    if (with_sock(hdr)) decode_sock(msg.alt_sock, base, rem, idx);
    decode_uint32(msg.load, base, rem, idx);
    decode_uint32(msg.uptime, base, rem, idx);
    decode_buf(msg.version.data(), msg.version.size(), base, rem, idx);
}

// ---- supernode list entries ----

void sn_entry_write(uint8_t* entry26, const wire_sock& sock, const mac_address& mac) {
    // The 26 bytes are family, a zero byte, port, 16 address bytes and 6 MAC bytes; the transport
    // has no place in them. The port is stored low byte first, unlike the message fields: port
    // 0x1F90 gives 90 1F.
    entry26[0] = sock.family;
    entry26[1] = 0;
    entry26[2] = static_cast<uint8_t>(sock.port);
    entry26[3] = static_cast<uint8_t>(sock.port >> 8);
    std::memcpy(entry26 + 4, sock.addr.data(), 16);
    std::memcpy(entry26 + 20, mac.data(), 6);
}

void sn_entry_read(const uint8_t* entry26, wire_sock& sock, mac_address& mac) {
    sock = wire_sock{};
    sock.family = entry26[0];
    sock.port = static_cast<uint16_t>(entry26[2] | (entry26[3] << 8));
    std::memcpy(sock.addr.data(), entry26 + 4, 16);
    std::memcpy(mac.data(), entry26 + 20, 6);
}

// ---- host socket addresses ----

void sockaddr_to_wire_sock(const struct sockaddr* sa, socklen_t len, wire_sock& out) {
    // Presets the answer for whatever cannot be converted: a null pointer, a length too short, or
    // another address family. Callers recognise it by SOCK_FAMILY_NONE.
    out = wire_sock{};
    out.family = SOCK_FAMILY_NONE;
    if (!sa || len < static_cast<socklen_t>(offsetof(sockaddr, sa_family) + sizeof(sa_family_t))) return;
    // Copy into the proper structure rather than casting: the caller's
    // storage need not be aligned for it.
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in sin;
        std::memcpy(&sin, sa, sizeof sin);
        out.family = SOCK_FAMILY_IPV4;
        out.port = ntohs(sin.sin_port);
        std::memcpy(out.addr.data(), &sin.sin_addr, 4);
    } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, sa, sizeof sin6);
        out.family = SOCK_FAMILY_IPV6;
        out.port = ntohs(sin6.sin6_port);
        std::memcpy(out.addr.data(), &sin6.sin6_addr, 16);
        // One peer, one form: a mapped address is the IPv4 address it maps.
        out = unmapped(out);
    }
}

// Fails for any family but IPv4, and so also for an IPv4-mapped IPv6 sock, which has to pass
// through unmapped first. On failure out is all zero.
bool wire_sock_to_sockaddr_in(const wire_sock& sock, struct sockaddr_in& out) {
    std::memset(&out, 0, sizeof out);
    if (sock.family != SOCK_FAMILY_IPV4) return false;
    out.sin_family = AF_INET;
    out.sin_port = htons(sock.port);
    std::memcpy(&out.sin_addr, sock.addr.data(), 4);
    return true;
}

bool wire_sock_to_sockaddr_in6(const wire_sock& sock, struct sockaddr_in6& out) {
    std::memset(&out, 0, sizeof out);
    if (sock.family != SOCK_FAMILY_IPV6) return false;
    out.sin6_family = AF_INET6;
    out.sin6_port = htons(sock.port);
    std::memcpy(&out.sin6_addr, sock.addr.data(), 16);
    return true;
}

bool is_ipv4_mapped(const wire_sock& sock) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return sock.family == SOCK_FAMILY_IPV6 && std::memcmp(sock.addr.data(), prefix, sizeof prefix) == 0;
}

// Moves bytes 12 to 15 to the front and keeps port and transport; a sock that is not mapped comes
// back unchanged. The other 12 address bytes are zero in the result, as in a decoded IPv4 sock,
// which lets wire_sock_equal match the two.
wire_sock unmapped(const wire_sock& sock) {
    if (!is_ipv4_mapped(sock)) return sock;
    wire_sock v4{};
    v4.family = SOCK_FAMILY_IPV4;
    v4.transport = sock.transport;
    v4.port = sock.port;
    std::memcpy(v4.addr.data(), sock.addr.data() + 12, 4);
    return v4;
}

bool wire_sock_equal(const wire_sock& a, const wire_sock& b) {
    return a.family == b.family && a.transport == b.transport && a.port == b.port &&
           a.addr == b.addr;
}

// Looser than wire_sock_equal: the transport is ignored, and for IPv4 the comparison stops after 4
// bytes, so leftovers behind the address do not matter. A mapped IPv6 sock still differs from its
// IPv4 form, as the families differ.
bool same_endpoint(const wire_sock& a, const wire_sock& b) {
    if (a.family != b.family || a.port != b.port) return false;
    std::size_t n = a.family == SOCK_FAMILY_IPV4 ? 4 : a.addr.size();
    return std::memcmp(a.addr.data(), b.addr.data(), n) == 0;
}

common_header own_header(const std::array<char, 20>& community, uint8_t msg_type, uint16_t flags) {
    common_header h;
    h.ttl = OWN_MESSAGE_TTL;
    h.msg_type = msg_type;
    h.flags = flags;
    h.community = community;
    return h;
}

// Gives the name as a C string of at most 19 characters. The field need not contain a terminator,
// so the last byte is set by hand; a 20th character is dropped.
void header_community_text(const common_header& hdr, char (&name)[20]) {
    std::memcpy(name, hdr.community.data(), sizeof name - 1);
    name[sizeof name - 1] = 0;
}
