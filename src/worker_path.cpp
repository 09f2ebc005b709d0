// Interim view path: every datagram of a worker's socket goes to the control
// thread through the worker's queue, received straight into the ring's
// free item. Correct, since the control thread runs the table path on each,
// but it relays nothing in the worker.
#include "qev/worker_path.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "qev/control_queue.h"
#include "qev/log.h"
#include "qev/relay_worker.h"

namespace {

constexpr unsigned WORKER_BATCH = 64;

bool transient_receive_error(int err) {
    return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == ENOMEM ||
           err == ECONNREFUSED;
}

}  // namespace

int worker_drain(relay_worker& w, int sock, int64_t now) {
    uint8_t spill[MAX_DATAGRAM];
    for (unsigned i = 0; i < WORKER_BATCH; ++i) {
        control_item* item = control_queue_reserve(*w.queue);
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(sock, item ? item->data : spill, MAX_DATAGRAM, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return static_cast<int>(i);
            const bool transient = transient_receive_error(err);
            qlog(transient ? LOG_DEBUG : LOG_ERROR, "recvfrom() failed %d errno %d (%s)", static_cast<int>(n),
                 err, std::strerror(err));
            if (transient) return -2;
            qlog(LOG_ERROR, "WSAGetLastError(): %u", static_cast<unsigned>(err));
            return -1;
        }
        if (!item) {
            ++w.counters.drops[static_cast<std::size_t>(drop_reason::control_queue_full)];
            continue;
        }
        item->now = now;
        item->socket = sock;
        item->sender = from;
        item->sender_len = from_len;
        item->encrypted = false;
        item->len = static_cast<uint32_t>(n);
        control_queue_commit(*w.queue, nullptr);
    }
    return static_cast<int>(WORKER_BATCH);
}
