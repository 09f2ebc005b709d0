// What a relay worker hands to the control thread: datagrams that change
// control state (registrations with the supernode, their answers, PEER_INFO,
// the first datagram of a community whose header mode is not fixed yet,
// whatever the worker cannot decide), copied with what the worker's intake
// learned about them, since the worker's receive slot, sender storage and
// view are its own.
//
// One ring per worker, one producer (the worker) and one consumer (the
// control thread); bounded, so that a flood costs a fixed amount of memory
// and a full ring drops the datagram (control_queue_full). The sequence of
// each item lets the worker tell whether a community still has datagrams
// waiting here: while it does, that community's further datagrams from the
// worker follow through the ring, so that no flow is reordered.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qev/timestamp.h"
#include "qev/wire_types.h"

constexpr std::size_t CONTROL_QUEUE_ITEMS = 512;  // per worker; a power of two

struct control_item {
    int64_t now = 0;
    int socket = -1;  // the worker's socket it arrived on; replies leave through it
    socklen_t sender_len = 0;
    sockaddr_storage sender{};
    // What the worker's intake learned. Plain headers are taken in again
    // from the start; an encrypted one is in plain form already and resumes
    // with the community found by name.
    bool encrypted = false;
    std::array<char, 20> community{};
    int key_used = 0;  // key_used_kind
    time_stamp stamp = 0;
    std::array<uint8_t, 16> trailer_check{};
    uint64_t checked_digest = 0;
    uint32_t checked_len = 0;
    uint32_t len = 0;
    uint8_t data[MAX_DATAGRAM];
};

struct control_queue;
