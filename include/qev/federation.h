// The federation: the community of federated supernodes (where edges
// registered at other supernodes live: remote_edges.h).
#pragma once

#include <sys/socket.h>

#include "qev/sn_context.h"

constexpr int64_t FEDERATION_REFRESH_INTERVAL = 10;
constexpr int64_t FEDERATION_REREGISTER_AFTER = 20;
// Edges are only told of supernodes heard from within this many seconds.
constexpr int64_t SUPERNODE_LISTED_WITHIN = 60;

// ---- dormant records ----
//
// Anyone who knows the federation's name can register in it from any
// address it likes, and any member can list any address in its ACKs. So a
// supernode record made from a REGISTER_SUPER it sent us, from an ACK's
// list or from -l is dormant until that supernode answers one of our
// REGISTER_SUPERs with the cookie we sent (which only whoever receives at
// the record's address can know). We register with it at once, so that an
// honest one is confirmed within a round trip. Until then the record is
//   - no destination: no forwarded registration, broadcast, QUERY_PEER or
//     frame for an unknown MAC goes to it, and no ACK lists it;
//   - no trusted sender: only its ACK (intake) and its own REGISTER_SUPER in
//     the federation are taken from it, and not even the key time of that
//     REGISTER_SUPER (its ACK brings that once it answers); a NAK, a
//     forwarded registration or a PEER_INFO from it counts as from an
//     unknown supernode;
//   - sent one REGISTER_SUPER when it is made and one per REGISTER_SUPER it
//     sends us (never larger than that one), none by the refresh -- except
//     records given with -l, which the operator named: those are registered
//     with at every pass, as any quiet record, and never purged.
// Dormant records not given with -l have their own bound and a short life,
// so that spoofed joins never fill --max-supernodes, which counts the
// records in use (and those given with -l) only: at the bound the oldest
// gives way, and a record dormant for longer than its life is purged.
constexpr std::size_t SUPERNODE_DORMANT_MAX = 16;
constexpr int64_t SUPERNODE_DORMANT_LIFE = 20;

// Whether a supernode record may be sent to and believed: it has answered
// our cookie.
inline bool supernode_in_use(const peer_entry& sn) {
    return !sn.dormant;
}

enum class supernode_lookup { find_only, may_add };

struct supernode_found {
    peer_entry* peer = nullptr;
    bool added = false;  // the record was created by this lookup
};

// Enters the federation's record into the table of communities (start-up).
void add_federation_to_communities(sn_context& ctx);

// Makes ctx the state a start begins reading its options into: the
// defaults (sn_context_init), the federation's header keys from its name
// and the federation among the communities. The program, the tests and the
// benchmarks all start from it. 0, as sn_context_init returns.
int make_ready_context(sn_context& ctx);

// The record whose address is sock in all its bytes, the first in walk
// order; nullptr when none. Found in the relay view's address index, which
// the table's hooks and every change of a record's address keep (no walk
// that grows with the federation), unless the index is short of records.
peer_entry* supernode_at(const peer_table& table, const wire_sock& sock);

// Finds a supernode by MAC (when not all zero), else by address
// (supernode_at, re-keying it to mac when mac is not zero), else creates it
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

// What a supernode record may not name; none when it may. dormant_full is
// not a refusal of the newcomer but the oldest dormant record giving way.
enum class supernode_refusal : uint8_t { none, own_address, unusable_address, cap_reached, dormant_full };

// Why no record may name sock with mac, without looking at the table:
// unusable_address unless sock (an IPv4-mapped one as the IPv4 address it
// maps) is a unicast destination with a port other than 0: IPv4 with an
// address neither 0 nor 255.255.255.255 nor multicast 224.0.0.0/4, or, when
// this supernode has its IPv6 socket (--listen6), IPv6 with an address
// neither :: nor multicast ff00::/8 -- a name given with -l that is not
// resolved yet (family "none") may wait, with a port -- own_address when it
// is where our main sockets are bound or mac is this supernode's. command_line also stands for a record
// already held, whatever made it.
//
// What members report seeing us as (own_addresses) refuses nothing here; it
// keeps out only new entries of ACK lists (admit_supernode), because any
// member can report an honest supernode's address as ours, and that must not
// split us from it: a record that answered our cookie with a MAC other than
// ours is not us. Whatever else names our own public address (a -l behind
// NAT, a spoofed join) costs nothing: our REGISTER_SUPERs to it come back to
// us and are dropped as from ourselves, so it never answers our cookie and
// stays dormant -- for -l in the list, registered with at every pass.
supernode_refusal supernode_address_refusal(const sn_context& ctx, const wire_sock& sock,
                                            const mac_address& mac, supernode_origin origin);

