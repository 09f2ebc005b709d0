// An edge's side of the protocol for the load tools and the benchmarks: the
// messages an edge sends, built with the product's codec, and the header
// keys of a community as the supernode derives them from its name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "qev/block_cipher.h"
#include "qev/sn_context.h"
#include "qev/timestamp.h"
#include "qev/wire.h"

// PACKET header and body without the socket field: common header, both
// MACs, the two descriptor bytes.
constexpr std::size_t EDGE_PACKET_HEAD = COMMON_HEADER_SIZE + 6 + 6 + 1 + 1;
// What the supernode relays: the same with the sender's socket added, 8
// bytes for an IPv4 one, 20 for an IPv6 one.
constexpr std::size_t RELAYED_PACKET_HEAD = EDGE_PACKET_HEAD + 8;
constexpr std::size_t RELAYED_PACKET_HEAD_IPV6 = EDGE_PACKET_HEAD + 20;
constexpr std::size_t relayed_packet_head(bool ipv6) { return ipv6 ? RELAYED_PACKET_HEAD_IPV6 : RELAYED_PACKET_HEAD; }
constexpr uint8_t EDGE_TTL = 2;
constexpr mac_address BROADCAST_MAC = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// A community without users: its dynamic pair is its static pair.
struct community_keys {
    speck_key_schedule hdr{};
    speck_key_schedule iv{};
};

std::array<char, COMMUNITY_NAME_SIZE> community_field(const char* name);
community_keys keys_from_name(const std::array<char, COMMUNITY_NAME_SIZE>& community);

// A REGISTER_SUPER of `mac` asking for nothing but a record (it names its
// own tunnel address, so that the supernode assigns none); its length.
std::size_t build_register_super(uint8_t* buf, const std::array<char, COMMUNITY_NAME_SIZE>& community,
                                 const mac_address& mac, uint32_t cookie, uint32_t tap_addr);
// The header and body of a PACKET; the payload goes at EDGE_PACKET_HEAD.
void build_packet_head(uint8_t* buf, const std::array<char, COMMUNITY_NAME_SIZE>& community,
                       const mac_address& src, const mac_address& dst);

// Encrypts the first header_len of len bytes in place with `stamp`.
void seal_header(uint8_t* buf, std::size_t header_len, std::size_t len, const community_keys& keys,
                 time_stamp stamp);
// Turns an encrypted header back into its plain form; false when the keys
// or the checksum do not fit.
bool open_header(uint8_t* buf, std::size_t len, const std::array<char, COMMUNITY_NAME_SIZE>& community,
                 const community_keys& keys, time_stamp* stamp);
