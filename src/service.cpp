// Notifications to the service manager and the SIGHUP reload.
#include "qev/service.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "qev/community_list.h"
#include "qev/log.h"

#ifdef QEV_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

// Reports readiness, reloads, stopping, a status line and watchdog pings to the service manager;
// without systemd support the notifications do nothing. service_ready comes first, since it sets
// the watchdog interval and the deadlines in service_notifier that service_wait_ms and
// service_tick work from. Watchdog deadlines use the monotonic clock in microseconds, status
// deadlines the caller's time in seconds.
std::atomic<int> service_reload_requested{0};

namespace {

void notify(const char* state) {
#ifdef QEV_HAVE_SYSTEMD
    sd_notify(0, state);
#else
    (void)state;
#endif
}

int64_t monotonic_us() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void send_status(service_notifier& n, const sn_context& ctx, int64_t now) {
    // The deadline moves on even when the line is unchanged and nothing is sent.
    n.next_status_s = now + SERVICE_STATUS_INTERVAL_SECONDS;
    std::string line = service_status_line(ctx);
    if (line == n.last_status) return;
    n.last_status = line;
    notify(("STATUS=" + line).c_str());
}

}  // namespace

bool service_notifications_built() {
#ifdef QEV_HAVE_SYSTEMD
    return true;
#else
    return false;
#endif
}

std::string service_status_line(const sn_context& ctx) {
    const std::size_t communities = ctx.communities.size() - (ctx.federation ? 1 : 0);
    const std::size_t supernodes = ctx.federation ? ctx.federation->edges.size() : 0;
    char line[192];
    std::snprintf(line, sizeof line, "communities %zu, edges %zu, federated supernodes %zu, relay workers %zu",
                  communities, ctx.communities.hooks().edge_total, supernodes, ctx.threads.workers);
    return line;
}

void service_ready(service_notifier& n, const sn_context& ctx, int64_t now) {
    n.watchdog_interval_us = 0;
#ifdef QEV_HAVE_SYSTEMD
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) n.watchdog_interval_us = static_cast<int64_t>(usec);
#endif
    // Pinged at half the interval, as the service manager expects.
    n.next_watchdog_us = monotonic_us() + n.watchdog_interval_us / 2;
    notify("READY=1");
    // Forgetting the last line makes the first status go out even if its text is the same.
    n.last_status.clear();
    send_status(n, ctx, now);
}

void service_stopping() {
    notify("STOPPING=1");
}

int service_wait_ms(const service_notifier& n, int limit_ms) {
    if (n.watchdog_interval_us <= 0) return limit_ms;
    const int64_t left_us = n.next_watchdog_us - monotonic_us();
    if (left_us <= 0) return 0;
    // Rounded up so the loop does not wake just before the deadline: 1500 us left gives 2 ms.
    const int64_t left_ms = (left_us + 999) / 1000;
    return left_ms < limit_ms ? static_cast<int>(left_ms) : limit_ms;
}

void service_tick(service_notifier& n, const sn_context& ctx, int64_t now) {
    if (n.watchdog_interval_us > 0) {
        const int64_t t = monotonic_us();
        if (t >= n.next_watchdog_us) {
            notify("WATCHDOG=1");
            // Counted from now, not from the missed deadline, so a late tick sends one ping and
            // not a burst.
            n.next_watchdog_us = t + n.watchdog_interval_us / 2;
        }
    }
    if (now >= n.next_status_s) send_status(n, ctx, now);
}

void service_reload(service_notifier& n, sn_context& ctx, int64_t now) {
    char reloading[64];
    std::snprintf(reloading, sizeof reloading, "RELOADING=1\nMONOTONIC_USEC=%lld",
                  static_cast<long long>(monotonic_us()));
    notify(reloading);
    qlog(LOG_NORMAL, "reloading the community list on SIGHUP");
    const int result = reload_community_list(ctx);
    if (result != 0) qlog(LOG_WARNING, "%s", result == RELOAD_NO_FILE ? RELOAD_NO_FILE_TEXT : RELOAD_FAILED_TEXT);
    // Sent after a failed reload too, because the service manager waits for it to end the
    // reloading state.
    notify("READY=1");
    send_status(n, ctx, now);
}
