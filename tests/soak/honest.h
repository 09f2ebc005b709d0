// The honest side of a soak: pairs of scripted edges in each served
// community that register, keep re-registering and send each other numbered
// frames through the supernode, checking every frame that arrives. With
// IPv6 the pairs are IPv4 to IPv4, IPv6 to IPv6 and IPv4 to IPv6 in turn.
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
    std::vector<bool> on_ipv6;  // per edge: on ::1, talking to the IPv6 socket
    std::vector<auth_token> tokens;  // what each edge registers with
    std::vector<honest_flow> flows;
    uint64_t foreign = 0;      // arrivals that are no frame of ours (hostile relays)
    uint64_t naks = 0;         // refused re-registrations
    uint64_t reg_acks = 0;
    uint64_t send_errors = 0;
};

struct honest_traffic {
    uint16_t sn_port = 0;
    bool ipv6 = false;  // the supernode listens on [::1]:sn_port too
    capture_ring* capture = nullptr;
    std::deque<honest_group> groups;
    uint64_t rounds = 0;
};

// Registers `pairs` pairs of edges in every served community; false, with
// the reason, if an edge is not admitted.
bool honest_register(honest_traffic& h, int pairs, std::string& why);
// Whether any honest edge is on IPv6.
bool honest_uses_ipv6(const honest_traffic& h);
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
    bool ipv6 = false;  // some of the edges were on IPv6
};
// key=value fields per community (sent, delivered, delivery %, ...) and per
// path between the families (path_4to6_sent, ...), and the totals over
// flows the kernel did not drop for.
honest_totals honest_report(const honest_traffic& h, std::string& fields);
