// The federation: the community of federated supernodes, and where edges
// registered at other supernodes live.
#pragma once

#include <sys/socket.h>

#include "qev/sn_context.h"

constexpr int64_t FEDERATION_REFRESH_INTERVAL = 10;
constexpr int64_t FEDERATION_REREGISTER_AFTER = 20;
// Edges are only told of supernodes heard from within this many seconds; a
// newly listed supernode starts as if last heard that long ago, so that the
// next refresh registers with it at once.
constexpr int64_t SUPERNODE_LISTED_WITHIN = 60;

enum class supernode_lookup { find_only, may_add };

struct supernode_found {
    peer_entry* peer = nullptr;
    bool added = false;  // the record was created by this lookup
};

// Enters the federation's record into the table of communities (start-up).
void add_federation_to_communities(sn_context& ctx);

// Finds a supernode by MAC (when not all zero), else by address (all bytes of
// the wire_sock, re-keying it to mac when mac is not zero), else creates it
// when `lookup` may add.
supernode_found find_or_add_supernode(peer_table& table, const wire_sock& sock,
                                      const mac_address& mac, supernode_lookup lookup);

// Re-registers with every federated supernode quiet for more than 20 s
// (every one when forced); at most every 10 s unless forced.
int refresh_federation(sn_context& ctx, community_entry* federation, int64_t& last_run, int64_t now,
                       bool forced);
// Takes a new dynamic key time announced by a federated supernode: the edges
// with users are told to register again, the keys recomputed and every
// federated supernode registered with at once.
void take_new_key_time(sn_context& ctx, uint32_t key_time, int64_t now);

void associate_remote_edge(community_entry& comm, const mac_address& mac,
                           const struct sockaddr* addr, socklen_t addr_len, int64_t now);

// Tells every edge of every community with users to register again.
void send_re_register_super(sn_context& ctx);
