// The view path's entry for the worker loop: one batch of a worker's main
// socket. (Interim: until the view path is in, every datagram goes to the
// control thread, which runs the table path on it.)
#pragma once

#include <cstdint>

struct relay_worker;

// Reads what `sock` has (without waiting), handles each datagram or hands it
// to the control thread, and sends what it produced. Returns the count of
// datagrams, or -1 after a fatal receive error (logged) or -2 after a
// transient one (logged), as drain_main_socket does.
int worker_drain(relay_worker& w, int sock, int64_t now);