// Finds the federation's record of a supernode (find_or_add_supernode) or
// creates it, dormant, unless its address is refused
// (supernode_address_refusal; for a new ACK list entry also an address
// reported as ours, own_address) or, for a new record given with -l, the
// federation already holds ctx.limits.max_supernodes in use. A new record
// of a registration or a list entry makes the oldest dormant one give way
// when SUPERNODE_DORMANT_MAX are dormant; its last_seen is `now`, from which
// its life counts. An IPv4 address is taken by family, port and its 4
// address bytes only, an IPv4-mapped one as the address it maps, an IPv6
// one by family, port and its 16 address bytes. Every refusal is counted (drop_reason own_address,
// unusable_address or cap_reached) and logged: always for -l, otherwise
// once per address and reason and at most once a second per reason
// (ctx.supernode_refusals). An empty result when refused.
supernode_found admit_supernode(sn_context& ctx, const wire_sock& sock, const mac_address& mac,
                                supernode_origin origin, int64_t now);

// A dormant record answered our cookie: it is in use from now on, unless
// the federation already holds ctx.limits.max_supernodes in use -- then it
// is removed and the refusal counted (cap_reached). false when removed.
bool confirm_supernode(sn_context& ctx, community_entry& federation, peer_entry& sn, int64_t now);

// Sends sn our REGISTER_SUPER: a new cookie, except that a dormant record
// awaiting our answer keeps its own (an answer to the one before still
// confirms it). Nothing goes where the record has no usable address, nor
// when the message would be longer than at_most. Returns whether it was
// sent. When `forced` replaces a cookie not answered yet, the new one is
// derived from it (cookie_replaced), so that an answer to the old one can
// be recognised (answers_replaced_cookie).
bool register_with_supernode(sn_context& ctx, community_entry& federation, peer_entry& sn, bool forced,
                             std::size_t at_most);
// Whether `cookie` is the one that a forced refresh replaced, unanswered,
// with sn's present cookie: its ACK is late, not forged.
bool answers_replaced_cookie(const peer_entry& sn, uint32_t cookie);

// How retire_refused_supernodes deals with a record it must not use.
enum class retire_mode : uint8_t {
    erase,    // start-up, before the resolver thread holds on to -l records
    dormant,  // later: dormant with cookie and last_seen 0, so that it
              // accepts no ACK, is neither listed nor relayed to, is not
              // registered with while its address is refused (purgeable
              // ones are purged)
};
// The records of `federation` made before their address was known to be
// refused -- given with -l before the main socket was bound, or renamed by
// the resolver -- are erased or made dormant. Returns how many it retired.
std::size_t retire_refused_supernodes(sn_context& ctx, community_entry& federation, int64_t now,
                                      retire_mode mode);

// Re-registers with every federated supernode quiet for more than 20 s
// (every one when forced), and with every dormant record given with -l.
// Unless forced it first purges silent supernodes and dormant records past
// their life: the main loop runs it so every 10 s, and that one timer is the
// purge's too. Records whose address is refused are retired (dormant) first
// and never sent to; every cookie sent is new and never 0.
int refresh_federation(sn_context& ctx, community_entry* federation, int64_t now, bool forced);
// Takes a new dynamic key time announced by a federated supernode: the edges
// with users are told to register again, the keys recomputed and every
// federated supernode registered with at once.
void take_new_key_time(sn_context& ctx, uint32_t key_time, int64_t now);

// Tells every edge of every community with users to register again.
void send_re_register_super(sn_context& ctx);
// Tells the edges of one community to register again, under its dynamic
// pair when it has one.
void send_re_register_super_to(sn_context& ctx, community_entry& comm);
