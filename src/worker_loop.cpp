// The relay workers' threads: start, the loop of each, and stop.
//
// Each worker waits in poll on its own main sockets and its own eventfd,
// offline for the relay view's reclamation while it waits (it holds nothing
// then), drains a batch of each readable socket with the view path (which
// wakes the control thread after a batch that queued something for it) and
// passes a quiescent point after each batch.
#include "qev/worker_loop.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qev/control_queue.h"
#include "qev/interest_notes.h"
#include "qev/log.h"
#include "qev/platform.h"
#include "qev/qsbr.h"
#include "qev/socket_group.h"
#include "qev/timestamp.h"
#include "qev/worker_path.h"

struct worker_slot {
    relay_worker* worker_ptr = nullptr;
    relay_worker& worker() const { return *worker_ptr; }
    pthread_t thread{};
    bool started = false;
    std::atomic<int>* keep_running = nullptr;
    std::atomic<bool> stopping{false};
};

namespace {

bool keep_going(const worker_slot& s) {
    return !s.stopping.load(std::memory_order_acquire) &&
           (!s.keep_running || s.keep_running->load(std::memory_order_relaxed) != 0);
}

int64_t worker_now(const relay_worker& w) {
    return w.config.clock_seconds ? w.config.clock_seconds() : time_now_seconds();
}

// A fatal receive error ends the supernode, as it did the single loop.
void fail(worker_slot& s) {
    if (s.keep_running) s.keep_running->store(0);
    control_wake(s.worker().control_wake_fd);
}

// One batch of one socket; false after a fatal error. `more` stays set while
// the socket gave something, so that the loop drains it before it waits.
bool drain_once(worker_slot& s, int sock, bool& more) {
    if (!more) return true;
    const int n = worker_drain(s.worker(), sock, worker_now(s.worker()));
    if (n == -1) {
        fail(s);
        return false;
    }
    more = n > 0;
    if (s.worker().reader) qsbr_quiescent(*s.worker().qsbr, s.worker().reader);
    return true;
}

// Drains the readable sockets batch by batch, in turn, until both are
// empty; false after a fatal error.
bool drain_ready(worker_slot& s, bool more4, bool more6) {
    const relay_worker& w = s.worker();
    while ((more4 || more6) && keep_going(s))
        if (!drain_once(s, w.sock4, more4) || !drain_once(s, w.sock6, more6)) return false;
    return true;
}

void serve(worker_slot& s) {
    relay_worker& w = s.worker();
    pollfd fds[3];
    nfds_t n = 0;
    const int at4 = w.sock4 >= 0 ? static_cast<int>(n++) : -1;
    if (at4 >= 0) fds[at4] = {w.sock4, POLLIN, 0};
    const int at6 = w.sock6 >= 0 ? static_cast<int>(n++) : -1;
    if (at6 >= 0) fds[at6] = {w.sock6, POLLIN, 0};
    const int at_wake = static_cast<int>(n++);
    fds[at_wake] = {w.wake_fd, POLLIN, 0};

    while (keep_going(s)) {
        if (w.reader) qsbr_offline(w.reader);
        const int ready = ::poll(fds, n, -1);
        if (w.reader) qsbr_online(*w.qsbr, w.reader);
        if (ready < 0) {
            if (errno == EINTR) continue;
            qlog(LOG_ERROR, "relay worker %u: poll failed: %s", w.index, std::strerror(errno));
            fail(s);
            return;
        }
        if (fds[at_wake].revents & POLLIN) control_wake_clear(w.wake_fd);
        const auto readable = [&](int at) { return at >= 0 && (fds[at].revents & (POLLIN | POLLERR)) != 0; };
        if (!drain_ready(s, readable(at4), readable(at6))) return;
    }
}

void* worker_main(void* arg) {
    worker_slot& s = *static_cast<worker_slot*>(arg);
    relay_worker& w = s.worker();
    // By the thread itself: that takes no write to /proc, which a sandboxed
    // unit might not allow.
    char name[16];
    std::snprintf(name, sizeof name, "qev-worker-%u", w.index);
    pthread_setname_np(pthread_self(), name);
    time_stamp_verify_reads_only();
    if (w.qsbr) w.reader = qsbr_register(*w.qsbr);
    if (w.qsbr && !w.reader) {
        // Without a reader's slot the view could be freed under it.
        qlog(LOG_ERROR, "relay worker %u: no reader slot left in the relay view", w.index);
        fail(s);
        return nullptr;
    }
    serve(s);
    if (w.reader) qsbr_unregister(w.reader);
    w.reader = nullptr;
    return nullptr;
}

void release_slots(worker_pool& pool, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        relay_worker& w = pool.workers[k];
        delete w.queue;
        w.queue = nullptr;
        delete w.notes;
        w.notes = nullptr;
        worker_path_destroy(w.path);
        w.path = nullptr;
        if (w.wake_fd >= 0) ::close(w.wake_fd);
        w.wake_fd = -1;
    }
    delete[] pool.slots;
    pool.slots = nullptr;
    delete[] pool.workers;
    pool.workers = nullptr;
    if (pool.control_wake_fd >= 0) ::close(pool.control_wake_fd);
    pool.control_wake_fd = -1;
    pool.count = 0;
}

