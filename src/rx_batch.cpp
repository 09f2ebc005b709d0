// The receive side of a batched drain (rx_batch.h).
#include "qev/rx_batch.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "qev/log.h"

namespace {

// Errors after which the socket is still fine: the datagram is lost, the
// server goes on. ECONNREFUSED is what Linux reports on a UDP socket after an
// earlier send drew an ICMP port-unreachable.
bool transient_receive_error(int err) {
    return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS ||
           err == ENOMEM || err == ECONNREFUSED;
}

}  // namespace

rx_batch* rx_batch_new() {
    return new (std::nothrow) rx_batch();
}

void rx_batch_free(rx_batch* b) {
    delete b;
}

int rx_batch_receive(rx_batch& b, int sock, bool empty_is_zero) {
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
    if (empty_is_zero && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return receive_failure(n, true);
}

int receive_failure(int n, bool main_socket) {
    int err = errno;
    if (transient_receive_error(err)) {
        qlog(LOG_DEBUG, "recvfrom() failed %d errno %d (%s)", n, err, std::strerror(err));
        return -2;
    }
    qlog(LOG_ERROR, "recvfrom() failed %d errno %d (%s)", n, err, std::strerror(err));
    // Operators grep for this exact pair of lines; this platform has no
    // WSAGetLastError, so the second shows errno again.
    if (main_socket) qlog(LOG_ERROR, "WSAGetLastError(): %u", static_cast<unsigned>(err));
    return -1;
}
