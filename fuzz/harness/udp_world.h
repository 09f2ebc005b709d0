// What the main-port harness sets up and how its inputs are laid out; the
// seed generator builds its messages from the same values.
//
// Byte 0: the sender's port is UDP_EDGE_PORT + byte0 % 4 (40001 and 40002 are
// edges of "plain", 40003 the edge of "secret"); bit 0x80 of byte 1 moves it
// up by UDP_SN_PORT_OFFSET, so that 40100 is the known supernode.
// Byte 1, further bits: header-encrypt the datagram with the static keys of
// one community before it is handed in, and append the user's authentication
// trailer after that.
// The rest is the datagram.
#pragma once

#include <cstdint>

constexpr uint16_t UDP_EDGE_PORT = 40000;
constexpr uint16_t UDP_SN_PORT_OFFSET = 100;

constexpr uint8_t UDP_FROM_SUPERNODE = 0x80;
constexpr uint8_t UDP_ENCRYPT_SECRET = 0x40;
constexpr uint8_t UDP_ENCRYPT_FEDERATION = 0x20;
constexpr uint8_t UDP_ENCRYPT_USERS = 0x10;
constexpr uint8_t UDP_USER_TRAILER = 0x08;

// The community whose only user registers with the key made from this seed.
constexpr const char* UDP_USERS_COMMUNITY = "users";
constexpr const char* UDP_USER_NAME = "alice";
constexpr const char* UDP_USER_KEY_SEED = "fuzz-user-alice";

// The time every input arrives at.
constexpr int64_t UDP_NOW = 1700000000;
