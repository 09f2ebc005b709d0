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
struct intake : datagram_intake<community_entry, peer_entry> {};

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