void prepare(worker_slot& s, std::size_t k, const worker_pool_setup& setup, int control_wake_fd) {
    relay_worker& w = s.worker();
    w.index = static_cast<unsigned>(k);
    w.sock4 = setup.sock4 ? setup.sock4[k] : -1;
    w.sock6 = setup.sock6 ? setup.sock6[k] : -1;
    w.config = setup.config;
    w.config.workers = static_cast<unsigned>(setup.count);
    // The bounds per second are shared out, so that all workers together
    // keep to them; the copies of one frame are one worker's, so that bound
    // stays whole, and so does what a community's share holds at once:
    // senders are not spread evenly, and an honest burst lands on one worker.
    broadcast_bounds& b = w.config.broadcast;
    b.bytes_per_address = worker_share(b.bytes_per_address, setup.count);
    b.copies_at_once_of = b.copies_per_community;
    b.copies_per_community = worker_share(b.copies_per_community, setup.count);
    w.view = setup.view;
    w.qsbr = setup.qsbr;
    w.queue = new control_queue();
    w.notes = new interest_notes();
    w.control_wake_fd = control_wake_fd;
    w.wake_fd = control_wake_open();
    w.path = worker_path_create(w.config);
    s.keep_running = setup.keep_running;
}

// Wakes the workers started so far, each through its own eventfd, and
// joins them.
void stop_started(worker_pool& pool, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        pool.slots[k].stopping.store(true, std::memory_order_release);
        control_wake(pool.slots[k].worker().wake_fd);
    }
    for (std::size_t k = 0; k < count; ++k)
        if (pool.slots[k].started) pthread_join(pool.slots[k].thread, nullptr);
}

}  // namespace

uint32_t worker_share(uint32_t bound, std::size_t workers) {
    if (bound == 0 || workers <= 1) return bound;
    const uint32_t share = static_cast<uint32_t>(bound / workers);
    return share > 0 ? share : 1;
}

bool worker_pool_start(worker_pool& pool, const worker_pool_setup& setup) {
    const std::size_t count = setup.count < 1 ? 1 : setup.count > SOCKET_GROUP_MAX ? SOCKET_GROUP_MAX : setup.count;
    pool.control_wake_fd = control_wake_open();
    if (pool.control_wake_fd < 0) {
        qlog(LOG_ERROR, "unable to open the relay workers' wake-up: %s", std::strerror(errno));
        return false;
    }
    pool.workers = new relay_worker[count];
    pool.slots = new worker_slot[count];
    for (std::size_t k = 0; k < count; ++k) {
        worker_slot& s = pool.slots[k];
        s.worker_ptr = &pool.workers[k];
        prepare(s, k, setup, pool.control_wake_fd);
        if (s.worker().wake_fd < 0 || !s.worker().path) {
            qlog(LOG_ERROR, "unable to prepare relay worker %zu: %s", k, std::strerror(errno));
            stop_started(pool, k);
            release_slots(pool, k + 1);
            return false;
        }
        const int err = pthread_create(&s.thread, nullptr, worker_main, &s);
        if (err != 0) {
            qlog(LOG_ERROR, "unable to start relay worker %zu: %s", k, std::strerror(err));
            stop_started(pool, k);
            release_slots(pool, k + 1);
            return false;
        }
        s.started = true;
    }
    pool.count = count;
    return true;
}

void worker_pool_stop(worker_pool& pool) {
    if (!pool.slots) return;
    stop_started(pool, pool.count);
    release_slots(pool, pool.count);
}
