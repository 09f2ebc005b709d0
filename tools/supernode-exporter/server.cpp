#include "server.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "page.h"
#include "plot.h"
#include "rates.h"
#include "sampler.h"
#include "snapshot.h"

namespace {

constexpr auto PLOT_WINDOW = std::chrono::minutes(10);

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string target_text(const mgmt_target& t) { return listen_address{t.host, t.port}.text(); }

// One conversation with the management port at a time, whoever asks (the
// sampler, concurrent scrapes, page views): the supernode answers on one
// thread, and the client's tag counter is not shared between threads.
class management {
public:
    explicit management(mgmt_target target) : target_(std::move(target)) {}
    supernode_snapshot snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return take_snapshot(target_);
    }
    std::optional<counter_reading> counters() {
        std::lock_guard<std::mutex> lock(mutex_);
        const mgmt_result r = mgmt_query(target_, "packetstats");
        if (r.outcome != mgmt_outcome::ok) return std::nullopt;
        return reading_of_packetstats(r.rows, steady_ms());
    }
    const mgmt_target& target() const { return target_; }

private:
    mgmt_target target_;
    std::mutex mutex_;
};

void add_routes(httplib::Server& svr, management& mgmt, const sampler& samples, const exporter_options& o) {
    svr.Get("/metrics", [&mgmt](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(metrics_text(mgmt.snapshot()), "text/plain; version=0.0.4; charset=utf-8");
    });
    svr.Get("/", [&mgmt, &samples, &o](const httplib::Request&, httplib::Response& res) {
        const supernode_snapshot snap = mgmt.snapshot();
        page_context c;
        c.target = target_text(mgmt.target());
        c.refresh_seconds = o.refresh_seconds;
        plot_geometry g;
        g.window_ms = std::chrono::milliseconds(PLOT_WINDOW).count();
        c.plot_svg = rate_plot_svg(samples.points(), steady_ms(), g);
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        // Nothing on the page runs or loads: no script, no frame, no request.
        res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
        res.set_content(render_page(snap, c), "text/html; charset=utf-8");
    });
    svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 404) res.set_content("not found\n", "text/plain; charset=utf-8");
    });
}

// Binds the listening socket; the port actually bound (for port 0, the one
// the system chose), or -1.
int bind_listener(httplib::Server& svr, const listen_address& a) {
    errno = 0;
    if (a.port == 0) return svr.bind_to_any_port(a.host);
    return svr.bind_to_port(a.host, a.port) ? a.port : -1;
}

}  // namespace

int run_exporter(const exporter_options& o) {
    // Signals go to the waiting thread below only; blocked before any
    // thread (sampler, HTTP workers) starts, so that every thread inherits it.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    management mgmt(o.target);
    httplib::Server svr;
    svr.set_keep_alive_timeout(2);
    svr.set_read_timeout(5);
    svr.set_write_timeout(5);
    const std::size_t capacity =
        static_cast<std::size_t>(std::chrono::milliseconds(PLOT_WINDOW) / o.sample_interval) + 2;
    sampler samples([&mgmt] { return mgmt.counters(); }, o.sample_interval, capacity);
    add_routes(svr, mgmt, samples, o);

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
    samples.start();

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
    samples.stop();
    if (!ok) {
        std::cerr << "supernode-exporter: serving on " << bound.text() << " failed\n";
        return 1;
    }
    return 0;
}
