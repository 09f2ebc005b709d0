// The control loop: wait on the management socket and the workers' wake-up
// until the nearest periodic job is due, take up what the relay workers
// handed over, a bounded number of the management socket's requests, the
// slices of long management replies, then run the periodic jobs that are
// due. The main sockets are the workers' (worker_loop.h).
#include "qev/main_loop.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "qev/control_resume.h"
#include "qev/drain.h"
#include "qev/exit_status.h"
#include "qev/federation.h"
#include "qev/forward_news.h"
#include "qev/forward_pacing.h"
#include "qev/intake.h"
#include "qev/log.h"
#include "qev/main_sockets.h"
#include "qev/platform.h"
#include "qev/purge.h"
#include "qev/relay_view_feed.h"
#include "qev/remote_edges.h"
#include "qev/resolver.h"
#include "qev/service.h"
#include "qev/snapshot_keep.h"
#include "qev/trial_decryption.h"
#include "qev/send.h"
#include "qev/wire_types.h"
#include "qev/worker_loop.h"
#include "qev/xdp.h"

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
        // A round starts with its first slice; the loop runs the rest a
        // slice a pass (purge.h).
        {"purge", PURGE_COMMUNITIES_INTERVAL, 0,
         [](sn_context& ctx, int64_t now) {
             purge_round_start(ctx);
             purge_slice(ctx, now);
             return true;
         }},
        // Not under a round of the purge, which walks the order it changes.
        {"reorder", REORDER_INTERVAL_SECONDS, 0,
         [](sn_context& ctx, int64_t) {
             if (purge_round_active(ctx)) return false;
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
// When a snapshot keeps the state for the next start, which waits for its
// sockets meanwhile, no record is released one by one: the process ends
// without freeing them (see the end of main).
static void release_all(sn_context& ctx, bool kept) {
    resolver_stop(ctx);
    sn_context_close_sockets(ctx);
    ctx.state_kept = kept;
    if (kept) return;
    drop_all_peers(ctx);
    sn_context_term(ctx);
    sender_memory_release(ctx);
    trial_decryption_release(ctx);
}

namespace {

// What a pass waits on: the management socket and the eventfd the workers
// write after they queued something; the index of each in the wait, -1
// when absent.
struct loop_sockets {
    int socks[2];
    bool readable[2] = {false, false};
    int count = 0;
    int mgmt_at = -1;
    int wake_at = -1;

    loop_sockets(const sn_context& ctx, const worker_pool& pool) {
        if (ctx.management_sock >= 0) {
            mgmt_at = count;
            socks[count++] = ctx.management_sock;
        }
        if (pool.control_wake_fd >= 0) {
            wake_at = count;
            socks[count++] = pool.control_wake_fd;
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

// What the workers handed over, a bounded number from each, and their notes
// of interest in our edges; true when some queue still holds more, so that
// the next wait does not block.
bool resume_handed_over(sn_context& ctx, worker_pool& pool, const loop_sockets& w, int64_t now) {
    if (w.ready(w.wake_at)) control_wake_clear(pool.control_wake_fd);
    bool behind = false;
    for (std::size_t k = 0; k < pool.count; ++k) {
        behind = control_resume_queued(ctx, *pool.workers[k].queue, CONTROL_ITEMS_PER_PASS) || behind;
        if (pool.workers[k].notes) take_interest_notes(ctx, *pool.workers[k].notes, now);
    }
    return behind;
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

// Worker K's socket of one family: member K of its group, or the one main
// socket of a context whose sockets were opened without a group (tests).
int worker_socket(const socket_group& g, int lone, std::size_t k) {
    return g.count > 0 ? g.fds[k < g.count ? k : 0] : lone;
}

// What every worker knows of the supernode (its share of the broadcast
// bounds is taken when the pool starts).
worker_config worker_config_of(const sn_context& ctx) {
    worker_config c;
    c.own_mac = ctx.own_mac;
    c.version_text = ctx.version_text;
    c.start_time = ctx.start_time;
    if (ctx.federation) c.federation_name = ctx.federation->community;
    c.broadcast = ctx.broadcast;
    c.clock_seconds = ctx.clock_seconds;
    return c;
}

// The relay workers, started once the sockets are bound, the community list
// is loaded and the view is built, and before anything is served.
//
// With them the threading model changes when there is more than one: the
// control thread (this one) remains the only writer of every table of the
// context and of the relay view built from them, while the workers relay
// PACKET, REGISTER, QUERY_PEER and PING from the view alone and hand
// everything else to this thread through their queues. With one worker the
// tables are still touched by this thread only, as they always were.
void start_workers(sn_context& ctx, worker_pool& pool) {
    const std::size_t count = ctx.main_group.count > 0 ? ctx.main_group.count : 1;
    // As many as there are sockets: a context given a lone socket (tests)
    // has one worker whatever it was set to.
    ctx.threads.workers = count;
    relay_view_use_workers(ctx);
    relay_view_pass(ctx);  // the communities of the list among the workers' trial decryption

    std::array<int, SOCKET_GROUP_MAX> sock4{};
    std::array<int, SOCKET_GROUP_MAX> sock6{};
    for (std::size_t k = 0; k < count; ++k) {
        sock4[k] = worker_socket(ctx.main_group, ctx.main_sock, k);
        sock6[k] = worker_socket(ctx.main_group6, ctx.main_sock6, k);
    }
    worker_pool_setup setup;
    setup.count = count;
    setup.sock4 = sock4.data();
    setup.sock6 = sock6.data();
    setup.config = worker_config_of(ctx);
    setup.keep_running = ctx.keep_running;
    if (ctx.view.writer) {
        setup.qsbr = ctx.view.qsbr.get();
        setup.view = &ctx.view.writer->view;
    }
    if (!worker_pool_start(pool, setup)) {
        // A thread that cannot be started is a lack of memory like any other.
        qlog(LOG_ERROR, "out of memory");
        std::_Exit(EXIT_OUT_OF_MEMORY);
    }
    ctx.threads.pool = &pool;
}

void stop_workers(sn_context& ctx, worker_pool& pool) {
    ctx.threads.pool = nullptr;
    worker_pool_stop(pool);
}

}  // namespace

int run_main_loop(sn_context& ctx, const mgmt_loop_hooks& management) {
    periodic_table jobs = main_loop_jobs();
    tx_queue_create(ctx);

    // A start that restored a snapshot goes on with the uptime it had.
    // The clock is read once per pass; the wait starts about when the last
    // pass read it. A restored start time is not now.
    int64_t now = loop_now(ctx);
    if (ctx.start_time == 0) ctx.start_time = now;
    main_sockets_drain_surplus(ctx, now);
    main_sockets_drain_backlog(ctx, now);
    // The fast path's maps are filled from the tables as they stand now, and
    // fed by the same changes as the view from here on.
    xdp_start(ctx);
    worker_pool workers;
    start_workers(ctx, workers);
    service_notifier service;
    service_ready(service, ctx, now);
    bool replies_pending = false;
    bool handed_over_behind = false;

    while (running(ctx)) {
        loop_sockets w(ctx, workers);
        const int64_t before = now;
        // Until the nearest job is due, and no longer than the next ping of a
        // watchdog asked for by the service manager. While management
        // replies are under way, the workers' queues hold more than a pass
        // took, or a round of the purge goes on, the wait only looks at the
        // sockets.
        const bool work_due = replies_pending || handed_over_behind || purge_round_active(ctx);
        const int64_t wait_s = periodic_wait_seconds(jobs, now, work_due);
        int wait_ms = wait_s == 0 ? 0 : service_wait_ms(service, static_cast<int>(wait_s * 1000));
        // Forwards waiting for their supernode's bucket: a millisecond at most.
        if (wait_ms > 1 && forward_pacing_waiting(ctx)) wait_ms = 1;
        // A repeat of news waits: a second at most.
        if (wait_ms > 1000 && forward_news_waiting(ctx)) wait_ms = 1000;
        int ready = platform_wait_readable(w.socks, w.readable, w.count, wait_ms);
        now = loop_now(ctx);

        // A wait that only looked at the sockets found nothing: no time-out.
        if (ready <= 0 && !work_due) {
            // Operators grep for this exact text; there are no TCP
            // connections here, and nothing is closed.
            if (now - before < wait_ms / 1000 && running(ctx))
                qlog(LOG_DEBUG,
                     "falsly claimed timeout, assuming issue with tcp connection, closing them all");
            else
                qlog(LOG_DEBUG, "timeout");
        }

        handed_over_behind = resume_handed_over(ctx, workers, w, now);
        if (!management_share(ctx, management, w.ready(w.mgmt_at), handed_over_behind, now, replies_pending))
            break;

        log_limit_flush();
        const uint64_t slices = ctx.purge.slices;
        run_due_jobs(ctx, jobs, now);
        if (ctx.purge.slices == slices) purge_slice(ctx, now);  // one a pass
        forward_news_pass(ctx, now);
        forward_pacing_pass(ctx);
        remote_edges_pending_pass(ctx, now);
        if (service_reload_requested.exchange(0)) service_reload(service, ctx, now);
        service_tick(service, ctx, now);
        relay_view_pass(ctx);
        xdp_pass(ctx, now);
    }

    service_stopping();
    // The run flag is clear: every worker is woken, and all are joined
    // before the sockets they serve are closed.
    stop_workers(ctx, workers);
    xdp_stop(ctx);
    // The replay cells the workers moved are still: the state is whole.
    const bool kept = snapshot_keep(ctx);
    release_all(ctx, kept);
    return 0;
}

int run_main_loop(sn_context& ctx, mgmt_datagram_fn management) {
    mgmt_loop_hooks hooks;
    hooks.datagram = management;
    return run_main_loop(ctx, hooks);
}
