// The exporter's HTTP side: /metrics and the status page on one listening
// socket, served from the poller beside it, until SIGTERM or SIGINT.
#pragma once

#include <chrono>
#include <string>

#include "listen_address.h"
#include "mgmt_client.h"

struct exporter_options {
    listen_address listen{"127.0.0.1", 9645};
    mgmt_target target;
    std::chrono::milliseconds poll_interval{5000};
    // A complete snapshot is served until it is this old; then
    // qev_supernode_up is 0.
    std::chrono::milliseconds stale_after{15000};
    int refresh_seconds = 5;
    // This machine's host name, for the page's title (see shown_host()).
    std::string local_host_name;
};

// Serves until SIGTERM or SIGINT (exit status 0), or fails to listen (a
// message on standard error, status 1).
int run_exporter(const exporter_options& options);
