// The single-threaded main loop: wait on both sockets until the nearest
// periodic job is due, drain a batch of the main socket's datagrams and a
// bounded number of the management socket's, send the slices of long
// management replies, then run the periodic jobs that are due.
#include "qev/main_loop.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "qev/drain.h"
#include "qev/federation.h"
#include "qev/intake.h"
#include "qev/log.h"
#include "qev/platform.h"
#include "qev/purge.h"
#include "qev/relay_view_feed.h"
#include "qev/resolver.h"
#include "qev/service.h"
#include "qev/trial_decryption.h"
#include "qev/send.h"
#include "qev/wire_types.h"

std::atomic<int> sn_run_flag{0};

int reorder_communities(sn_context& ctx) {
    // What the workers counted in their slots of the view counts with the
    // control thread's own.
    for (auto& c : ctx.communities)
        if (rv_community* v = c.edges.hooks().view) c.decrypt_hits += relay_view_take_decrypt_hits(*v);
    if (!ctx.communities.empty()) {
        ctx.communities.stable_sort([](const community_entry& a, const community_entry& b) {
            // Larger counts first; the difference of the low 32 bits decides.
            return static_cast<int32_t>(static_cast<uint32_t>(a.decrypt_hits) -
                                        static_cast<uint32_t>(b.decrypt_hits)) > 0;
        });
        ++ctx.probe_generation;
    }
    for (auto& c : ctx.communities) c.decrypt_hits = 0;
    return 0;
}

periodic_table main_loop_jobs() {
    return {{
        {"refresh", FEDERATION_REFRESH_INTERVAL, 0,
         [](sn_context& ctx, int64_t now) {
             refresh_federation(ctx, ctx.federation, now, false);
             return true;
         }},
        {"purge", PURGE_COMMUNITIES_INTERVAL, 0,
         [](sn_context& ctx, int64_t now) {
             purge_expired_communities(ctx, now);
             return true;
         }},
        {"reorder", REORDER_INTERVAL_SECONDS, 0,
         [](sn_context& ctx, int64_t) {
             reorder_communities(ctx);
             return true;
         }},
        // More than its interval, in whole seconds.
        {"resolve", RESOLVE_CHECK_INTERVAL + 1, 0,
         [](sn_context& ctx, int64_t) {
             const bool checked = resolve_check(ctx.resolver);
             relay_view_resync_supernodes(ctx);  // the addresses it renewed in place
             return checked;
         }},
    }};
}

static bool due(const periodic_job& job, int64_t now) {
    return now - job.last_run >= job.interval;
}

void run_due_jobs(sn_context& ctx, std::span<periodic_job> jobs, int64_t now) {
    for (periodic_job& job : jobs)
        if (due(job, now) && job.run(ctx, now)) job.last_run = now;
}

int64_t periodic_wait_seconds(std::span<const periodic_job> jobs, int64_t now, bool work_due) {
    if (work_due) return 0;
    int64_t wait = MAIN_LOOP_WAIT_SECONDS;
    for (const periodic_job& job : jobs) {
        const int64_t left = job.last_run + job.interval - now;
        if (left < wait) wait = left;
    }
    return wait < 1 ? 1 : wait;
}

void request_stop(sn_context& ctx) {
    if (ctx.keep_running) ctx.keep_running->store(0);
    platform_wake();
}

static int64_t loop_now(const sn_context& ctx) {
    return ctx.clock_seconds ? ctx.clock_seconds() : time_now_seconds();
}

static bool running(const sn_context& ctx) {
    return ctx.keep_running && ctx.keep_running->load() != 0;
}

// Shutdown, in this order: the resolver thread, which may still read the
// supernode records; the sockets; every peer one by one, so that management
// hears of each; then the rest of the state, trial decryption's with it.
static void release_all(sn_context& ctx) {
    resolver_stop(ctx);
    sn_context_close_sockets(ctx);
    drop_all_peers(ctx);
    sn_context_term(ctx);
    sender_memory_release(ctx);
    trial_decryption_release(ctx);
}

namespace {

// The sockets a pass waits on: the main socket, the management socket
// (unless tests share one socket for both) and, with --listen6, the IPv6
// main socket; the index of each in the wait, -1 when absent.
struct loop_sockets {
    int socks[3];
    bool readable[3] = {false, false, false};
    int count = 0;
    int mgmt_at = -1;
    int main6_at = -1;

