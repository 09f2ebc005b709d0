// Periodic purging. Every age limit is strict: a record goes only when its
// last_seen is earlier than the current time minus the limit.
#include "qev/purge.h"


#include <time.h>

#include "qev/log.h"
#include "qev/management_events.h"
#include "qev/relay_view_feed.h"

// Management events about the peer lists: topic "peer", and why a record went.
static constexpr int PEER_EVENT_TOPIC = 2;
static constexpr int PEER_EVENT_IDLE = 1;
static constexpr int PEER_EVENT_SHUTDOWN = 2;

namespace {

// Removes every purgeable peer that `gone` picks, telling management.
template <class Gone>
std::size_t remove_purgeable_peers(peer_table& table, Gone gone) {
    std::size_t removed = 0;
    for (auto it = table.begin(); it != table.end();) {
        if (it->purgeable == 1 && gone(*it)) {
            // Subscribers see the record while it still exists.
            post_management_event(PEER_EVENT_TOPIC, PEER_EVENT_IDLE, &*it);
            it = table.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

}  // namespace

std::size_t remove_idle_peers(peer_table& table, int64_t limit) {
    return remove_purgeable_peers(table, [limit](const peer_entry& p) { return p.last_seen < limit; });
}

std::size_t remove_dormant_peers(peer_table& table, int64_t limit) {
    return remove_purgeable_peers(table,
                                  [limit](const peer_entry& p) { return p.dormant && p.last_seen < limit; });
}

std::size_t drop_all_peers(peer_table& table) {
    std::size_t removed = 0;
    for (auto it = table.begin(); it != table.end();) {
        // The host text of a supernode given with -l goes with its record.
        post_management_event(PEER_EVENT_TOPIC, PEER_EVENT_SHUTDOWN, &*it);
        it = table.erase(it);
        ++removed;
    }
    return removed;
}

std::size_t drop_all_peers(sn_context& ctx) {
    std::size_t removed = 0;
    for (auto& c : ctx.communities) removed += drop_all_peers(c.edges);
    return removed;
}

namespace {

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t purge_clock(const purge_round& r) {
    return r.clock_ns ? r.clock_ns() : monotonic_ns();
}

// The time a slice may take, read every PURGE_CLOCK_EVERY steps.
struct slice_budget {
    const purge_round& round;
    int64_t start;
    unsigned steps = 0;

    bool spent() {
        if (++steps % PURGE_CLOCK_EVERY != 0) return false;
        return purge_clock(round) - start >= round.slice_ns;
    }
};

// Where the walk of a community's table goes on: the first of the records
// it kept as its place that is still the record of its key; else from the
// first record (what was kept is looked at again), PURGE_ROUND_RESTARTS
// times in a round, and after that not at all (end(): the rest of this
// community waits for the next round).
template <class Table>
typename Table::iterator resume_walk(purge_round& r, Table& table) {
    const std::size_t places = r.next_count;
    r.next_count = 0;
    if (places == 0) return table.begin();
    for (std::size_t i = 0; i < places; ++i) {
        auto* record = table.find(r.next[i].data(), r.next[i].size());
        if (record && record == r.next_record[i]) return table.iterator_to(record);
    }
    if (r.walk_lost++ >= PURGE_ROUND_RESTARTS) return table.end();
    return table.begin();
}

// Keeps the place of the walk: `it` and the few records after it.
template <class Table>
void keep_place(purge_round& r, const Table& table, typename Table::iterator it) {
    r.next_count = 0;
    for (; it != table.end() && r.next_count < PURGE_PLACES; ++it) {
        r.next[r.next_count] = it->mac;
        r.next_record[r.next_count] = &*it;
        ++r.next_count;
    }
}

// Walks `table` on from the round's place, removing (`remove`, which
// returns the next iterator) what `gone` picks, until its end (true) or
// until the slice is spent (false: the place is kept).
template <class Table, class Gone, class Remove>
bool walk_table(purge_round& r, slice_budget& budget, Table& table, Gone gone, Remove remove, std::size_t& removed) {
    auto it = resume_walk(r, table);
    while (it != table.end()) {
        if (budget.spent()) {
            keep_place(r, table, it);
            return false;
        }
        if (gone(*it)) {
            it = remove(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return true;
}

void end_round(sn_context& ctx) {
    purge_round& r = ctx.purge;
    r.active = false;
    ctx.communities.hooks().purge_hand = nullptr;
    qlog(LOG_DEBUG,
         "purge_expired_communities removed %ld locally registered edges and %ld remotely "
         "associated edges",
         static_cast<long>(r.edges_removed), static_cast<long>(r.associations_removed));
}

// The community in hand is done: the round takes up the next one, and the
// community goes when it is purgeable and left without edges (releasing
// its header keys and remaining associations, which do not count as
// expired).
void next_community(sn_context& ctx, community_entry& c) {
    community_hooks& hooks = ctx.communities.hooks();
    auto next = ctx.communities.iterator_to(&c);
    ++next;
    hooks.purge_hand = next == ctx.communities.end() ? nullptr : &*next;
    purge_round& r = ctx.purge;
    r.phase = 0;
    r.next_count = 0;
    r.walk_lost = 0;
    if (!c.is_federation && c.edges.empty() && c.purgeable == 1) {
        qlog(LOG_INFO, "purging idle community %s", c.name());
        ctx.communities.erase(&c);
        ++ctx.community_generation;
        ++ctx.probe_generation;
    }
}

// The community in hand was removed by something else between slices: the
// round starts again from the first community, a few times at most.
bool hand_lost(sn_context& ctx) {
    community_hooks& hooks = ctx.communities.hooks();
    purge_round& r = ctx.purge;
    hooks.purge_hand_lost = false;
    r.phase = 0;
    r.next_count = 0;
    r.walk_lost = 0;
    if (++r.restarts > PURGE_ROUND_RESTARTS) return false;
    hooks.purge_hand = ctx.communities.empty() ? nullptr : &*ctx.communities.begin();
    return true;
}

// One community's share of a slice: its edges, then its associations (the
// federation has neither here: its supernodes have their own purge).
// false when the slice was spent before its end.
bool purge_community(sn_context& ctx, community_entry& c, slice_budget& budget, int64_t now) {
    purge_round& r = ctx.purge;
    if (c.is_federation) return true;
    if (r.phase == 0) {
        const int64_t limit = now - PURGE_EDGE_IDLE_LIMIT;
        const bool done = walk_table(
            r, budget, c.edges,
            [limit, &c](const peer_entry& e) {
                if (e.purgeable == 1 && e.last_seen < limit) return true;
                relay_view_reconcile_edge(c.edges, e);  // what stays is checked against the fast path
                return false;
            },
            [&c](peer_table::iterator it) {
                // Subscribers see the record while it still exists.
                post_management_event(PEER_EVENT_TOPIC, PEER_EVENT_IDLE, &*it);
                return c.edges.erase(it);
            },
            r.edges_removed);
        if (!done) return false;
        r.phase = 1;
    }
    const int64_t limit = now - PURGE_ASSOCIATION_AGE_LIMIT;
    return walk_table(
        r, budget, c.remote_edges, [limit](const remote_edge_entry& e) { return e.last_seen < limit; },
        [&c](remote_edge_table::iterator it) { return c.remote_edges.erase(it); }, r.associations_removed);
}

}  // namespace

void purge_round_start(sn_context& ctx) {
    purge_round& r = ctx.purge;
    if (r.active) return;
    qlog(LOG_DEBUG, "purging old communities and edges");
    community_hooks& hooks = ctx.communities.hooks();
    r.active = true;
    r.phase = 0;
    r.next_count = 0;
    r.walk_lost = 0;
    r.restarts = 0;
    r.edges_removed = 0;
    r.associations_removed = 0;
    ++r.rounds;
    hooks.purge_hand_lost = false;
    hooks.purge_hand = ctx.communities.empty() ? nullptr : &*ctx.communities.begin();
}

bool purge_round_active(const sn_context& ctx) {
    return ctx.purge.active;
}

bool purge_slice(sn_context& ctx, int64_t now) {
    purge_round& r = ctx.purge;
    if (!r.active) return false;
    community_hooks& hooks = ctx.communities.hooks();
    slice_budget budget{r, purge_clock(r)};
    bool round_goes_on = true;
    while (round_goes_on) {
        if (hooks.purge_hand_lost && !hand_lost(ctx)) {
            end_round(ctx);
            break;
        }
        if (!hooks.purge_hand) {
            end_round(ctx);
            break;
        }
        auto& c = const_cast<community_entry&>(*hooks.purge_hand);
        if (!purge_community(ctx, c, budget, now)) break;
        next_community(ctx, c);
        round_goes_on = !budget.spent();
    }
    const int64_t took = purge_clock(r) - budget.start;
    ++r.slices;
    if (took > r.longest_slice_ns) r.longest_slice_ns = took;
    return r.active;
}

int purge_expired_communities(sn_context& ctx, int64_t now) {
    purge_round_start(ctx);
    // Bounded: every slice but a spent one moves the round on, and a round
    // ends after its last community or its last restart.
    while (purge_slice(ctx, now)) {
    }
    return 0;
}

std::size_t purge_stale_registrations(peer_table& table, int64_t now) {
    qlog(LOG_DEBUG, "Purging old registrations");
    std::size_t n = remove_idle_peers(table, now - PURGE_SUPERNODE_IDLE_LIMIT);
    qlog(LOG_DEBUG, "Remove %ld registrations", static_cast<long>(n));
    return n;
}
