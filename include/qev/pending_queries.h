// The peer queries whose answer is due: a QUERY_PEER that an edge
// registered here sent for an edge we do not know goes on to the
// federation, and the PEER_INFO that comes back is taken -- relayed to the
// edge and made an association -- only as the answer to such a query, once,
// within PENDING_QUERY_LIFETIME seconds. Anything else a supernode sends as
// PEER_INFO is dropped: it could otherwise make associations without end and
// have us relay to an edge what it never asked for.
//
// The table is of fixed size and allocated once, on the first query passed
// on; its sets are chosen by a hash keyed with the process's secret, so that
// nobody can aim queries at one set. A full set gives up its oldest entry.
//
// Where it lives: ctx.queries. It is written where a QUERY_PEER is passed
// on (pass_query_on) and read where a PEER_INFO is handled
// (handle_peer_info); once datagrams are handled by several workers, all of
// them must share this one table, since an answer may reach another worker
// than the query it answers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "qev/sn_context.h"
#include "qev/wire_types.h"

constexpr int64_t PENDING_QUERY_LIFETIME = 5;  // seconds an answer is awaited
constexpr std::size_t PENDING_QUERY_SETS = 4096;
constexpr std::size_t PENDING_QUERY_WAYS = 4;

struct pending_query {
    uint64_t tag = 0;  // keyed hash of the community, the asker and the target
    int64_t asked_at = 0;
    wire_sock asked_from{};  // the socket of the asking edge
    mac_address asker{};
    mac_address target{};
    bool pending = false;
};

// 16,384 entries of 56 bytes: 896 KB.
struct pending_queries {
    std::array<pending_query, PENDING_QUERY_SETS * PENDING_QUERY_WAYS> slots{};
};

// Notes that the edge `asker` of `comm`, registered at `asked_from`, asked
// for `target` at `now`. Asked again, the same query is pending from now.
void pending_query_note(sn_context& ctx, const community_entry& comm, const mac_address& asker,
                        const mac_address& target, const wire_sock& asked_from, int64_t now);

// Takes the query that a PEER_INFO from `asker` about `target` answers:
// true, with the asking socket, when one was noted at most
// PENDING_QUERY_LIFETIME seconds before `now` and not answered yet; it is
// answered from then on.
bool pending_query_take(sn_context& ctx, const community_entry& comm, const mac_address& asker,
                        const mac_address& target, int64_t now, wire_sock& asked_from);
