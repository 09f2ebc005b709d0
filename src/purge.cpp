// Periodic purging. Every age limit is strict: a record goes only when its
// last_seen is earlier than the current time minus the limit.
#include "qev/purge.h"

#include "qev/log.h"
#include "qev/management_events.h"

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

int purge_expired_communities(sn_context& ctx, int64_t now) {
    qlog(LOG_DEBUG, "purging old communities and edges");
    std::size_t edge_total = 0;
    std::size_t association_total = 0;
    for (auto it = ctx.communities.begin(); it != ctx.communities.end();) {
        community_entry& c = *it;
        // The federation's supernodes have their own, longer limit.
        if (c.is_federation == 1) {
            ++it;
            continue;
        }
        edge_total += remove_idle_peers(c.edges, now - PURGE_EDGE_IDLE_LIMIT);
        association_total += c.remote_edges.erase_if([&](const remote_edge_entry& r) {
            return r.last_seen < now - PURGE_ASSOCIATION_AGE_LIMIT;
        });
        if (c.edges.empty() && c.purgeable == 1) {
            qlog(LOG_INFO, "purging idle community %s", c.name());
            // Releases its header keys and remaining associations with it;
            // those associations are not counted as expired.
            it = ctx.communities.erase(it);
            ++ctx.community_generation;
            ++ctx.probe_generation;
        } else {
            ++it;
        }
    }
    qlog(LOG_DEBUG,
         "purge_expired_communities removed %ld locally registered edges and %ld remotely "
         "associated edges",
         static_cast<long>(edge_total), static_cast<long>(association_total));
    return 0;
}

std::size_t purge_stale_registrations(peer_table& table, int64_t now) {
    qlog(LOG_DEBUG, "Purging old registrations");
    std::size_t n = remove_idle_peers(table, now - PURGE_SUPERNODE_IDLE_LIMIT);
    qlog(LOG_DEBUG, "Remove %ld registrations", static_cast<long>(n));
    return n;
}
