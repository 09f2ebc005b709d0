// A relay worker over a test's context: its view, a socket of its own on an
// ephemeral port of 127.0.0.1, a control queue and the view path's state,
// so that a test can send datagrams to it and run one drain.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "loopback_endpoint.h"
#include "qev/control_queue.h"
#include "qev/relay_worker.h"
#include "qev/sn_context.h"

struct test_worker {
    // Worker `index` of the context's view, with the context's MAC,
    // version, start time, federation and broadcast bounds.
    explicit test_worker(sn_context& ctx, unsigned index = 0);
    ~test_worker();
    test_worker(const test_worker&) = delete;
    test_worker& operator=(const test_worker&) = delete;

    // Sends `bytes` from `from` to the worker's socket and runs one drain
    // at `now`; what worker_drain returns.
    int deliver(loopback_endpoint& from, const std::vector<uint8_t>& bytes, int64_t now);
    // One drain at `now` of whatever waits at the worker's socket.
    int drain(int64_t now);

    udp_client socket;  // the worker's IPv4 main socket
    std::unique_ptr<control_queue> queue;
    relay_worker w;
};
