// What a run tells its user: one line per settled PING and the supernode's
// details once, as they happen, and a summary; or all of it as one JSON
// object at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "probe_run.h"

// Exit statuses.
constexpr int PROBE_ALL_ANSWERED = 0;
constexpr int PROBE_SOME_LOST = 1;
constexpr int PROBE_NONE_ANSWERED = 2;
constexpr int PROBE_BAD_USAGE_OR_ANSWER = 3;

// "1d 2h 3m"; under a minute "42s"; leading zero units are left out.
std::string uptime_text(uint32_t seconds);

struct rtt_summary {
    std::size_t sent = 0;
    std::size_t answered = 0;
    double min_ms = 0;
    double median_ms = 0;
    double max_ms = 0;
};
rtt_summary summarize(const std::vector<ping_result>& results);

int exit_status(const std::vector<ping_result>& results);

// The text lines, written to standard output as each PING is settled.
struct text_report {
    std::string target;
    bool told_supernode = false;

    void header(const probe_settings& s) const;
    void ping(const ping_result& r);
    void summary(const std::vector<ping_result>& results) const;
};

nlohmann::json json_report(const std::string& target, const probe_settings& s,
                           const std::vector<ping_result>& results);
