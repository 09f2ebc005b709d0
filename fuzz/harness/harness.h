// One input through one entry of the product, as a fuzz target runs it and
// as the regression test replays the inputs that once found a fault. Each
// keeps its own state between calls; none reaches the network.
#pragma once

#include <cstddef>
#include <cstdint>

void feed_process_udp(const uint8_t* data, std::size_t size);
void feed_process_mgmt(const uint8_t* data, std::size_t size);
void feed_community_list(const uint8_t* data, std::size_t size);
void feed_regex(const uint8_t* data, std::size_t size);
void feed_options(const uint8_t* data, std::size_t size);
void feed_state_snapshot(const uint8_t* data, std::size_t size);
