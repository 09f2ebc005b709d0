// Value types that the protocol carries and the records store.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The largest datagram the supernode receives or builds, on either port:
// the receive buffer, every message it assembles and every management reply
// fit into this many bytes.
constexpr std::size_t MAX_DATAGRAM = 2048;

using mac_address = std::array<uint8_t, 6>;

// Address family codes as the protocol carries them, whatever the host uses.
constexpr uint8_t SOCK_FAMILY_IPV4 = 2;
constexpr uint8_t SOCK_FAMILY_IPV6 = 23;
constexpr uint8_t SOCK_FAMILY_NONE = 0xff;  // "no address"

constexpr uint8_t SOCK_TRANSPORT_TCP = 1;
constexpr uint8_t SOCK_TRANSPORT_UDP = 2;

// A socket address in protocol form. `port` is a plain number; `addr` is in
// network byte order, an IPv4 address in its first 4 bytes.
struct wire_sock {
    uint8_t family = 0;
    uint8_t transport = 0;
    uint16_t port = 0;
    std::array<uint8_t, 16> addr{};
};

constexpr uint16_t AUTH_NONE = 0;
constexpr uint16_t AUTH_FIXED_TOKEN = 1;
constexpr uint16_t AUTH_USER_PASSWORD = 2;
constexpr std::size_t AUTH_TOKEN_CAPACITY = 48;

struct auth_token {
    uint16_t scheme = 0;
    uint16_t token_size = 0;
    std::array<uint8_t, AUTH_TOKEN_CAPACITY> token{};
};

inline bool operator==(const auth_token& a, const auth_token& b) {
    return a.scheme == b.scheme && a.token_size == b.token_size && a.token == b.token;
}

// An IPv4 sub-network: address in host byte order (first octet most
// significant) and prefix length.
struct ipv4_net {
    uint32_t net_ip = 0;
    uint8_t net_prefix = 0;
};

inline bool mac_is_zero(const mac_address& m) {
    for (uint8_t b : m)
        if (b) return false;
    return true;
}

// How a community's headers travel: not decided yet (its first datagram
// decides), in plain form, or encrypted.
constexpr uint8_t HEADER_MODE_UNKNOWN = 0;
constexpr uint8_t HEADER_MODE_PLAIN = 1;
constexpr uint8_t HEADER_MODE_ENCRYPTED = 2;
