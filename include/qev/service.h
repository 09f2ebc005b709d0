// What a service manager is told about the supernode (readiness, reloads,
// stopping, a status line, watchdog pings), and the reload it asks for with
// SIGHUP. Without a service manager (no NOTIFY_SOCKET), or in a build
// without libsystemd, nothing is sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "qev/sn_context.h"

// The main loop's part of the notifications: when the next watchdog ping and
// status line are due, and the status line last sent.
struct service_notifier {
    int64_t watchdog_interval_us = 0;  // 0: no watchdog asked for
    int64_t next_watchdog_us = 0;
    int64_t next_status_s = INT64_MIN;
    std::string last_status;
};

// Seconds between two looks at the status line; it is sent only when it
// changed.
constexpr int64_t SERVICE_STATUS_INTERVAL_SECONDS = 5;

// Whether this build can notify at all (it was built with libsystemd).
bool service_notifications_built();

// Set by the signal thread on SIGHUP, taken by the main loop.
extern std::atomic<int> service_reload_requested;

// Reads WATCHDOG_USEC and sends READY=1 with a first status line.
void service_ready(service_notifier& n, const sn_context& ctx, int64_t now);
void service_stopping();
// The longest the main loop may wait for datagrams before the next ping is
// due, in milliseconds; at most `limit_ms`.
int service_wait_ms(const service_notifier& n, int limit_ms);
// Once per pass: the watchdog ping and the status line when they are due.
void service_tick(service_notifier& n, const sn_context& ctx, int64_t now);
// The one-line summary: communities, edges, federated supernodes, relay workers.
std::string service_status_line(const sn_context& ctx);
// A reload of the community list as the management command does it,
// announced to the service manager: RELOADING=1 before, READY=1 after.
void service_reload(service_notifier& n, sn_context& ctx, int64_t now);
