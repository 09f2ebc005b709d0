// Associations of remote edges: which edges of a community live behind
// another supernode of the federation, so that frames for them go there.
// A federated supernode creates them with the registrations it forwards and
// with the PEER_INFOs it answers; they are bounded in all (--max-remote-edges)
// and per sending supernode, so that one member cannot fill the bound for
// the others, and counted by record (the census), which is how their memory
// is measured.
#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "qev/sn_context.h"

// A supernode's share is never cut below this (or the bound, when smaller),
// so that a small bound shared by many supernodes leaves each room for a few
// dozen edges.
constexpr std::size_t REMOTE_EDGE_SHARE_FLOOR = 64;

enum class association : uint8_t {
    added,    // a new record
    known,    // the MAC was associated already; nothing changes
    refused,  // beyond the bound or the sender's share: counted, nothing kept
};

// How many associations the messages of one supernode may hold: the bound
// divided by the number of supernodes in use in the federation's list (at
// least one), but never less than min(bound, REMOTE_EDGE_SHARE_FLOOR).
// Dormant records -- anyone can make up to their bound with spoofed joins --
// do not shrink it. The count is taken again when the second `now` or the
// table's size has changed.
std::size_t remote_edge_share(sn_context& ctx, int64_t now);

// Associations held, in all and those made by what came from `sender`.
std::size_t remote_edge_total(const sn_context& ctx);
std::size_t remote_edges_from(const sn_context& ctx, const wire_sock& sender);
// The most associations that any one supernode's messages made.
std::size_t remote_edges_largest_share(const sn_context& ctx);

// Remembers that `mac` of `comm` lives behind the supernode at addr: a MAC
// associated already keeps its record (neither address nor last_seen
// change); a new one is refused once all communities hold
// ctx.limits.max_remote_edges associations or the sender's messages hold
// its share. A refusal is counted (remote_edge_cap) and summed up in at
// most one warning a second.
association associate_remote_edge(sn_context& ctx, community_entry& comm, const mac_address& mac,
                                  const struct sockaddr* addr, socklen_t addr_len, int64_t now);

// A community entering or leaving the table of communities: its
// associations join or leave the census (the community table's hooks).
void remote_census_join(remote_census& census, community_entry& comm);
void remote_census_leave(remote_census& census, community_entry& comm);
