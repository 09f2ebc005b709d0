// Draining the main socket: one recvmmsg into slots with room before each
// datagram, the intake of each in arrival order, one sendmmsg (or more, when
// the handlers sent more than the send queue holds) for what they sent.
#include "qev/drain.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "qev/intake.h"
#include "qev/send.h"
#include "qev/socket_group.h"

namespace {

// Receives what the main socket has; returns the count, or -1 / -2 as
// receive_failed.
int receive_batch(sn_context& ctx, rx_batch& b, int sock) {
    const int n = rx_batch_receive(b, sock);
    if (n == -1 && ctx.keep_running) ctx.keep_running->store(0);
    return n;
}

// The member of `g` that the program picks for a sender now.
int serving_member(const socket_group& g, const sockaddr_storage& sender) {
    if (sender.ss_family == AF_INET6) {
        const auto& sa = reinterpret_cast<const sockaddr_in6&>(sender);
        std::array<uint8_t, 16> addr{};
        std::memcpy(addr.data(), &sa.sin6_addr, 16);
        return g.fds[socket_group_pick6(addr, ntohs(sa.sin6_port), g.count)];
    }
    const auto& sa = reinterpret_cast<const sockaddr_in&>(sender);
    return g.fds[socket_group_pick4(ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port), g.count)];
}

// Hands each received datagram to the intake, telling it how many were
// waiting behind it; a full batch means the socket most likely holds more.
// With `serving`, each is handled as come to its sender's member of it.
void process_batch(sn_context& ctx, rx_batch& b, int sock, int count, int64_t now,
                   const socket_group* serving = nullptr) {
    for (int i = 0; i < count; ++i) {
        const unsigned behind = static_cast<unsigned>(count - 1 - i);
        ctx.rx_backlog = behind > 0 || count == static_cast<int>(RX_BATCH) ? behind + 1 : 0;
        const mmsghdr& m = b.msgs[i];
        if (m.msg_len == 0) continue;
        const rx_datagram d{b.slots[i].data(), m.msg_len, RX_HEADROOM,
                            reinterpret_cast<const struct sockaddr*>(&b.senders[i]),
                            m.msg_hdr.msg_namelen};
        process_received(ctx, d, serving ? serving_member(*serving, b.senders[i]) : sock, now);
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

int drain_batch_on(sn_context& ctx, rx_batch& b, int sock, const socket_group& serving, int64_t now) {
    if (serving.count == 0) return 0;
    const int n = rx_batch_receive(b, sock, true);
    if (n <= 0) return n;
    tx_queue_create(ctx);
    const auto* first = reinterpret_cast<const uint8_t*>(&b.slots[0]);
    tx_open(ctx, first, first + sizeof b.slots);
    process_batch(ctx, b, sock, n, now, &serving);
    tx_close(ctx);
    return n;
}

int drain_set_aside(sn_context& ctx, rx_batch& b, int sock, const socket_group& serving, int64_t now) {
    int total = 0;
    // Nothing new reaches a socket set aside: its queue only shrinks.
    for (;;) {
        const int n = drain_batch_on(ctx, b, sock, serving, now);
        if (n <= 0) return total > 0 || n == 0 ? total : n;
        total += n;
    }
}
