#include "server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "page.h"
#include "plot.h"
#include "poller.h"
#include "snapshot.h"

namespace {

constexpr auto PLOT_WINDOW = std::chrono::minutes(10);

std::string target_text(const mgmt_target& t) { return listen_address{t.host, t.port}.text(); }

// Both paths answer from the poller's latest snapshot: no request waits for
// the supernode, however many arrive and whatever it does.
void add_routes(httplib::Server& svr, const poller& polls, const exporter_options& o) {
    svr.Get("/metrics", [&polls](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(metrics_text(*polls.serve().snapshot), "text/plain; version=0.0.4; charset=utf-8");
    });
    svr.Get("/", [&polls, &o](const httplib::Request&, httplib::Response& res) {
        const served_snapshot served = polls.serve();
        page_context c;
        c.target = target_text(o.target);
        c.host = shown_host(o.target.host, o.local_host_name);
        c.refresh_seconds = o.refresh_seconds;
        c.latest_failure = served.latest_failure;
        c.latest_busy = served.latest_busy;
        c.stale_after_seconds = static_cast<int>(std::lround(static_cast<double>(o.stale_after.count()) / 1000));
        plot_geometry g;
        g.window_ms = std::chrono::milliseconds(PLOT_WINDOW).count();
        c.plot_svg = rate_plot_svg(polls.points(), steady_ms(), g);
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        // Nothing on the page runs or loads: no script, no frame, no request.
        res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
        res.set_content(render_page(*served.snapshot, c), "text/html; charset=utf-8");
    });
    svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 404) res.set_content("not found\n", "text/plain; charset=utf-8");
    });
}

// cpp-httplib, as built for the system, listens with a backlog of 5: when
// more scrapers connect at once, the kernel drops the SYNs past it and
// those clients wait a second for their retry. Linux takes a second listen()
// on a listening socket as its new backlog; the library does not hand the
// socket out, so it is found as this process's listening socket on `port`.
void widen_backlog(int port) {
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const int last = static_cast<int>(std::min<long>(open_max > 0 ? open_max : 1024, 65536));
    for (int fd = 0; fd < last; ++fd) {
        int listening = 0;
        socklen_t len = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
        sockaddr_storage a{};
        len = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
        const int bound = a.ss_family == AF_INET    ? ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port)
                          : a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port)
                                                    : -1;
        if (bound == port) ::listen(fd, SOMAXCONN);
    }
}

// Binds the listening socket; the port actually bound (for port 0, the one
// the system chose), or -1.
int bind_listener(httplib::Server& svr, const listen_address& a) {
    errno = 0;
    const int port = a.port == 0 ? svr.bind_to_any_port(a.host) : svr.bind_to_port(a.host, a.port) ? a.port : -1;
    if (port > 0) widen_backlog(port);
    return port;
}

}  // namespace

int run_exporter(const exporter_options& o) {
    // Signals go to the waiting thread below only; blocked before any
    // thread (poller, HTTP workers) starts, so that every thread inherits it.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    httplib::Server svr;
    svr.set_keep_alive_timeout(2);
    svr.set_read_timeout(5);
    svr.set_write_timeout(5);
    const std::size_t capacity =
        static_cast<std::size_t>(std::chrono::milliseconds(PLOT_WINDOW) / o.poll_interval) + 2;
    poller polls(o.target, o.poll_interval, o.stale_after, capacity);
    add_routes(svr, polls, o);

    const int port = bind_listener(svr, o.listen);
    if (port < 0) {
        const int err = errno;
        std::cerr << "supernode-exporter: cannot listen on " << o.listen.text()
                  << (err ? std::string(": ") + std::strerror(err) : std::string()) << "\n";
        return 1;
    }
    listen_address bound = o.listen;
    bound.port = static_cast<uint16_t>(port);
    std::cout << "supernode-exporter: listening on http://" << bound.text() << "/ for the supernode at "
              << target_text(o.target) << std::endl;
    polls.start();

    std::atomic<bool> served{false};
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        // listen_after_bind() may not have begun yet, and stop() does
        // nothing until it has: wait (bounded) until it runs, then stop it
        // once (a second stop() of the same run is not allowed).
        for (int i = 0; i < 500 && !served; ++i) {
            if (svr.is_running()) {
                svr.stop();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const bool ok = svr.listen_after_bind();
    served = true;
    // A failure rather than a signal: wake the waiter ourselves.
    if (!ok) pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    polls.stop();
    if (!ok) {
        std::cerr << "supernode-exporter: serving on " << bound.text() << " failed\n";
        return 1;
    }
    return 0;
}
