// Draining the main socket: one recvmmsg into slots with room before each
// datagram, the intake of each in arrival order, one sendmmsg (or more, when
// the handlers sent more than the send queue holds) for what they sent.
#include "qev/drain.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "qev/intake.h"
#include "qev/log.h"
#include "qev/tx_queue.h"

struct rx_batch {
    rx_slot slots[RX_BATCH];
    struct sockaddr_storage senders[RX_BATCH];
    struct iovec iov[RX_BATCH];
    struct mmsghdr msgs[RX_BATCH];
};

namespace {

void free_rx_batch(rx_batch* b) {
    delete b;
}

// Errors after which the socket is still fine: the datagram is lost, the
// server goes on. ECONNREFUSED is what Linux reports on a UDP socket after an
// earlier send drew an ICMP port-unreachable.
bool transient_receive_error(int err) {
    return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS ||
           err == ENOMEM || err == ECONNREFUSED;
}

// Receives what the main socket has; returns the count, or -1 / -2 as
// receive_failed.
int receive_batch(sn_context& ctx, rx_batch& b, int sock) {
    for (unsigned i = 0; i < RX_BATCH; ++i) {
        b.iov[i] = {b.slots[i].data(), MAX_DATAGRAM};
        b.msgs[i] = {};
        b.msgs[i].msg_hdr.msg_name = &b.senders[i];
        b.msgs[i].msg_hdr.msg_namelen = sizeof b.senders[i];
        b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
        b.msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(sock, b.msgs, RX_BATCH, MSG_DONTWAIT, nullptr);
    if (n >= 0) return n;
    return receive_failed(ctx, n, true);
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
    return module_state<rx_batch>(new rx_batch(), free_rx_batch);
}

int receive_failed(sn_context& ctx, int n, bool main_socket) {
    int err = errno;
    if (transient_receive_error(err)) {
        qlog(LOG_DEBUG, "recvfrom() failed %d errno %d (%s)", n, err, std::strerror(err));
        return -2;
    }
    qlog(LOG_ERROR, "recvfrom() failed %d errno %d (%s)", n, err, std::strerror(err));
    // Operators grep for this exact pair of lines; this platform has no
    // WSAGetLastError, so the second shows errno again.
    if (main_socket) qlog(LOG_ERROR, "WSAGetLastError(): %u", static_cast<unsigned>(err));
    if (ctx.keep_running) ctx.keep_running->store(0);
    return -1;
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
