// Datagrams on their way out. While the main loop drains its socket, what
// the handlers send is collected here and leaves in one sendmmsg; at any
// other time (tests, the periodic work) a send goes out at once.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "qev/sn_context.h"
#include "qev/wire_types.h"

constexpr unsigned TX_BATCH = 64;

// Why a datagram is sent: that decides the log lines and counters its
// outcome gets (the note's report function).
enum class tx_kind : uint8_t { datagram, unicast, multicast_edge, multicast_supernode };

struct tx_note;
// Gives the outcome of a send its log lines and counters: the system's
// result for `len` bytes, and the error number when it failed. The sender
// that queues a datagram names it, so the queue knows nothing of them.
using tx_report_fn = void (*)(sn_context& ctx, const tx_note& note, std::size_t len, long result,
                              int err);

// What the outcome of a send is reported with.
struct tx_note {
    tx_kind kind = tx_kind::datagram;
    wire_sock peer{};   // the peer's address for the log lines
    mac_address mac{};  // and its MAC
    tx_report_fn report = nullptr;  // nullptr: the outcome goes unreported
    relayed counts = relayed::none;  // the counter a send in full adds 1 to
};

// One datagram to send: `data` is only read before tx_send returns, unless
// it lies in the region tx_lend named, which stays untouched until the
// next flush.
struct tx_request {
    int sock = -1;
    const struct sockaddr* addr = nullptr;
    socklen_t addr_len = 0;
    const uint8_t* data = nullptr;
    std::size_t len = 0;
    tx_note note{};
};

// Gives ctx its queue (once; what the main loop does first).
void tx_queue_create(sn_context& ctx);

// From now on sends are collected, and those whose bytes lie in
// [begin, end) are sent from where they are, without a copy.
void tx_open(sn_context& ctx, const uint8_t* begin, const uint8_t* end);
// Sends what is collected, in order, and goes back to sending at once.
void tx_close(sn_context& ctx);

// Sends r now, or queues it while the queue is open (flushing it first when
// full). The outcome is reported either way, once it is known.
void tx_send(sn_context& ctx, const tx_request& r);
