// The message codec: byte-order primitives, the common header that starts
// every datagram of the main port, and the body of every message type.
//
// Encoders write at buf[idx] and advance idx; they never check capacity (the
// caller hands in a MAX_DATAGRAM buffer, and no message built here comes close
// to it). Decoders read base[idx..idx+rem) only, advance idx and reduce rem
// by what they consumed, and never fail: a field the input is too short to
// hold is not consumed and, because body decoders clear their record first,
// reads as zero.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "qev/wire_types.h"

constexpr uint8_t PROTOCOL_VERSION = 3;

constexpr uint8_t MSG_TYPE_REGISTER = 1;
constexpr uint8_t MSG_TYPE_PACKET = 3;
constexpr uint8_t MSG_TYPE_REGISTER_ACK = 4;
constexpr uint8_t MSG_TYPE_REGISTER_SUPER = 5;
constexpr uint8_t MSG_TYPE_UNREGISTER_SUPER = 6;
constexpr uint8_t MSG_TYPE_REGISTER_SUPER_ACK = 7;
constexpr uint8_t MSG_TYPE_REGISTER_SUPER_NAK = 8;
constexpr uint8_t MSG_TYPE_PEER_INFO = 10;
constexpr uint8_t MSG_TYPE_QUERY_PEER = 11;
constexpr uint8_t MSG_TYPE_RE_REGISTER_SUPER = 12;

constexpr uint16_t FLAG_FROM_SUPERNODE = 0x0020;
constexpr uint16_t FLAG_SOCKET = 0x0040;

// Messages the supernode makes itself go at most two hops: to a peer, and
// from a federated supernode on to its edge.
constexpr uint8_t OWN_MESSAGE_TTL = 2;

constexpr std::size_t COMMON_HEADER_SIZE = 24;
constexpr std::size_t SN_ENTRY_SIZE = 26;
constexpr std::size_t SN_LIST_MAX_ENTRIES = 44;
constexpr std::size_t SN_LIST_MAX_BYTES = 1166;  // 44 entries fit, a 45th does not

struct common_header {
    uint8_t ttl = 0;
    uint8_t msg_type = 0;  // 0..31
    uint16_t flags = 0;    // only bits of 0xFFE0
    std::array<char, 20> community{};
};

// REGISTER: edge to edge, relayed by the supernode.
struct msg_register {
    uint32_t cookie = 0;
    mac_address src_mac{};
    mac_address dst_mac{};
    wire_sock sock{};  // only with FLAG_SOCKET
    uint32_t tap_addr = 0;
    uint8_t tap_prefix = 0;
    std::array<char, 16> desc{};
};

// PACKET: the payload follows descriptor2 and is never interpreted here.
struct msg_packet {
    mac_address src_mac{};
    mac_address dst_mac{};
    wire_sock sock{};  // only with FLAG_SOCKET
    uint8_t descriptor1 = 0;
    uint8_t descriptor2 = 0;
};

struct msg_register_super {
    uint32_t cookie = 0;
    mac_address edge_mac{};
    wire_sock sock{};  // only with FLAG_SOCKET
    uint32_t tap_addr = 0;
    uint8_t tap_prefix = 0;
    std::array<char, 16> desc{};
    auth_token auth{};
    uint32_t key_time = 0;
};

// The supernode list (sn_count entries of SN_ENTRY_SIZE bytes) travels
// between sn_count and key_time but is kept outside the record.
struct msg_register_super_ack {
    uint32_t cookie = 0;
    mac_address src_mac{};
    uint32_t tap_addr = 0;
    uint8_t tap_prefix = 0;
    uint16_t reg_lifetime = 0;
    wire_sock sock{};  // always carried, whatever the flags say
    auth_token auth{};
    uint8_t sn_count = 0;
    uint32_t key_time = 0;
};

struct msg_register_super_nak {
    uint32_t cookie = 0;
    mac_address edge_mac{};
    auth_token auth{};
};

struct msg_unregister_super {
    auth_token auth{};
    mac_address src_mac{};
};

// A target_mac of all zeros makes the query a PING; telling the two apart is
// up to the caller.
struct msg_query_peer {
    mac_address src_mac{};
    mac_address target_mac{};
    uint16_t peer_flags = 0;
};

struct msg_peer_info {
    uint16_t peer_flags = 0;
    mac_address src_mac{};
    mac_address peer_mac{};
    wire_sock sock{};      // always carried
    wire_sock alt_sock{};  // only with FLAG_SOCKET
    uint32_t load = 0;
    uint32_t uptime = 0;
    std::array<char, 20> version{};
};

// The header of a message the supernode makes itself in `community`.
common_header own_header(const std::array<char, 20>& community, uint8_t msg_type, uint16_t flags);

// ---- primitives ----

void encode_uint8(uint8_t* buf, std::size_t& idx, uint8_t v);
void encode_uint16(uint8_t* buf, std::size_t& idx, uint16_t v);
void encode_uint32(uint8_t* buf, std::size_t& idx, uint32_t v);
void encode_buf(uint8_t* buf, std::size_t& idx, const void* src, std::size_t len);
void encode_mac(uint8_t* buf, std::size_t& idx, const mac_address& mac);
// 8 bytes for IPv4, 20 for IPv6; 0. Any other family writes nothing: -1.
int encode_sock(uint8_t* buf, std::size_t& idx, const wire_sock& sock);
void encode_common(uint8_t* buf, std::size_t& idx, const common_header& hdr);

