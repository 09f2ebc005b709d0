// supernode-exporter: serves the supernode's metrics to Prometheus and a
// status page to people, over HTTP, from the management port's read
// commands. It needs no management password: it never writes.
#include <CLI/CLI.hpp>
#include <cmath>
#include <iostream>
#include <string>

#include <unistd.h>

#include "mgmt_client.h"
#include "server.h"

int main(int argc, char** argv) {
    CLI::App app{"Serves a supernode's Prometheus metrics (/metrics) and a status page (/) over HTTP.",
                 "supernode-exporter"};
    exporter_options o;
    std::string listen = "127.0.0.1:9645";
    double timeout = o.target.timeout_seconds;
    double interval = 5;
    double stale_after = 0;  // unset: three poll intervals
    app.add_option("--listen", listen, "Address and port to serve HTTP on; an IPv6 address in brackets, [::1]:9645")
        ->capture_default_str();
    app.add_option("--host", o.target.host, "Host of the supernode's management port")->capture_default_str();
    app.add_option("--port", o.target.port, "The supernode's management port")->capture_default_str();
    app.add_option("--timeout", timeout, "Seconds to wait for each management answer")
        ->check(CLI::Range(0.1, 60.0))
        ->capture_default_str();
    // --sample-interval is its older name, from when only the plot was sampled.
    app.add_option("--poll-interval,--sample-interval", interval,
                   "Seconds between two polls of the supernode, which feed /metrics, the page and its plot")
        ->check(CLI::Range(0.2, 60.0))
        ->capture_default_str();
    app.add_option("--stale-after", stale_after,
                   "Seconds a poll's snapshot is served when later polls fail; then qev_supernode_up is 0 "
                   "(default: three poll intervals)")
        ->check(CLI::Range(0.5, 3600.0));
    // The same command line as supernode-ctl's; every request is a read, so
    // the password is checked for being readable and never sent.
    std::string password_file;
    app.add_option("--password-file", password_file, "File whose first line is the management password (not needed)");
    app.set_version_flag("--version", "supernode-exporter " QEV_VERSION);
    CLI11_PARSE(app, argc, argv);

    std::string error;
    const auto address = parse_listen_address(listen, error);
    if (!address) {
        std::cerr << "supernode-exporter: --listen " << error << "\n";
        return 2;
    }
    o.listen = *address;
    if (!password_file.empty() && !management_password(password_file, error)) {
        std::cerr << "supernode-exporter: " << error << "\n";
        return 2;
    }
    if (stale_after == 0) stale_after = 3 * interval;
    if (stale_after <= interval) {
        std::cerr << "supernode-exporter: --stale-after must be longer than --poll-interval\n";
        return 2;
    }
    o.target.timeout_seconds = timeout;
    o.poll_interval = std::chrono::milliseconds(std::lround(interval * 1000));
    o.stale_after = std::chrono::milliseconds(std::lround(stale_after * 1000));
    char host_name[256] = "";
    if (::gethostname(host_name, sizeof host_name - 1) == 0) o.local_host_name = host_name;
    o.refresh_seconds = 5;
    return run_exporter(o);
}
