// The receive side of a batched drain: slots with room before each
// datagram, filled by one recvmmsg. One batch per draining thread (the
// control thread's in the context's main loop, each relay worker's own).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "qev/wire_types.h"

// At most this many datagrams per drain: enough to spread the cost of the
// system calls, few enough that the management socket and the periodic
// work wait little behind a flood.
constexpr unsigned RX_BATCH = 64;

// Room before each received datagram, so that a relayed frame's header can
// take its socket field (20 bytes at most) without moving the payload.
constexpr std::size_t RX_HEADROOM = 32;

struct rx_slot {
    alignas(64) uint8_t room[RX_HEADROOM + MAX_DATAGRAM + 1];
    uint8_t* data() { return room + RX_HEADROOM; }
};

struct rx_batch {
    rx_slot slots[RX_BATCH];
    struct sockaddr_storage senders[RX_BATCH];
    struct iovec iov[RX_BATCH];
    struct mmsghdr msgs[RX_BATCH];
};

// A batch of its own (about 140 KB); nullptr without memory.
rx_batch* rx_batch_new();
void rx_batch_free(rx_batch* b);

// Receives what `sock` has, without waiting: the count, or the failure as
// receive_failure says it. With `empty_is_zero`, a socket with nothing
// waiting gives 0 without a log line (a loop that drains until the socket
// is empty meets that once per wake-up).
int rx_batch_receive(rx_batch& b, int sock, bool empty_is_zero = false);

// A failed receive (n the system's result, errno its error): logged, -1
// when the socket is gone, -2 after a transient error (the datagram is
// lost, the socket still fine). `main_socket` adds the second error line
// operators grep for.
int receive_failure(int n, bool main_socket);
