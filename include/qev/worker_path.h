// The view path: what a relay worker runs on each datagram of its sockets.
// The same checks in the same order as the context's intake, with the same
// log lines and drop counters (into the worker's counters), over the relay
// view only: PACKET and REGISTER relayed, QUERY_PEER answered when its
// target is in the view, PING answered; everything else, and whatever
// needs control state, handed to the control thread through the worker's
// control queue.
#pragma once

#include <cstdint>

#include "qev/relay_worker.h"

// The view path's state of one worker: sender memory, junk budget, fan-out
// state, send queue and receive batch (about a megabyte); nullptr without
// memory. The worker's relay_worker::path.
worker_path* worker_path_create(const worker_config& config);
void worker_path_destroy(worker_path* path);

// One batch of the worker's socket `sock` (one of w.sock4, w.sock6): one
// recvmmsg into the worker's receive batch, each datagram through the view
// path or handed over, one sendmmsg (more when the batch sent more than the
// send queue holds) of what they produced, and a wake-up of the control
// thread when something was handed over. The caller is online in w.qsbr
// and passes its quiescent point after the call. Returns the count of
// datagrams (0, without a log line, when nothing was waiting), or -1 after
// a fatal receive error (logged), -2 after a transient one (logged).
int worker_drain(relay_worker& w, int sock, int64_t now);
