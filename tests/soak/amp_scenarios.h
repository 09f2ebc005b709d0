// The amplification meter's scenarios. Each starts a supernode of its own
// (the binary under test), puts spoofed state into it from the sockets of a
// victim, then sends it datagrams of every message type and counts what
// arrives at the victim's sockets per datagram sent:
//  a) K edges registered from one socket of the victim;
//  b) K edges registered from K ports of one victim address;
//  c) spoofed joins: REGISTER_SUPERs in the federation from ports of the
//     victim, and what the supernode sends them later;
//  d) a registration in a community created on demand while F supernodes
//     of our own playing are federated: the ACK over the request.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "victims.h"

struct amp_config {
    std::vector<std::string> sn_options;  // given to every supernode after the meter's own
    unsigned k = 2000;
    unsigned joins = 200;
    unsigned federated = 44;
    unsigned probes = 20;  // datagrams per row
    std::chrono::seconds join_window{32};  // how long after the joins what reaches their ports counts
    std::chrono::milliseconds quiet{300};  // a row ends once the victim heard nothing for this long
    std::chrono::milliseconds confirm_wait{3000};  // d): at most this long for the played supernodes to be asked
};

struct amp_row {
    std::string scenario;  // "a", "b", ...
    std::string what;      // the datagram sent
    uint64_t sent = 0;
    uint64_t sent_bytes = 0;
    victim_counts out;     // what reached the victim
};

// Runs the scenarios named in `which` ("abcd" for all), appending a row per
// kind of datagram; false, with the reason, when a supernode would not
// start or a socket could not be had.
bool run_amp_scenarios(const amp_config& cfg, const std::string& which, std::vector<amp_row>& rows,
                       std::string& why);

// The table: per row the datagrams and bytes toward the victim per datagram
// received, bytes per byte, the largest, and the types that arrived.
std::string amp_table(const std::vector<amp_row>& rows);
