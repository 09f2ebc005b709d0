// A local management flood: one client asks for long replies (`r N edges`)
// many times a second and reads what comes back, while a second one asks a
// short question every second and times the answer (a row, or an error row
// such as `busy`), so that the soak can tell whether management still
// answers without sending it a `stop`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

struct mgmt_flood_config {
    uint16_t mgmt_port = 0;
    unsigned per_second = 100;  // edges requests; 0: no flood, only the probes
    std::chrono::milliseconds probe_every{1000};
    std::chrono::milliseconds probe_timeout{5000};  // then the probe counts as unanswered
};

struct mgmt_flood_counts {
    uint64_t requests = 0;
    uint64_t reply_datagrams = 0;
    uint64_t reply_bytes = 0;
    uint64_t busy = 0;  // error rows naming `busy`, to either client
    uint64_t probes = 0;
    uint64_t probes_answered = 0;
    uint64_t probe_max_ms = 0;     // the longest wait for an answer, unanswered probes included
    uint64_t probe_median_ms = 0;
};

// Runs until `stop`; the counts are filled in when it returns.
void mgmt_flood_run(const mgmt_flood_config& cfg, mgmt_flood_counts& counts, const std::atomic<bool>& stop);
// key=value fields of the counts.
std::string mgmt_flood_fields(const mgmt_flood_counts& c);
// Whether every probe was answered within the time-out.
bool mgmt_answered(const mgmt_flood_counts& c);

// Whether a management reply datagram is an error row saying `busy`.
bool is_busy_row(const std::string& row);
