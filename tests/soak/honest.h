// The honest side of a soak: pairs of scripted edges in each served
// community that register, keep re-registering and send each other numbered
// frames through the supernode, checking every frame that arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "soak.h"
#include "test_edge.h"

// Frames one edge sends another; `seen` marks the sequence numbers that
// arrived intact.
struct honest_flow {
    std::size_t from = 0;
    std::size_t to = 0;
    uint32_t sent = 0;
    uint64_t delivered = 0;
    uint64_t duplicates = 0;  // a frame seen again (a replay the supernode relayed)
    std::vector<uint8_t> seen;
};

struct honest_group {
    soak_community community;
    std::deque<test_edge> edges;
    std::vector<auth_token> tokens;  // what each edge registers with
    std::vector<honest_flow> flows;
    uint64_t foreign = 0;      // arrivals that are no frame of ours (hostile relays)
    uint64_t naks = 0;         // refused re-registrations
    uint64_t reg_acks = 0;
    uint64_t send_errors = 0;
};

struct honest_traffic {
    uint16_t sn_port = 0;
    capture_ring* capture = nullptr;
    std::deque<honest_group> groups;
    uint64_t rounds = 0;
};

// Registers `pairs` pairs of edges in every served community; false, with
// the reason, if an edge is not admitted.
bool honest_register(honest_traffic& h, int pairs, std::string& why);
// Sends one frame on every flow (and now and then a re-registration), then
// reads whatever has arrived, until `stop`; then reads on until `quiet`
// passes without an arrival.
void honest_run(honest_traffic& h, const std::atomic<bool>& stop, std::chrono::milliseconds tick,
                std::chrono::milliseconds quiet);

struct honest_totals {
    uint64_t sent = 0;
    uint64_t delivered = 0;
    uint64_t excluded = 0;  // frames of flows whose receiver's socket overflowed
    // The lowest delivery of any community, in percent (0 for a community
    // with nothing counted).
    double worst_pct = 100.0;
};
// key=value fields per community (sent, delivered, delivery %, ...) and the
// totals over flows the kernel did not drop for.
honest_totals honest_report(const honest_traffic& h, std::string& fields);
