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

// An association names one supernode for at least this many seconds: a
// claim by another within it waits (an edge registered with two supernodes
// at once moves its association at most once per hold-down).
constexpr int64_t ASSOCIATION_HOLD_DOWN = 10;

enum class association : uint8_t {
    added,      // a new record
    known,      // the MAC was associated already; nothing changes
    refused,    // beyond the bound or the sender's share: counted, nothing kept
    confirmed,  // the supernode it names confirmed it: its age counts from now
    moved,      // it names the sender from now on (counted in the census's changes)
    pending,    // another supernode names it still: the claim waits for the hold-down's end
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

// Remembers that `mac` of `comm` lives behind the supernode at addr, whose
// federation record is sn (nullptr: none known; the association then names
// no record and is not used under the following rules). A new MAC is
// refused once all communities hold ctx.limits.max_remote_edges
// associations or the sender's messages hold its share. A refusal is
// counted (remote_edge_cap) and summed up in at most one warning a second.
//
// A MAC associated already: with ctx.federation_forward_all, the record
// stays as it is (neither address nor last_seen change). Otherwise the
// association follows the edge: from the supernode it names, a
// confirmation (last_seen is now, and a claim waiting is dropped); from
// another, or where the record it names is gone (purged, or another at its
// address), it moves to the sender when it has named its supernode for
// ASSOCIATION_HOLD_DOWN seconds or more (a gone one at once), else the
// claim waits and remote_edges_pending_pass applies it when the hold-down
// ends, unless the named supernode confirms it meanwhile.
association associate_remote_edge(sn_context& ctx, community_entry& comm, const mac_address& mac,
                                  const struct sockaddr* addr, socklen_t addr_len, const peer_entry* sn,
                                  int64_t now);

// Every association names the federation's record at its address now (or
// none): once, after a restore has made the records anew.
void remote_edges_name_records(sn_context& ctx);

// Whether frames for the association's MAC go to the supernode it names:
// always with ctx.federation_forward_all; otherwise while the record it
// names is the federation's record at its address, in use, and it was
// confirmed within ASSOCIATION_UNUSED_AFTER seconds.
bool remote_edge_usable(const sn_context& ctx, const remote_edge_entry& r, int64_t now);

// The control loop's part: applies every claim whose hold-down has ended
// by now (one whose claimant is no longer a supernode in use is dropped).
// At most `budget` claims a call; returns how many it took.
std::size_t remote_edges_pending_pass(sn_context& ctx, int64_t now, std::size_t budget = 256);

// A community entering or leaving the table of communities: its
// associations join or leave the census (the community table's hooks).
void remote_census_join(remote_census& census, community_entry& comm);
void remote_census_leave(remote_census& census, community_entry& comm);
