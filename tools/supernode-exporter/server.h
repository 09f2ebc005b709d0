// The exporter's HTTP side: /metrics and the status page on one listening
// socket, the sampler beside it, until SIGTERM or SIGINT.
#pragma once

#include <chrono>

#include "listen_address.h"
#include "mgmt_client.h"

struct exporter_options {
    listen_address listen{"127.0.0.1", 9645};
    mgmt_target target;
    std::chrono::milliseconds sample_interval{5000};
    int refresh_seconds = 5;
};

// Serves until SIGTERM or SIGINT (exit status 0), or fails to listen (a
// message on standard error, status 1).
int run_exporter(const exporter_options& options);
