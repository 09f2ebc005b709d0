#include "test_worker.h"

#include <gtest/gtest.h>
#include <poll.h>

#include "qev/relay_view.h"
#include "qev/worker_path.h"

test_worker::test_worker(sn_context& ctx, unsigned index) : queue(std::make_unique<control_queue>()) {
    w.index = index;
    w.sock4 = socket.fd();
    w.config.own_mac = ctx.own_mac;
    w.config.version_text = ctx.version_text;
    w.config.start_time = ctx.start_time;
    if (ctx.federation) w.config.federation_name = ctx.federation->community;
    w.config.broadcast = ctx.broadcast;
    w.view = &ctx.view.writer->view;
    w.queue = queue.get();
    w.path = worker_path_create(w.config);
    EXPECT_NE(w.path, nullptr);
}

test_worker::~test_worker() {
    worker_path_destroy(w.path);
}

int test_worker::deliver(loopback_endpoint& from, const std::vector<uint8_t>& bytes, int64_t now) {
    EXPECT_TRUE(from.sock.send_to(socket.port(), bytes.data(), bytes.size()));
    return drain(now);
}

int test_worker::drain(int64_t now) {
    // Loopback delivery is done when sendto returns; the poll only makes sure.
    pollfd p{w.sock4, POLLIN, 0};
    ::poll(&p, 1, 1000);
    return worker_drain(w, w.sock4, now);
}
