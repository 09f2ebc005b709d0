// What the intake learned about one datagram of the main port, and the
// decoded bodies it hands to the message handlers. Apart from intake.h so
// that the handlers need not see the intake's table, and the intake may see
// the handlers.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "qev/relay_frame.h"
#include "qev/sn_context.h"
#include "qev/timestamp.h"
#include "qev/wire.h"

// What the intake learned about one datagram; lives for one process_udp call.
struct intake {
    uint8_t* buf = nullptr;  // the datagram, its header decrypted in place
    std::size_t len = 0;
    std::size_t headroom = 0;  // writable bytes before buf, where a relayed header may grow
    const struct sockaddr* sender = nullptr;
    socklen_t sender_len = 0;
    wire_sock sender_sock{};
    int socket = -1;
    int64_t now = 0;
    common_header cmn{};  // ttl already decremented when a handler sees it
    std::size_t position = 0;   // where the body starts in buf
    std::size_t remaining = 0;  // bytes from there to the end
    community_entry* comm = nullptr;
    key_used_kind key_used = KEY_USED_PLAIN;
    time_stamp stamp = 0;
    std::array<uint8_t, AUTH_TRAILER_SIZE> trailer_check{};
    // hash64 of buf[0, checked_len) in its plain form, from the header's
    // checksum; checked_len 0: none taken.
    uint64_t checked_digest = 0;
    std::size_t checked_len = 0;
    relay_ahead ahead;
    bool from_supernode = false;
    peer_entry* sn = nullptr;  // the sender's record when a federated supernode sent it
};

// A PACKET's body and where its payload starts in the datagram.
struct packet_body : msg_packet {
    std::size_t payload_at = 0;
};

// A REGISTER_SUPER_ACK's body with the list of supernodes it carries.
struct super_ack_body : msg_register_super_ack {
    // Zeroed so that a list too short to be copied reads as zero entries.
    std::array<uint8_t, SN_LIST_MAX_BYTES> sn_list{};
};

// REGISTER_ACK carries nothing the supernode reads.
struct no_body {};
