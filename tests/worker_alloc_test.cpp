// A relay worker's drain makes no heap allocation per datagram: every
// operator new of the test program is counted while batches of unicast and
// broadcast frames, registrations, PINGs and queries go through the view
// path, plain and encrypted, and datagrams are handed to the control thread.
#include <gtest/gtest.h>

#include <memory>

#include "allocation_count.h"
#include "qev/control_queue.h"
#include "qev/worker_path.h"
#include "worker_cases.h"

namespace {

class WorkerAllocation : public worker_cases {
protected:
    long allocations_while_draining(const std::vector<std::vector<uint8_t>>& datagrams) {
        // The first batch may set up what lives for the whole run.
        send_all(datagrams);
        worker->drain(WORKER_CASE_NOW);
        allocations_reset();
        for (int round = 0; round < 5; ++round) {
            send_all(datagrams);
            allocations_counting(true);
            int got = worker->drain(WORKER_CASE_NOW);
            while (got > 0) got = worker_drain(worker->w, worker->w.sock4, WORKER_CASE_NOW);
            allocations_counting(false);
            while (control_queue_front(*worker->queue)) control_queue_pop(*worker->queue);
        }
        return allocations_counted();
    }

    void send_all(const std::vector<std::vector<uint8_t>>& datagrams) {
        for (const std::vector<uint8_t>& d : datagrams) at(A).sock.send_to(worker->socket.port(), d.data(), d.size());
    }
};

TEST_F(WorkerAllocation, TheCounterCounts) {
    allocations_reset();
    allocations_counting(true);
    auto p = std::make_unique<int>(1);
    allocations_counting(false);
    EXPECT_EQ(allocations_counted(), 1);
}

TEST_F(WorkerAllocation, ADrainAllocatesNothing) {
    const mac_address all = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    constexpr std::size_t head = COMMON_HEADER_SIZE + 6 + 6 + 1 + 1;
    std::vector<std::vector<uint8_t>> datagrams;
    for (int i = 0; i < 3; ++i) {
        datagrams.push_back(packet("plain", 1, worker_case_mac(2)));
        datagrams.push_back(packet("plain", 1, all));
        datagrams.push_back(sealed("crypt", packet("crypt", 1, worker_case_mac(2)), true, head));
        datagrams.push_back(sealed("crypt", packet("crypt", 1, all), true, head));
        datagrams.push_back(sealed("keyed", packet("keyed", 1, worker_case_mac(2), 200), true, head + 16));
        datagrams.push_back(reg("plain", 1, 2));
        datagrams.push_back(query("plain", 1, mac_address{}));
        datagrams.push_back(sealed("crypt", query("crypt", 1, worker_case_mac(3))));
        datagrams.push_back(query("plain", 1, {0x02, 0, 0, 0, 0, 0x55}));  // handed over
    }
    EXPECT_EQ(allocations_while_draining(datagrams), 0);
    EXPECT_GT(worker->w.counters.fwd, 0u);
    EXPECT_GT(worker->w.counters.broadcast, 0u);
}

}  // namespace
