// The supernode under soak: starting it, asking its management port for
// its counters, sampling its resident memory, and reading its stop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sn_process.h"

struct sn_under_soak {
    sn_process proc;
    uint16_t port = 0;
    bool ipv6 = false;  // a second main socket on [::1], on the same port
    uint16_t mgmt_port = 0;
    std::string list_path;
};

// Starts the binary on free ports with the community list at `list_path`,
// with `ipv6` listening on [::1] too; true once it reports that it runs.
// `extra` goes to the supernode after the tool's own arguments.
bool start_soak_supernode(sn_under_soak& sn, const std::string& list_path, bool ipv6,
                          const std::vector<std::string>& extra, std::string& why);

// What the supernode says it did with what it received.
struct sn_counts {
    bool answered = false;  // both requests were answered in full
    uint64_t drops = 0;     // the sum over every reason
    std::string drop_fields;  // " drop_REASON=N" for every reason above 0
    uint64_t forwarded = 0;
    uint64_t broadcast = 0;
    uint64_t reg_super = 0;
    uint64_t reg_super_naks = 0;
    uint64_t errors = 0;
    // " sn_COMMAND[_LABEL]_MEMBER=N" for the numbers in rows of packetstats
    // and of read commands that this tool does not know (record counts, say)
    std::string extra_fields;
};
sn_counts query_counts(sn_under_soak& sn);

// The records the supernode holds, from the rows it lists: edges of all
// communities, federated supernodes (the federation's rows of `edges`) and
// communities. `answered` is false when a listing came back incomplete.
struct sn_records {
    bool answered = false;
    uint64_t edges = 0;
    uint64_t supernodes = 0;
    uint64_t communities = 0;
};
sn_records query_records(sn_under_soak& sn);

// VmRSS in kB, or 0 when it cannot be read.
uint64_t resident_kb(int pid);

struct rss_samples {
    uint64_t start = 0;
    uint64_t peak = 0;
    uint64_t end = 0;
    std::vector<uint64_t> series;  // one every sampling interval, at most a few hundred kept
    void add(uint64_t kb);
};

// Stops the supernode with SIGINT and waits for it. `exit_status` is its
// status (0-255), -1 if a signal killed it, -2 if it had to be killed.
// `sanitizer` names the first sanitizer report in its output, or is empty.
struct sn_stop {
    int exit_status = -2;
    bool crashed_before = false;  // it was no longer running when the stop came
    std::string sanitizer;
};
sn_stop stop_supernode(sn_under_soak& sn);
