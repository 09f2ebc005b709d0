// Intake of one datagram of the main port: which community it belongs to,
// its decoded common header, and dispatch to the message handlers.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "qev/sn_context.h"
#include "qev/timestamp.h"
#include "qev/wire.h"

constexpr int KEY_USED_PLAIN = 0;
constexpr int KEY_USED_STATIC = 1;
constexpr int KEY_USED_DYNAMIC = 2;

// What the intake learned about one datagram; lives for one process_udp call.
struct intake {
    uint8_t* buf = nullptr;  // the datagram, its header decrypted in place
    std::size_t len = 0;
    const struct sockaddr* sender = nullptr;
    socklen_t sender_len = 0;
    wire_sock sender_sock{};
    int socket = -1;
    int64_t now = 0;
    common_header cmn{};  // ttl already decremented when a handler sees it
    std::size_t position = 0;   // where the body starts in buf
    std::size_t remaining = 0;  // bytes from there to the end
    community_entry* comm = nullptr;
    int key_used = KEY_USED_PLAIN;
    time_stamp stamp = 0;
    std::array<uint8_t, 16> trailer_check{};
    bool from_supernode = false;
    peer_entry* sn = nullptr;
};

// A datagram of at least 24 bytes carries a plain header when its version
// byte is 3, the last name byte is 0, the type is at most 11 and no flag bit
// from 0x0080 up is set; anything else is taken for an encrypted header.
bool is_plain_header(const uint8_t* buf, std::size_t len);

// Handles one datagram of the main socket; 0 handled or ignored, -1 dropped.
int process_udp(sn_context& ctx, const struct sockaddr* sender, socklen_t sender_len, int sock,
                uint8_t* buf, std::size_t len, int64_t now);
