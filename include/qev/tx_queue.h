// Datagrams on their way out. While a thread drains its socket, what its
// handlers send is collected in its queue and leaves in one sendmmsg; at any
// other time (tests, the periodic work) a send goes out at once.
//
// A queue belongs to one thread: the control thread's hangs off the context
// (send.h has its forms over sn_context), each relay worker owns its own.
// The outcome of each send is counted into the counters the owner hands in.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "qev/counters.h"
#include "qev/wire_types.h"

constexpr unsigned TX_BATCH = 64;

// Why a datagram is sent: that decides the log lines and counters its
// outcome gets (the note's report function).
enum class tx_kind : uint8_t { datagram, unicast, multicast_edge, multicast_supernode };

struct tx_note;
// Gives the outcome of a send its log lines and counters: the system's
// result for `len` bytes, and the error number when it failed. The sender
// that queues a datagram names it, so the queue knows nothing of them.
using tx_report_fn = void (*)(sn_counters& counters, const tx_note& note, std::size_t len, long result,
                              int err);

// What the outcome of a send is reported with.
struct tx_note {
    tx_kind kind = tx_kind::datagram;
    wire_sock peer{};   // the peer's address for the log lines
    mac_address mac{};  // and its MAC
    tx_report_fn report = nullptr;  // nullptr: the outcome goes unreported
    relayed counts = relayed::none;  // the counter a send in full adds 1 to
};

// One datagram to send: `data` is only read before the send returns, unless
// it lies in the region the queue was opened with, which stays untouched
// until the next flush.
struct tx_request {
    int sock = -1;
    const struct sockaddr* addr = nullptr;
    socklen_t addr_len = 0;
    const uint8_t* data = nullptr;
    std::size_t len = 0;
    tx_note note{};
};

struct tx_queue;

// A queue of its own (about 140 KB), closed; nullptr without memory.
tx_queue* tx_queue_new();
void tx_queue_free(tx_queue* q);

// From now on sends are collected, and those whose bytes lie in
// [begin, end) are sent from where they are, without a copy.
void tx_queue_open(tx_queue& q, const uint8_t* begin, const uint8_t* end);
// Sends what is collected, in order, and goes back to sending at once.
void tx_queue_close(tx_queue& q, sn_counters& counters);

// Sends r now (q nullptr or closed), or queues it (flushing first when
// full). The outcome is reported into `counters` either way, once known.
void tx_queue_send(tx_queue* q, sn_counters& counters, const tx_request& r);
