// The federation: the community of federated supernodes (where edges
// registered at other supernodes live: remote_edges.h).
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

// ---- the gate: the one way a supernode record comes to be ----

// Where a would-be supernode comes from; it names the case in log lines, and
// only a name given with -l may wait for the resolver to give it an address.
enum class supernode_origin : uint8_t {
    registration,  // a REGISTER_SUPER in the federation, from its sender
    ack_list,      // an entry of an accepted REGISTER_SUPER_ACK's list
    command_line,  // -l host:port
};

// What a supernode record may not name; none when it may.
enum class supernode_refusal : uint8_t { none, own_address, unusable_address, cap_reached };

// Why no record may name sock with mac, without looking at the table:
// unusable_address unless sock is a unicast IPv4 destination (family IPv4,
// address neither 0 nor 255.255.255.255 nor multicast 224.0.0.0/4, port not
// 0) -- a name given with -l that is not resolved yet (family "none") may
// wait, with a port -- own_address when it is one of ctx.own's addresses or
// mac is this supernode's.
supernode_refusal supernode_address_refusal(const sn_context& ctx, const wire_sock& sock,
                                            const mac_address& mac, supernode_origin origin);

// Finds the federation's record of a supernode (find_or_add_supernode) or
// creates it, unless its address is refused (supernode_address_refusal) or,
// for a new record, the federation already holds ctx.limits.max_supernodes.
// An IPv4 address is taken by family, port and its 4 address bytes only.
// Every refusal is counted (drop_reason own_address, unusable_address or
// cap_reached) and logged: always for -l, otherwise once per address and
// reason and at most once a second per reason (ctx.supernode_refusals).
// An empty result when refused; `now` is the clock for the log.
supernode_found admit_supernode(sn_context& ctx, const wire_sock& sock, const mac_address& mac,
                                supernode_origin origin, int64_t now);

// How retire_refused_supernodes deals with a record it must not use.
enum class retire_mode : uint8_t {
    erase,    // start-up, before the resolver thread holds on to -l records
    dormant,  // later: cookie and last_seen 0, so that it accepts no ACK, is
              // neither listed nor relayed to (purgeable ones are purged)
};
// The records of `federation` made before their address was known to be
// refused -- given with -l before the main socket was bound, listed before a
// supernode reported it as our external address, or renamed by the resolver
// -- are erased or made dormant. Returns how many it retired.
std::size_t retire_refused_supernodes(sn_context& ctx, community_entry& federation, int64_t now,
                                      retire_mode mode);

// Re-registers with every federated supernode quiet for more than 20 s
// (every one when forced); at most every 10 s unless forced. Records whose
// address is refused are retired (dormant) first and never sent to; every
// cookie sent is new and never 0.
int refresh_federation(sn_context& ctx, community_entry* federation, int64_t& last_run, int64_t now,
                       bool forced);
// Takes a new dynamic key time announced by a federated supernode: the edges
// with users are told to register again, the keys recomputed and every
// federated supernode registered with at once.
void take_new_key_time(sn_context& ctx, uint32_t key_time, int64_t now);

// Tells every edge of every community with users to register again.
void send_re_register_super(sn_context& ctx);
