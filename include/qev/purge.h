// Periodic removal of what the supernode no longer hears from: idle edges,
// old associations, empty on-demand communities and silent supernodes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qev/sn_context.h"

constexpr int64_t PURGE_COMMUNITIES_INTERVAL = 30;   // between runs of purge_expired_communities
constexpr int64_t PURGE_EDGE_IDLE_LIMIT = 60;        // an edge not heard for longer goes
constexpr int64_t PURGE_ASSOCIATION_AGE_LIMIT = 180;  // an association older than this goes
constexpr int64_t PURGE_SUPERNODE_IDLE_LIMIT = 90;    // a silent federated supernode goes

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
