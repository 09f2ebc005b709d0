// Periodic removal of what the supernode no longer hears from: idle edges,
// old associations, empty on-demand communities and silent supernodes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qev/purge_limits.h"
#include "qev/sn_context.h"

// Removes idle edges and old associations of every community but the
// federation, and purgeable communities left without edges: a whole round
// at once (purge_round_start, then purge_slice until it is done). Returns 0.
int purge_expired_communities(sn_context& ctx, int64_t now);

// ---- the purge in slices ----
//
// A round of the purge walks every community, its edges, then its
// associations, in slices of PURGE_SLICE_NS at most (the clock is read every
// PURGE_CLOCK_EVERY records), one slice a pass of the main loop, so that no
// pass waits for a walk of a million records. A record goes when it is
// older than the limits at the time its slice runs. Between slices the
// round keeps its place by the record it goes on from: the community in
// hand (which the community table's hooks tell it of when it is removed)
// and the next PURGE_PLACES edges or associations, found again by key.
// Where all of them went away meanwhile, the community's walk starts again
// from its first record (what was kept is looked at again), at most
// PURGE_ROUND_RESTARTS times a round, after which the rest of that
// community waits for the next round; a lost community starts the round
// again from the first one, as often at most. The reordering of the communities waits for a
// round to end (it would change the order under it).
// Starts a round at the first community, unless one is under way.
void purge_round_start(sn_context& ctx);
// Runs one slice of the round under way at now; returns whether the round
// goes on (false: done, or none under way).
bool purge_slice(sn_context& ctx, int64_t now);
// Whether a round is under way.
bool purge_round_active(const sn_context& ctx);

// Removes purgeable peers silent for more than 90 s; returns how many. The
// federation's refresh runs it first, on the refresh's own timer.
std::size_t purge_stale_registrations(peer_table& table, int64_t now);

// Removes every purgeable peer whose last_seen is earlier than limit;
// returns how many.
std::size_t remove_idle_peers(peer_table& table, int64_t limit);
// The same for the dormant supernode records made before limit (their
// last_seen is when they were made).
std::size_t remove_dormant_peers(peer_table& table, int64_t limit);

// Removes every peer (shutdown); returns how many.
std::size_t drop_all_peers(peer_table& table);
// The same for the peers of every community, the federation's supernodes
// included.
std::size_t drop_all_peers(sn_context& ctx);
