// A context set up for comparing the context's datagram path with a relay
// worker's view path: communities with plain and encrypted headers and one
// with users, edges on loopback sockets, a federated supernode and an
// association, and the datagrams edges and supernodes send them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "handler_test.h"
#include "loopback_endpoint.h"
#include "qev/counters.h"
#include "test_worker.h"

constexpr int64_t WORKER_CASE_NOW = 5000;

inline mac_address worker_case_mac(uint8_t id) {
    return {0x02, 0, 0, 0, 0, id};
}

// What one path made of some datagrams: every datagram sent (the receiver's
// index and its bytes, in plain form when the header was encrypted: its
// stamp and IV are not compared), sorted, and the counters it moved.
struct path_outcome {
    std::vector<std::pair<int, std::vector<uint8_t>>> sent;
    std::array<uint64_t, DROP_REASON_COUNT> drops{};
    std::array<uint64_t, RELAYED_COUNT> relayed{};
    uint64_t fwd = 0;
    uint64_t broadcast = 0;
    uint64_t errors = 0;
    std::size_t handed_over = 0;
};

class worker_cases : public handler_test {
public:
    // The endpoints: edges a, b, c; the federated supernode; the supernode
    // an association names; a sender nobody knows.
    enum who { A, B, C, SN, FAR, STRANGER, WHO_COUNT };
    loopback_endpoint& at(who w) { return ends[w]; }

    // A PACKET, REGISTER and QUERY_PEER in plain form.
    std::vector<uint8_t> packet(const std::string& comm, uint8_t src, const mac_address& dst, std::size_t payload = 40,
                                uint16_t flags = 0, uint8_t ttl = 2) const;
    std::vector<uint8_t> reg(const std::string& comm, uint8_t src, uint8_t dst) const;
    std::vector<uint8_t> query(const std::string& comm, uint8_t src, const mac_address& target) const;
    // `plain` with its first `header_len` bytes (0: all) encrypted with the
    // community's dynamic (or static) pair and `stamp` (0: a fresh one).
    std::vector<uint8_t> sealed(const std::string& comm, std::vector<uint8_t> plain, bool dynamic = true,
                                std::size_t header_len = 0, time_stamp stamp = 0) const;

protected:
    void SetUp() override;
    void TearDown() override;

    // The datagrams from `from` through the context's path, then (with the
    // replay cells as they were before) through the worker's.
    path_outcome through_table(who from, const std::vector<std::vector<uint8_t>>& datagrams);
    path_outcome through_worker(who from, const std::vector<std::vector<uint8_t>>& datagrams);

    std::vector<time_stamp> save_replay_cells();
    void restore_replay_cells(const std::vector<time_stamp>& cells);

    community_entry* plain = nullptr;   // "plain": plain headers
    community_entry* crypt = nullptr;   // "crypt": encrypted headers
    community_entry* keyed = nullptr;   // "keyed": encrypted, with users
    std::array<loopback_endpoint, WHO_COUNT> ends;
    std::unique_ptr<test_worker> worker;

private:
    void collect(path_outcome& out);
    std::vector<uint8_t> opened(std::vector<uint8_t> d) const;
};
