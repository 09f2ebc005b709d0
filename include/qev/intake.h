// Intake of one datagram of the main port: which community it belongs to,
// its decoded common header, the checks every message of its type must pass,
// and the handler of that type.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "qev/header_encryption.h"
#include "qev/received.h"
#include "qev/sn_context.h"


// The intake of `len` bytes in `buf` that arrived from `sender` on `sock`.
intake intake_begin(const struct sockaddr* sender, socklen_t sender_len, int sock, uint8_t* buf,
                    std::size_t len, int64_t now);

// The rest of the path once the header is in plain form and in.comm,
// in.key_used and in.stamp say what the header told: decodes the common
// header, runs the checks of every message and of its type's row, and hands
// the decoded body to the type's handler. 0 handled or ignored, -1 dropped.
int intake_dispatch(sn_context& ctx, intake& in);

// Handles one datagram of the main socket; 0 handled or ignored, -1 dropped.
int process_udp(sn_context& ctx, const struct sockaddr* sender, socklen_t sender_len, int sock,
                uint8_t* buf, std::size_t len, int64_t now);

// A datagram as the main loop received it: `headroom` writable bytes lie
// before buf, so that a relayed frame's header can grow where it is.
struct rx_datagram {
    uint8_t* buf = nullptr;
    std::size_t len = 0;
    std::size_t headroom = 0;
    const struct sockaddr* sender = nullptr;
    socklen_t sender_len = 0;
};
// process_udp of a datagram with room before it.
int process_received(sn_context& ctx, const rx_datagram& d, int sock, int64_t now);
// process_received without its first debug line: for a datagram whose
// arrival a relay worker has logged already.
int intake_received(sn_context& ctx, const rx_datagram& d, int sock, int64_t now);

// Verifies `stamp` against the sender's last accepted stamp: that of `sn`
// when a federated supernode's record (of the table `supernodes`) is given,
// otherwise that of the edge with `sender_mac` in `edges`; with neither,
// only the clock frame is checked. The stamp is the one in the record's
// view record where its table feeds the relay view, the cell the workers
// check too (peer_replay_cell). Returns 1 or 0 as
// time_stamp_verify_and_update.
int verify_sender_time_stamp(const peer_table* edges, const peer_table* supernodes, peer_entry* sn,
                             const mac_address& sender_mac, time_stamp stamp, int allow_jitter);
