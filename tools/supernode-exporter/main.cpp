// supernode-exporter: serves the supernode's metrics to Prometheus and a
// status page to people, over HTTP, from the management port's read
// commands. It needs no management password: it never writes.
#include <CLI/CLI.hpp>
#include <cmath>
#include <iostream>
#include <string>

#include "mgmt_client.h"
#include "server.h"

int main(int argc, char** argv) {
    CLI::App app{"Serves a supernode's Prometheus metrics (/metrics) and a status page (/) over HTTP.",
                 "supernode-exporter"};
    exporter_options o;
    std::string listen = "127.0.0.1:9645";
    double timeout = o.target.timeout_seconds;
    double interval = 5;
    app.add_option("--listen", listen, "Address and port to serve HTTP on; an IPv6 address in brackets, [::1]:9645")
        ->capture_default_str();
    app.add_option("--host", o.target.host, "Host of the supernode's management port")->capture_default_str();
    app.add_option("--port", o.target.port, "The supernode's management port")->capture_default_str();
    app.add_option("--timeout", timeout, "Seconds to wait for each management answer")
        ->check(CLI::Range(0.1, 60.0))
        ->capture_default_str();
    app.add_option("--sample-interval", interval, "Seconds between two samples of the plotted rates")
        ->check(CLI::Range(0.2, 60.0))
        ->capture_default_str();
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
    o.target.timeout_seconds = timeout;
    o.sample_interval = std::chrono::milliseconds(std::lround(interval * 1000));
    o.refresh_seconds = 5;
    return run_exporter(o);
}