    explicit loop_sockets(const sn_context& ctx) {
        socks[count++] = ctx.main_sock;
        if (ctx.management_sock != ctx.main_sock) {
            mgmt_at = count;
            socks[count++] = ctx.management_sock;
        }
        if (ctx.main_sock6 >= 0) {
            main6_at = count;
            socks[count++] = ctx.main_sock6;
        }
    }
    bool ready(int at) const { return at >= 0 && readable[at]; }
};

// The requests waiting at the management socket, up to a bound; false
// after a fatal receive error. Not one request a pass but up to
// MGMT_DATAGRAMS_PER_PASS: served one a pass behind a run of reads, a write
// (a stop) waited for all of them, or was lost when the socket's buffer
// overflowed. Each read costs little now (a refusal, or the first slice of
// its reply within the pass's share), so draining them is cheap.
bool serve_management(sn_context& ctx, mgmt_datagram_fn management, int64_t now) {
    uint8_t buf[MAX_DATAGRAM + 1];
    for (unsigned i = 0; i < MGMT_DATAGRAMS_PER_PASS && running(ctx); ++i) {
        struct sockaddr_storage sender{};
        socklen_t sender_len = sizeof sender;
        ssize_t n = ::recvfrom(ctx.management_sock, buf, MAX_DATAGRAM, MSG_DONTWAIT,
                               reinterpret_cast<struct sockaddr*>(&sender), &sender_len);
        if (n < 0) {
            // The socket has been emptied.
            if (i > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            return receive_failed(ctx, static_cast<int>(n), false) != -1;
        }
        // An empty datagram is an empty request line, not a reason to stop:
        // any local process could otherwise stop the server without the
        // management password.
        buf[n] = 0;
        management(ctx, reinterpret_cast<const struct sockaddr*>(&sender), sender_len, buf,
                   static_cast<std::size_t>(n), now);
    }
    return true;
}

// What the main sockets have; false after a fatal receive error. `behind`
// when one of them had a full batch, and so most likely more waiting.
bool drain_main_sockets(sn_context& ctx, rx_batch& batch, const loop_sockets& w, int64_t now, bool& behind) {
    int drained = 0;
    if (w.ready(0) && (drained = drain_main_socket(ctx, batch, ctx.main_sock, now)) == -1) return false;
    behind = drained == static_cast<int>(RX_BATCH);
    if (w.ready(w.main6_at) && (drained = drain_main_socket(ctx, batch, ctx.main_sock6, now)) == -1) return false;
    behind = behind || drained == static_cast<int>(RX_BATCH);
    return true;
}

// The management port's share of a pass: its requests first, so that a
// short answer does not wait for the long ones, then the slices of the long
// replies with what is left. `pending` while replies remain; false after a
// fatal receive error.
bool management_share(sn_context& ctx, const mgmt_loop_hooks& m, bool readable, bool relay_behind, int64_t now,
                      bool& pending) {
    if (m.begin_pass) m.begin_pass(ctx, relay_behind);
    if (readable && m.datagram && !serve_management(ctx, m.datagram, now)) return false;
    pending = m.continue_replies && m.continue_replies(ctx, now);
    return true;
}

}  // namespace

int run_main_loop(sn_context& ctx, const mgmt_loop_hooks& management) {
    periodic_table jobs = main_loop_jobs();
    // Too large for the stack beside everything else; allocated once.
    module_state<rx_batch> batch = rx_batch_create();
    tx_queue_create(ctx);

    ctx.start_time = loop_now(ctx);
    // The clock is read once per pass; the wait starts about when the last
    // pass read it.
    int64_t now = ctx.start_time;
    service_notifier service;
    service_ready(service, ctx, now);
    bool replies_pending = false;

    while (running(ctx)) {
        loop_sockets w(ctx);
        const int64_t before = now;
        // Until the nearest job is due, and no longer than the next ping of a
        // watchdog asked for by the service manager. While management
        // replies are under way the wait only looks at the sockets.
        const int64_t wait_s = periodic_wait_seconds(jobs, now, replies_pending);
        const int wait_ms = wait_s == 0 ? 0 : service_wait_ms(service, static_cast<int>(wait_s * 1000));
        int ready = platform_wait_readable(w.socks, w.readable, w.count, wait_ms);
        now = loop_now(ctx);

        // A wait that only looked at the sockets found nothing: no time-out.
        if (ready <= 0 && !replies_pending) {
            // Operators grep for this exact text; there are no TCP
            // connections here, and nothing is closed.
            if (now - before < wait_ms / 1000 && running(ctx))
                qlog(LOG_DEBUG,
                     "falsly claimed timeout, assuming issue with tcp connection, closing them all");
            else
                qlog(LOG_DEBUG, "timeout");
        }

        bool relay_behind = false;
        if (!drain_main_sockets(ctx, *batch, w, now, relay_behind)) break;
        if (!management_share(ctx, management, w.ready(w.mgmt_at), relay_behind, now, replies_pending)) break;

        log_limit_flush();
        run_due_jobs(ctx, jobs, now);
        if (service_reload_requested.exchange(0)) service_reload(service, ctx, now);
        service_tick(service, ctx, now);
        relay_view_pass(ctx);
    }

    service_stopping();
    release_all(ctx);
    return 0;
}

int run_main_loop(sn_context& ctx, mgmt_datagram_fn management) {
    mgmt_loop_hooks hooks;
    hooks.datagram = management;
    return run_main_loop(ctx, hooks);
}
