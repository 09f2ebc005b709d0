// --xdp: the kernel's fast path on the named interfaces. Loaded and attached
// at start-up through BPF links that are never pinned, so that the program
// leaves the interfaces with the process, however it ends. A failure is
// logged and the supernode relays in user space alone.
#pragma once

#include <cstdint>

struct sn_context;

// Whether this build has the fast path at all.
bool xdp_built();

// Loads the program, fills its maps from the tables and attaches it to each
// interface of ctx.xdp_interfaces. false: nothing attached (logged).
bool xdp_start(sn_context& ctx);
// Detaches and frees what xdp_start made.
void xdp_stop(sn_context& ctx);

// The program's counters summed over the CPUs, by qev_xdp_counter.
struct xdp_totals {
    bool active = false;
    uint64_t counters[32] = {};
    uint64_t tx_errors = 0;      // the drivers' xdp_tx_errors, where they report one
    uint64_t write_errors = 0;   // map updates refused
    uint64_t mismatches = 0;     // the purge's reconciliation
};
void xdp_read_totals(const sn_context& ctx, xdp_totals& out);

// Once a pass of the control loop: at most once a second, reads the
// program's counters into what the management port shows (so that a
// management request makes no system call for them), and notes `now` as
// the time of the last relayed frame when the kernel relayed one since.
void xdp_pass(sn_context& ctx, int64_t now);
// The totals xdp_pass read last (all zero without the fast path).
const xdp_totals& xdp_shown(const sn_context& ctx);
// Adds what the kernel relayed to counters shown as the supernode's: frames
// forwarded (unicast) and the time of the last one.
struct sn_counters;
void xdp_add_counters(const sn_context& ctx, sn_counters& total);
// The name of a counter slot as the management port shows it.
const char* xdp_counter_name(unsigned slot);
