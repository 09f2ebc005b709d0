// The state of a round of the purge in slices (purge.h says how it walks),
// kept in the context.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "qev/wire_types.h"

constexpr int64_t PURGE_SLICE_NS = 2'000'000;
constexpr unsigned PURGE_CLOCK_EVERY = 64;
constexpr unsigned PURGE_ROUND_RESTARTS = 2;
constexpr std::size_t PURGE_PLACES = 4;

struct purge_round {
    int64_t (*clock_ns)() = nullptr;  // nullptr: the monotonic clock
    int64_t slice_ns = PURGE_SLICE_NS;
    bool active = false;
    uint8_t phase = 0;       // in the community in hand: 0 edges, 1 associations
    unsigned walk_lost = 0;  // how often the community's walk lost its place this round
    unsigned restarts = 0;
    // The walk goes on from the first of these records still there (found
    // by key; the pointer is compared, never followed); none: from the
    // first record.
    uint8_t next_count = 0;
    std::array<mac_address, PURGE_PLACES> next{};
    std::array<const void*, PURGE_PLACES> next_record{};
    std::size_t edges_removed = 0;
    std::size_t associations_removed = 0;
    // What management shows: the longest slice since start-up, and how many
    // slices and rounds ran.
    int64_t longest_slice_ns = 0;
    uint64_t slices = 0;
    uint64_t rounds = 0;
};
