// A fixture for tests of the supernode's management port: the state with its
// defaults, the federation among the communities, the run flag, the
// management password "qev", and the two ends of the management port.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "mgmt_pair.h"
#include "qev/sn_context.h"

class mgmt_test : public ::testing::Test {
public:
    // The time of the requests, unless a test gives another; the state
    // started an hour before.
    static constexpr int64_t NOW = 1700000000;

protected:
    void SetUp() override;
    void TearDown() override;

    // One datagram to process_mgmt at `now`; every datagram it sent back.
    std::vector<std::string> request(const std::string& text, int64_t now = NOW);

    sn_context ctx;
    std::atomic<int> run_flag{1};
    mgmt_pair io;
};
