// The send queue: slots filled while a thread drains its socket, sent with
// sendmmsg in the order they were filled, each outcome reported as a sendto
// of its own would have been.
#include "qev/tx_queue.h"

#include <cerrno>
#include <cstring>
#include <new>

struct tx_slot {
    tx_note note{};
    int sock = -1;
    struct sockaddr_storage addr{};
};

struct tx_queue {
    bool open = false;
    unsigned count = 0;
    const uint8_t* lent_begin = nullptr;
    const uint8_t* lent_end = nullptr;
    tx_slot slots[TX_BATCH];
    struct iovec iov[TX_BATCH];
    struct mmsghdr msgs[TX_BATCH];
    // Where a datagram built on a handler's stack waits for the flush.
    uint8_t copies[TX_BATCH][MAX_DATAGRAM];
};

namespace {

void report_outcome(sn_counters& counters, const tx_note& note, std::size_t len, long result, int err) {
    if (note.report) note.report(counters, note, len, result, err);
}

long send_now(const tx_request& r, int& err) {
    ssize_t sent = ::sendto(r.sock, r.data, r.len, 0, r.addr, r.addr_len);
    err = sent < 0 ? errno : 0;
    return static_cast<long>(sent);
}

// Slots [first, end) all use one socket: sendmmsg sends what it can, and
// a message it refuses is reported with its error and skipped, so that
// one unreachable peer does not hold back the rest.
void send_run(sn_counters& counters, tx_queue& q, unsigned first, unsigned end) {
    unsigned i = first;
    while (i < end) {
        int n = ::sendmmsg(q.slots[i].sock, &q.msgs[i], end - i, 0);
        if (n <= 0) {
            const int err = n < 0 ? errno : EAGAIN;
            report_outcome(counters, q.slots[i].note, q.iov[i].iov_len, -1, err);
            ++i;
            continue;
        }
        for (int k = 0; k < n; ++k, ++i)
            report_outcome(counters, q.slots[i].note, q.iov[i].iov_len, static_cast<long>(q.msgs[i].msg_len), 0);
    }
}

void flush(sn_counters& counters, tx_queue& q) {
    unsigned first = 0;
    for (unsigned i = 1; i <= q.count; ++i) {
        if (i < q.count && q.slots[i].sock == q.slots[first].sock) continue;
        send_run(counters, q, first, i);
        first = i;
    }
    q.count = 0;
}

bool lent(const tx_queue& q, const tx_request& r) {
    return r.data >= q.lent_begin && r.data + r.len <= q.lent_end && r.len <= MAX_DATAGRAM;
}

}  // namespace

tx_queue* tx_queue_new() {
    return new (std::nothrow) tx_queue();
}

void tx_queue_free(tx_queue* q) {
    delete q;
}

void tx_queue_open(tx_queue& q, const uint8_t* begin, const uint8_t* end) {
    q.open = true;
    q.lent_begin = begin;
    q.lent_end = end;
}

void tx_queue_close(tx_queue& q, sn_counters& counters) {
    flush(counters, q);
    q.open = false;
    q.lent_begin = q.lent_end = nullptr;
}

void tx_queue_send(tx_queue* q, sn_counters& counters, const tx_request& r) {
    const bool fits = r.addr_len > 0 && static_cast<std::size_t>(r.addr_len) <= sizeof(sockaddr_storage);
    if (!q || !q->open || !fits || r.len > MAX_DATAGRAM) {
        // What cannot wait in a slot still goes after what does.
        if (q && q->open) flush(counters, *q);
        int err = 0;
        const long result = send_now(r, err);
        report_outcome(counters, r.note, r.len, result, err);
        return;
    }
    if (q->count == TX_BATCH) flush(counters, *q);
    const unsigned i = q->count++;
    tx_slot& s = q->slots[i];
    s.note = r.note;
    s.sock = r.sock;
    std::memcpy(&s.addr, r.addr, static_cast<std::size_t>(r.addr_len));
    const uint8_t* data = r.data;
    if (!lent(*q, r)) {
        std::memcpy(q->copies[i], r.data, r.len);
        data = q->copies[i];
    }
    q->iov[i] = {const_cast<uint8_t*>(data), r.len};
    q->msgs[i] = {};
    q->msgs[i].msg_hdr.msg_name = &s.addr;
    q->msgs[i].msg_hdr.msg_namelen = r.addr_len;
    q->msgs[i].msg_hdr.msg_iov = &q->iov[i];
    q->msgs[i].msg_hdr.msg_iovlen = 1;
}
