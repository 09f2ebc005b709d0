// Forwarding registrations on news (`--federation-forward news`, the
// default): an edge's registration goes to every federated supernode only
// when it is news here, and otherwise only to the supernodes that use the
// edge.
//
//   - A registration that makes the edge new here (no record of it before:
//     first seen, back after a purge, or just moved here from another
//     supernode) goes to every federated supernode, as under `all`, and its
//     registration once more NEWS_AGAIN_AFTER seconds later, rebuilt from
//     the record, in case the first copy was lost.
//   - A refresh, or a new socket of a known edge, goes only to the
//     supernodes interested in it: those that within INTEREST_LIFETIME
//     seconds sent us a unicast PACKET or REGISTER for that MAC that we
//     delivered, or a QUERY_PEER for it. Broadcast and multicast frames do
//     not count, or every supernode would be interested in every edge.
//   - The first such datagram from a supernode not yet interested makes it
//     so, and the edge's registration goes to it at once, rebuilt from the
//     record with a fresh stamp (and paced like every forward).
//   - An edge keeps at most INTEREST_SET_MAX interested supernodes; one
//     more makes its refreshes go to every supernode until the set has room
//     again (its entries age out).
//
// What a supernode that stops hearing refreshes loses is only an
// association it does not use; its frames for that MAC then go to every
// federated supernode, which reaches the edge here and makes it interested
// again. `--federation-forward all` forwards every registration to every
// federated supernode, byte for byte as before.
//
// The interest is kept in one table for all communities, one record per
// edge that some supernode uses: the record (INTEREST_RECORD_BYTES) in one
// heap chunk with the table's links, and its bucket. Records age out and are
// swept a slice at a time. Relay workers that deliver such a frame leave a
// note in a bounded ring of their own (worker_news.h) that the control
// thread takes up once a pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qev/sn_context.h"
#include "qev/wire.h"

constexpr int64_t NEWS_AGAIN_AFTER = 5;       // seconds from a new edge's forward to its repeat
constexpr int64_t INTEREST_LIFETIME = 180;    // seconds an interest lasts after its last datagram
constexpr std::size_t INTEREST_SET_MAX = 4;   // interested supernodes kept per edge
constexpr std::size_t NEWS_AGAIN_MAX = 65'536;  // repeats waiting; beyond, a new edge gets none
constexpr std::size_t INTEREST_SWEEP_SLICE = 512;  // records looked at per pass of the sweep

// Why a registration went to a supernode; each copy counts under one.
enum class news_cause : uint8_t {
    every,         // to all: --federation-forward all, or an edge with more interest than its set holds
    new_edge,      // to all: the edge is new here
    again,         // to all: the repeat of a new edge's forward
    interest,      // a refresh, to an interested supernode
    interest_new,  // at once, to a supernode that just became interested
    count
};
constexpr std::size_t NEWS_CAUSE_COUNT = static_cast<std::size_t>(news_cause::count);

struct news_counts {
    uint64_t copies[NEWS_CAUSE_COUNT] = {};
    uint64_t again_dropped = 0;  // repeats not queued: NEWS_AGAIN_MAX waited
};

struct forward_news;
struct outgoing;

// The registration `data`/`len` of edge `mac` in `comm` (the bytes that
// `all` sends), just handled here; `was_known` whether the edge had a record
// before it. Sends it on as the mode says.
void forward_registration(sn_context& ctx, community_entry& comm, const mac_address& mac, bool was_known,
                          const uint8_t* data, std::size_t len, int64_t now);

// Supernode `sn` sent a datagram for edge `mac` of `comm` that counts as
// interest (see above). Nothing under `all`, nor for a supernode without a
// MAC or an edge not registered here.
void note_interest(sn_context& ctx, community_entry& comm, const mac_address& mac, const peer_entry& sn,
                   int64_t now);
// The same, as a worker's note names it: the community by name.
void note_interest_by_name(sn_context& ctx, const std::array<char, COMMUNITY_NAME_SIZE>& community,
                           const mac_address& mac, const mac_address& sn_mac, int64_t now);

// What a relay worker noted (interest_notes.h), taken up to
// INTEREST_NOTES_PER_PASS at a time.
struct interest_notes;
void take_interest_notes(sn_context& ctx, interest_notes& notes, int64_t now);

// Once a pass of the main loop: the repeats that are due, and a slice of
// the sweep of aged interest.
void forward_news_pass(sn_context& ctx, int64_t now);
// Whether a repeat waits (the main loop wakes at least once a second then).
bool forward_news_waiting(const sn_context& ctx);

const news_counts& forward_news_counted(const sn_context& ctx);
// Records of interest held now, and the bytes each costs (record and links).
std::size_t interest_records(const sn_context& ctx);
std::size_t interest_record_bytes();

// The registration of a registered edge as we forward it: rebuilt from its
// record, sealed with a fresh stamp. false when it cannot be built.
bool build_forward_of_record(community_entry& comm, const peer_entry& edge, outgoing& out);

// Option values.
int set_federation_forward(sn_context& ctx, const char* arg);
