// What the operator tools read from a supernode in one go: the management
// commands that describe it, each asked once. supernode-ctl's status and
// metrics and each scrape of the exporter take one snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mgmt_client.h"

struct supernode_snapshot {
    bool up = false;          // every query below was answered
    std::string error;        // why not, when !up
    int64_t taken_at = 0;     // seconds since the epoch, the tool's clock
    // The members of each command's rows, framing members left out.
    nlohmann::json info;                      // info: version, start_time, main_port, mgmt_port
    std::vector<nlohmann::json> communities;  // communities
    std::vector<nlohmann::json> edges;        // edges (federated supernodes under community "-/-")
    std::vector<nlohmann::json> packetstats;  // packetstats
    std::vector<nlohmann::json> timestamps;   // timestamps (one row)
    std::vector<nlohmann::json> drops;        // drops
};

// The community under which the management port lists the federation.
constexpr const char* FEDERATION_LISTED_AS = "-/-";

supernode_snapshot take_snapshot(const mgmt_target& target);

// The Prometheus text exposition format (0.0.4) of a snapshot: qev_supernode_up
// 0 and nothing else when it is not up.
std::string metrics_text(const supernode_snapshot& s);
