// How long the supernode keeps what it no longer hears from (seconds): the
// purge's limits, which the relay workers read too (a supernode silent for
// longer gets no forwards).
#pragma once

#include <cstdint>

constexpr int64_t PURGE_COMMUNITIES_INTERVAL = 30;   // between runs of purge_expired_communities
constexpr int64_t PURGE_EDGE_IDLE_LIMIT = 60;        // an edge not heard for longer goes
constexpr int64_t PURGE_ASSOCIATION_AGE_LIMIT = 180;  // an association older than this goes
constexpr int64_t PURGE_SUPERNODE_IDLE_LIMIT = 90;    // a silent federated supernode goes
