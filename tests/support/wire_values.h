// Protocol values for tests: addresses in the form messages carry them,
// common headers, and messages encoded with the product's own codec.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qev/wire.h"

// a.b.c.d:port, UDP unless `transport` says otherwise.
wire_sock ipv4_sock(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port,
                    uint8_t transport = SOCK_TRANSPORT_UDP);

// a.b.c.d as a number in host order (first octet most significant).
constexpr uint32_t host_ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

// a.b.c.d:port as the intake reports a sender (no transport).
inline wire_sock sender_sock(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    return ipv4_sock(a, b, c, d, port, 0);
}

// 127.0.0.1:port, UDP.
wire_sock loopback_sock(uint16_t port);
// [::1]:port, UDP.
wire_sock ipv6_loopback_sock(uint16_t port);

// The common header of a message in `community` (19 characters at most, so
// that a plain header keeps its last name byte 0).
common_header make_header(const std::string& community, uint8_t msg_type, uint16_t flags = 0, uint8_t ttl = 2);

// The receiver's test for a plain header (byte 23 zero, version 3, a known
// type, no unknown flag bits); anything else is taken for an encrypted one.
bool header_looks_plain(const std::vector<uint8_t>& bytes);

// Whether a decoded header has this type, flags, hop count and community;
// a failure names every field that differs.
::testing::AssertionResult header_is(const common_header& h, uint8_t msg_type, uint16_t flags, uint8_t ttl,
                                     const std::string& community);

// What `encode(buf, idx)` writes into a buffer of MAX_DATAGRAM bytes, cut to
// its length.
template <class Encode>
std::vector<uint8_t> encoded(Encode&& encode) {
    std::vector<uint8_t> d(MAX_DATAGRAM);
    std::size_t idx = 0;
    encode(d.data(), idx);
    d.resize(idx);
    return d;
}
