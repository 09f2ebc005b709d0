// What the main-port harness sets up and how its inputs are laid out; the
// seed generator builds its messages from the same values.
//
// Byte 0: the sender's port is UDP_EDGE_PORT + byte0 % 4 (40001 and 40002 are
// edges of "plain", 40003 the edge of "secret"); bit 0x80 of byte 1 moves it
// up by UDP_SN_PORT_OFFSET, so that 40100 is the known supernode. Bits 2-3
// of byte 0 choose the sender's address (udp_sender_address); 0, as in
// every input written before IPv6 senders, is 127.0.0.1. The other bits of
// byte 0 mean nothing.
// Byte 1, further bits: header-encrypt the datagram with the static keys of
// one community before it is handed in, and append the user's authentication
// trailer after that; give an IPv4 sender a supernode with an IPv6 main
// socket (--listen6), which every IPv6 sender meets anyway.
// The rest is the datagram.
#pragma once

#include <cstdint>
#include <cstring>

#include "qev/wire_types.h"

constexpr uint16_t UDP_EDGE_PORT = 40000;
constexpr uint16_t UDP_SN_PORT_OFFSET = 100;

// The sender's address, (byte0 >> 2) & 3.
enum udp_sender_address : uint8_t {
    UDP_FROM_IPV4 = 0,         // 127.0.0.1
    UDP_FROM_IPV6_LOOPBACK = 1,  // ::1
    UDP_FROM_IPV6_GLOBAL = 2,    // 2001:db8::1
    UDP_FROM_IPV4_MAPPED = 3,    // ::ffff:127.0.0.1, the same endpoint as 127.0.0.1
};
constexpr uint8_t udp_sender_byte(uint8_t port_index, udp_sender_address from) {
    return static_cast<uint8_t>((port_index & 3) | (from << 2));
}
constexpr uint8_t UDP_IPV6_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t UDP_IPV6_GLOBAL[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The sockets of the world, as records and messages hold them.
inline wire_sock udp_world_ipv4(uint16_t port) {
    wire_sock s{};
    s.family = SOCK_FAMILY_IPV4;
    s.port = port;
    s.addr = {127, 0, 0, 1};
    return s;
}
inline wire_sock udp_world_ipv6(const uint8_t (&addr)[16], uint16_t port) {
    wire_sock s{};
    s.family = SOCK_FAMILY_IPV6;
    s.port = port;
    std::memcpy(s.addr.data(), addr, 16);
    return s;
}

// Besides the IPv4 edges 1..3 at 127.0.0.1, the world holds IPv6 edges at
// the same ports: in "plain" edge UDP_IPV6_MAC_BASE + 1 at [::1]:40001 and
// UDP_IPV6_MAC_BASE + 2 at [2001:db8::1]:40002, in "secret" UDP_IPV6_MAC_BASE
// + 3 at [::1]:40003; a second known supernode sits at [::1]:40100. Edge MACs
// are 02:00:00:00:00:<last byte>.
constexpr uint8_t UDP_IPV6_MAC_BASE = 0x10;

constexpr uint8_t UDP_FROM_SUPERNODE = 0x80;
constexpr uint8_t UDP_ENCRYPT_SECRET = 0x40;
constexpr uint8_t UDP_ENCRYPT_FEDERATION = 0x20;
constexpr uint8_t UDP_ENCRYPT_USERS = 0x10;
constexpr uint8_t UDP_USER_TRAILER = 0x08;
constexpr uint8_t UDP_LISTEN6 = 0x04;

// The community whose only user registers with the key made from this seed.
constexpr const char* UDP_USERS_COMMUNITY = "users";
constexpr const char* UDP_USER_NAME = "alice";
constexpr const char* UDP_USER_KEY_SEED = "fuzz-user-alice";

// The time every input arrives at.
constexpr int64_t UDP_NOW = 1700000000;
