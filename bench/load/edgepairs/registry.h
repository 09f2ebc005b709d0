// edgepairs: every edge's registration, as a real edge keeps it up. The
// edges of the pairs (indices 0..2P-1, a socket each) and the idle edges
// (2P.., registration only, spread over shared sockets) register first, and
// then each again every interval, spread evenly over it; an unanswered one
// is repeated after the retry time, and a RE_REGISTER_SUPER makes the edge
// that got it register at once. What the answers tell is counted: NAKs,
// RE_REGISTER_SUPER, a supernode MAC or an address of the edge other than
// the last ACK's, and after each timed command the time until each edge
// had an ACK of a registration sent after the command began.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "edges.h"
#include "frames.h"
#include "hooks.h"

struct reg_state {
    int64_t sent_ns = 0;   // the last REGISTER_SUPER
    int64_t acked_ns = 0;  // the last ACK
    uint64_t sn_mac = 0;   // that ACK's supernode MAC, packed (0: none yet)
    uint64_t sock = 0;     // the address it reported for the edge, packed
};

struct registry {
    const edge_set* set = nullptr;
    int pairs = 0;
    int64_t total = 0;  // every edge, the pairs' and the idle ones
    uint32_t run_cookie = 0;
    int64_t interval_ns = 0;
    int64_t retry_ns = 0;
    std::vector<int> idle_fds;
    std::vector<uint16_t> idle_ports;
    std::vector<reg_state> st;
    // Per timed command, per edge: ms from the command's start to the first
    // ACK of a registration sent after it; -1 while there is none.
    const std::deque<timed_command>* hooks = nullptr;
    std::vector<std::vector<int32_t>> since_hook;
};

struct reg_tally {
    uint64_t sent = 0;
    uint64_t send_errors = 0;
    uint64_t acks = 0;
    uint64_t naks = 0;
    uint64_t re_register = 0;
    uint64_t mac_changes = 0;
    uint64_t address_changes = 0;
    uint64_t unmatched = 0;  // an answer naming no edge of this socket
};
void reg_tally_add(reg_tally& into, const reg_tally& from);

// The idle edges' sockets and every edge's state; false (and a message)
// when a socket cannot be opened.
bool registry_open(registry& r, const edge_set& set, const run_settings& s,
                   const std::deque<timed_command>& hooks);
void registry_close(registry& r);

int registry_fd(const registry& r, int64_t edge);
mac_address registry_mac(const registry& r, int64_t edge);

bool registry_send(registry& r, int64_t edge, int64_t now_ns, reg_tally& t);
// Takes an answer that socket `fd` got (edge_hint: the edge of that socket,
// -1 for a shared one). 1 for an ACK of an edge of that socket, -1 for its
// NAK, 0 for anything else.
int registry_answer(registry& r, int fd, int64_t edge_hint, const arrival& a, int64_t now_ns, reg_tally& t);

struct registration_result {
    int64_t acked = 0;
    int64_t naks = 0;
    double ms = 0;  // from the first REGISTER_SUPER to the last ACK
};
// Registers every edge: at most REG_IN_FLIGHT registrations in flight, each
// tried up to 4 times 500 ms apart, 10 s and 1 s per 5000 edges at most.
registration_result registry_register_all(registry& r, reg_tally& t);

// One thread's share of the re-registrations: its edges, in the order they
// come due.
struct reg_schedule {
    std::vector<int64_t> edges;
    int64_t start_ns = 0;
    uint64_t done = 0;
    std::deque<std::pair<int64_t, int64_t>> waiting;  // (edge, sent_ns) to repeat if unanswered
};
// Sends what has come due by now_ns.
void schedule_tick(registry& r, reg_schedule& sch, int64_t now_ns, reg_tally& t);

// Per timed command that ran: how many edges had an ACK after it, the
// median and the largest time until then (ms).
struct rereg_summary {
    int64_t edges = 0;
    double p50_ms = -1;
    double all_ms = -1;  // -1 unless every edge had one
};
rereg_summary registry_rereg(const registry& r, std::size_t hook);
