// Draining the main socket: one recvmmsg into slots with room before each
// datagram, the intake of each in arrival order, one sendmmsg (or more, when
// the handlers sent more than the send queue holds) for what they sent.
#include "qev/drain.h"

#include "qev/intake.h"
#include "qev/send.h"

namespace {

// Receives what the main socket has; returns the count, or -1 / -2 as
// receive_failed.
int receive_batch(sn_context& ctx, rx_batch& b, int sock) {
    const int n = rx_batch_receive(b, sock);
    if (n == -1 && ctx.keep_running) ctx.keep_running->store(0);
    return n;
}

// Hands each received datagram to the intake, telling it how many were
// waiting behind it; a full batch means the socket most likely holds more.
void process_batch(sn_context& ctx, rx_batch& b, int sock, int count, int64_t now) {
    for (int i = 0; i < count; ++i) {
        const unsigned behind = static_cast<unsigned>(count - 1 - i);
        ctx.rx_backlog = behind > 0 || count == static_cast<int>(RX_BATCH) ? behind + 1 : 0;
        const mmsghdr& m = b.msgs[i];
        if (m.msg_len == 0) continue;
        const rx_datagram d{b.slots[i].data(), m.msg_len, RX_HEADROOM,
                            reinterpret_cast<const struct sockaddr*>(&b.senders[i]),
                            m.msg_hdr.msg_namelen};
        process_received(ctx, d, sock, now);
    }
    ctx.rx_backlog = 0;
}

}  // namespace

module_state<rx_batch> rx_batch_create() {
    return module_state<rx_batch>(rx_batch_new(), rx_batch_free);
}

int receive_failed(sn_context& ctx, int n, bool main_socket) {
    const int r = receive_failure(n, main_socket);
    if (r == -1 && ctx.keep_running) ctx.keep_running->store(0);
    return r;
}

int drain_main_socket(sn_context& ctx, rx_batch& b, int sock, int64_t now) {
    const int n = receive_batch(ctx, b, sock);
    if (n <= 0) return n;
    // The slots hold their datagrams until the flush, so the handlers' sends
    // of frames relayed where they lie need no copy.
    tx_queue_create(ctx);
    const auto* first = reinterpret_cast<const uint8_t*>(&b.slots[0]);
    tx_open(ctx, first, first + sizeof b.slots);
    process_batch(ctx, b, sock, n, now);
    tx_close(ctx);
    return n;
}