void decode_uint8(uint8_t& out, const uint8_t* base, std::size_t& rem, std::size_t& idx);
void decode_uint16(uint16_t& out, const uint8_t* base, std::size_t& rem, std::size_t& idx);
void decode_uint32(uint32_t& out, const uint8_t* base, std::size_t& rem, std::size_t& idx);
void decode_buf(void* out, std::size_t len, const uint8_t* base, std::size_t& rem, std::size_t& idx);
void decode_mac(mac_address& out, const uint8_t* base, std::size_t& rem, std::size_t& idx);
// Never fails; a missing word reads as 0 (IPv4, UDP).
void decode_sock(wire_sock& out, const uint8_t* base, std::size_t& rem, std::size_t& idx);
// 0, or -1 when no byte is left or the version is not PROTOCOL_VERSION.
// Does not clear hdr: fields the input is too short for keep their value.
int decode_common(common_header& hdr, const uint8_t* base, std::size_t& rem, std::size_t& idx);

// Writes scheme, min(token_size, AUTH_TOKEN_CAPACITY) as the size, and that
// many token bytes.
void encode_auth_token(uint8_t* buf, std::size_t& idx, const auth_token& auth);
// Clears auth, then reads scheme and token_size; the token bytes are copied
// only when token_size fits both the record and the input, otherwise nothing
// more is consumed and token_size stays as read.
void decode_auth_token(auth_token& auth, const uint8_t* base, std::size_t& rem, std::size_t& idx);

// ---- bodies: encoders write the common header, then the body ----

void encode_register(uint8_t* buf, std::size_t& idx, const common_header& hdr, const msg_register& msg);
void decode_register(msg_register& msg, const common_header& hdr, const uint8_t* base, std::size_t& rem,
                     std::size_t& idx);

void encode_packet(uint8_t* buf, std::size_t& idx, const common_header& hdr, const msg_packet& msg);
void decode_packet(msg_packet& msg, const common_header& hdr, const uint8_t* base, std::size_t& rem,
                   std::size_t& idx);

void encode_register_super(uint8_t* buf, std::size_t& idx, const common_header& hdr,
                           const msg_register_super& msg);
void decode_register_super(msg_register_super& msg, const common_header& hdr, const uint8_t* base,
                           std::size_t& rem, std::size_t& idx);

// Copies min(sn_count, SN_LIST_MAX_ENTRIES) entries from sn_list and writes
// that count as sn_count.
void encode_register_super_ack(uint8_t* buf, std::size_t& idx, const common_header& hdr,
                               const msg_register_super_ack& msg, const uint8_t* sn_list);
// sn_list has room for SN_LIST_MAX_BYTES; it is written only when the whole
// list is present and has at most SN_LIST_MAX_ENTRIES entries. An sn_count
// above that decodes as 0.
void decode_register_super_ack(msg_register_super_ack& msg, const common_header& hdr, uint8_t* sn_list,
                               const uint8_t* base, std::size_t& rem, std::size_t& idx);

void encode_register_super_nak(uint8_t* buf, std::size_t& idx, const common_header& hdr,
                               const msg_register_super_nak& msg);
void decode_register_super_nak(msg_register_super_nak& msg, const common_header& hdr, const uint8_t* base,
                               std::size_t& rem, std::size_t& idx);

void encode_unregister_super(uint8_t* buf, std::size_t& idx, const common_header& hdr,
                             const msg_unregister_super& msg);
void decode_unregister_super(msg_unregister_super& msg, const uint8_t* base, std::size_t& rem,
                             std::size_t& idx);

void encode_query_peer(uint8_t* buf, std::size_t& idx, const common_header& hdr, const msg_query_peer& msg);
void decode_query_peer(msg_query_peer& msg, const uint8_t* base, std::size_t& rem, std::size_t& idx);

void encode_peer_info(uint8_t* buf, std::size_t& idx, const common_header& hdr, const msg_peer_info& msg);
void decode_peer_info(msg_peer_info& msg, const common_header& hdr, const uint8_t* base, std::size_t& rem,
                      std::size_t& idx);

// ---- supernode list entries (26 bytes; the port is little-endian) ----

void sn_entry_write(uint8_t* entry26, const wire_sock& sock, const mac_address& mac);
// transport is not carried and reads as 0.
void sn_entry_read(const uint8_t* entry26, wire_sock& sock, mac_address& mac);

// ---- host socket addresses ----

// IPv4 -> family 2, IPv6 -> family 23, port in host order; anything else, or
// a length too short for its family, -> family SOCK_FAMILY_NONE. All other
// bytes, transport included, are 0.
void sockaddr_to_wire_sock(const struct sockaddr* sa, socklen_t len, wire_sock& out);
// false (out cleared) unless sock is IPv4.
bool wire_sock_to_sockaddr_in(const wire_sock& sock, struct sockaddr_in& out);
// The same for an IPv6 socket; false (out zeroed) for any other family.
bool wire_sock_to_sockaddr_in6(const wire_sock& sock, struct sockaddr_in6& out);
// Whether sock is an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
bool is_ipv4_mapped(const wire_sock& sock);
// The IPv4 socket that a mapped address maps; any other socket as it is.
wire_sock unmapped(const wire_sock& sock);

// Whether two sockets are equal in every byte (family, transport, port, all
// 16 address bytes).
bool wire_sock_equal(const wire_sock& a, const wire_sock& b);
// Whether two addresses are the same endpoint: family, port and address
// (4 bytes for IPv4, 16 otherwise); transport is not compared.
bool same_endpoint(const wire_sock& a, const wire_sock& b);

// The community name of a header as a terminated text, whatever the 20 bytes
// hold (a name field may arrive without a terminator).
void header_community_text(const common_header& hdr, char (&name)[20]);
