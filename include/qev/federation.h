// The federation: the community of federated supernodes, and where edges
// registered at other supernodes live.
#pragma once

#include <sys/socket.h>

#include "qev/sn_context.h"

constexpr int MAY_ADD = 0;
constexpr int FIND_ONLY = 1;
constexpr int WAS_ADDED = 2;

constexpr int64_t FEDERATION_REFRESH_INTERVAL = 10;
constexpr int64_t FEDERATION_REREGISTER_AFTER = 20;

// Enters the federation's record into the table of communities (start-up).
void add_federation_to_communities(sn_context& ctx);

// Finds a supernode by MAC (when not all zero), else by address (all bytes of
// the wire_sock, re-keying it to mac when mac is not zero), else creates it
// when mode is MAY_ADD (then mode becomes WAS_ADDED).
peer_entry* find_or_add_supernode(peer_table& table, const wire_sock& sock,
                                  const mac_address& mac, int& mode);

// Re-registers with every federated supernode quiet for more than 20 s
// (every one when forced); at most every 10 s unless forced.
int refresh_federation(sn_context& ctx, community_entry* federation, int64_t& last_run, int64_t now,
                       bool forced);

void associate_remote_edge(community_entry& comm, const mac_address& mac,
                           const struct sockaddr* addr, socklen_t addr_len, int64_t now);

// Tells every edge of every community with users to register again.
void send_re_register_super(sn_context& ctx);
