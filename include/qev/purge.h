// Periodic removal of what the supernode no longer hears from: idle edges,
// old associations, empty on-demand communities and silent supernodes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qev/purge_limits.h"
#include "qev/sn_context.h"

// Removes idle edges and old associations of every community but the
// federation, and purgeable communities left without edges. The main loop
// runs it every 30 s. Returns 0.
int purge_expired_communities(sn_context& ctx, int64_t now);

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
