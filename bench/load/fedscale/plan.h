// The plan of a fedscale run and its accounting, apart from any socket:
// where each simulated edge lives, when it sends what, and which window of
// the run or which 100-ms bin around the move a frame belongs to.
#pragma once

#include <cstdint>
#include <vector>

#include "qev/wire.h"

struct fedscale_plan {
    uint32_t supernodes = 20;
    uint32_t edges = 100000;  // registering edges, the pairs' edges among them
    uint32_t pairs = 1000;    // edges 2p and 2p+1 are the two ends of pair p
    double rate = 5;          // frames a second in each direction of a pair
    double interval = 20;     // s between two registrations of one edge
    double settle = 185;      // s from the last first registration to the first window
    uint32_t windows = 3;
    double window = 20;       // s a window lasts
    // The move: edge `edges` (the mover) starts at supernode 0 and moves
    // to supernode 1 at `move_at`; edge `edges + 1` (the watcher) sits at
    // supernode 2 and streams to it at `move_rate`. Off with fewer than 3
    // supernodes.
    bool move = true;
    double move_after = 20;   // s from the end of the first registrations to the move
    double move_rate = 200;
};

// The run's times in seconds from its start. Every edge registers first
// within [0, interval); frames flow from frames_from on.
struct fedscale_times {
    double frames_from;
    double steady_from;
    double end;          // the last window's end; nothing is sent after it
    double send_until;   // frames stop a second earlier, so that none is in flight at the end
    double move_at;
};
fedscale_times plan_times(const fedscale_plan& p);

// Edges simulated: the registering ones, then the mover and the watcher.
uint32_t simulated_edges(const fedscale_plan& p);
bool move_on(const fedscale_plan& p);
// The supernode (0-based) an edge registers with at time t. A pair's two
// ends are on different supernodes, the second 1, 2, ... further on, so that
// the pairs join every two supernodes; the other edges go round.
uint32_t home_of(const fedscale_plan& p, uint32_t edge, double t);
// The other end of a pair's edge; false for an edge in no pair.
bool partner_of(const fedscale_plan& p, uint32_t edge, uint32_t& partner);

mac_address mac_of(uint32_t edge);
// The edge a MAC names, when it is one of the run's.
bool edge_of_mac(const fedscale_plan& p, const mac_address& mac, uint32_t& edge);

// Events spread evenly over a period: `items` items, each once a period,
// item i at offset i * period / items. due(t) is how many events fell in
// [start, t]; event n is item n % items in cycle n / items.
struct paced {
    double start = 0;
    double period = 1;
    uint64_t items = 1;
    uint64_t done = 0;
    uint64_t due(double t) const;
};

// Counts of one window, per supernode.
struct sn_window {
    uint64_t reg_sent = 0;
    uint64_t acks = 0;
    uint64_t naks = 0;
    uint64_t frames_to = 0;     // frames sent to edges at this supernode
    uint64_t frames_in = 0;     // of those, delivered (each once, to the right edge address)
};

struct fedscale_tally {
    fedscale_plan plan;
    fedscale_times times{};
    std::vector<std::vector<sn_window>> win;  // [window][supernode]
    // Around the move: 100-ms bins from 2 s before it to the end.
    std::vector<uint32_t> move_sent, move_got;
    uint64_t misdelivered = 0;  // a frame at an address that is not its edge's
    uint64_t duplicates = 0;
    uint64_t stray = 0;         // anything not of this run
    uint64_t send_errors = 0;
    // Per flow (the sending edge of a pair, then the watcher): one bit per
    // sequence number already counted.
    std::vector<std::vector<uint64_t>> seen;
};
constexpr double MOVE_BIN = 0.1;
constexpr double MOVE_BEFORE = 2.0;

void tally_init(fedscale_tally& t, const fedscale_plan& p);
// The window a time falls in, or -1.
int window_of(const fedscale_tally& t, double at);
// The move bin of the watcher's frame number seq, or -1.
int move_bin_of(const fedscale_tally& t, uint64_t seq);
// The flow of a sending edge, its frames sent at `cycle`; the time it left.
double frame_sent_at(const fedscale_tally& t, uint32_t flow, uint64_t cycle);
void count_reg(fedscale_tally& t, double at, uint32_t sn);
void count_answer(fedscale_tally& t, double at, uint32_t sn, bool ack);
void count_frame_sent(fedscale_tally& t, uint32_t from_edge, uint64_t cycle);
// A frame from `from_edge` numbered seq arrived at the address of
// `at_edge` (the edge its destination MAC names is `dst_edge`).
void count_frame_got(fedscale_tally& t, uint32_t from_edge, uint32_t dst_edge, uint32_t at_edge, uint64_t seq);
