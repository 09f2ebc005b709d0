// Snapshots for unit tests: a state to take one of (a community list, edges,
// associations, supernodes on a real main socket), a fresh state to restore
// it into, and the records of a snapshot taken apart and put together again
// with a valid checksum, so that a test can damage what the checksum does
// not catch.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qev/sn_context.h"
#include "temp_dir.h"

struct snapshot_record_bytes {
    uint8_t type = 0;
    std::vector<uint8_t> payload;
};
// The records of a whole snapshot (its head is not checked).
std::vector<snapshot_record_bytes> snapshot_records(const std::vector<uint8_t>& snapshot);
// A snapshot of these records, with its head and checksum.
std::vector<uint8_t> snapshot_of_records(const std::vector<snapshot_record_bytes>& records);

// A state as start-up leaves it before any datagram: defaults, -F name,
// the community list text (none when empty) loaded, a main socket bound to
// 127.0.0.1.
void make_started_state(sn_context& ctx, const temp_dir& dir, const std::string& list,
                        const std::string& federation = "");

// An edge of `comm` reached through the main socket, at 127.0.0.1:port.
peer_entry& add_snapshot_edge(sn_context& ctx, community_entry& comm, uint8_t last_mac_byte, uint16_t port,
                              int64_t last_seen);
// A supernode record of the federation at 127.0.0.1:port, in use.
peer_entry& add_snapshot_supernode(sn_context& ctx, uint8_t last_mac_byte, uint16_t port, int64_t last_seen);

// The two states of a restart: `before`, whose snapshot is taken, and
// `after`, a fresh start that restores it. Both are checked against their
// relay views at the end.
class snapshot_test : public ::testing::Test {
public:
    static constexpr int64_t NOW = 1700000000;

protected:
    void TearDown() override;
    // Restores `snap` into `after` at `now`; the log lines it wrote go to
    // `log`.
    bool restore(const std::vector<uint8_t>& snap, int64_t now = NOW + 5);
    std::vector<uint8_t> take(int64_t now = NOW);

    temp_dir dir;
    sn_context before;
    sn_context after;
    std::string log;
};
