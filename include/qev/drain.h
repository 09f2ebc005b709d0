// The main loop's work on its main socket after a wake-up: one bounded
// batch of datagrams read with recvmmsg, each handled in arrival order, and
// what they sent leaving together with sendmmsg.
#pragma once

#include <cstdint>

#include "qev/rx_batch.h"
#include "qev/sn_context.h"
#include "qev/wire_types.h"

// The receive slots; allocated once, released with the returned pointer.
module_state<rx_batch> rx_batch_create();

// Reads what a main socket (IPv4 or IPv6) has (without waiting), handles it
// and sends what it produced, so that nothing waits for a batch to fill.
// Returns the count of datagrams, or -1 after a fatal receive error
// (logged, run flag cleared) or -2 after a transient one (logged).
int drain_main_socket(sn_context& ctx, rx_batch& b, int sock, int64_t now);

struct socket_group;
// One batch of what waits in `sock` (without waiting), each datagram
// handled on the table path as if it had reached the member of `serving`
// that serves its sender now; the count read, 0 when none waited.
int drain_batch_on(sn_context& ctx, rx_batch& b, int sock, const socket_group& serving, int64_t now);
// Reads a main socket set aside from `serving` (socket_group.h) until it is
// empty, each datagram handled as if it had reached the member of `serving`
// that the program picks for its sender now, so that its replies, and the
// socket an edge is recorded with, are that member's. The count read, or
// -1 / -2 as drain_main_socket when the first read failed.
int drain_set_aside(sn_context& ctx, rx_batch& b, int sock, const socket_group& serving, int64_t now);

// A failed receive on the main or the management socket: -1 after a fatal
// error (logged, run flag cleared), -2 after a transient one (logged).
int receive_failed(sn_context& ctx, int n, bool main_socket);
