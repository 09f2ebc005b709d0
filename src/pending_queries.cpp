// The peer queries whose answer is due.
#include "qev/pending_queries.h"

#include <cstring>

namespace {

void free_table(pending_queries* t) {
    delete t;
}

uint64_t tag_of(const community_entry& comm, const mac_address& asker, const mac_address& target) {
    uint8_t key[COMMUNITY_NAME_SIZE + 12];
    std::memcpy(key, comm.community.data(), COMMUNITY_NAME_SIZE);
    std::memcpy(key + COMMUNITY_NAME_SIZE, asker.data(), 6);
    std::memcpy(key + COMMUNITY_NAME_SIZE + 6, target.data(), 6);
    return keyed_hash(key, sizeof key);
}

pending_query* set_of(pending_queries& t, uint64_t tag) {
    return &t.slots[(tag % PENDING_QUERY_SETS) * PENDING_QUERY_WAYS];
}

bool is_query(const pending_query& q, uint64_t tag, const mac_address& asker, const mac_address& target) {
    return q.pending && q.tag == tag && q.asker == asker && q.target == target;
}

bool live(const pending_query& q, int64_t now) {
    return q.pending && now - q.asked_at <= PENDING_QUERY_LIFETIME && now >= q.asked_at;
}

}  // namespace

void pending_query_note(sn_context& ctx, const community_entry& comm, const mac_address& asker,
                        const mac_address& target, const wire_sock& asked_from, int64_t now) {
    // Allocated once, on the first query passed on; never per datagram.
    if (!ctx.queries) ctx.queries = module_state<pending_queries>(new pending_queries(), free_table);
    const uint64_t tag = tag_of(comm, asker, target);
    pending_query* set = set_of(*ctx.queries, tag);
    // The same query's own entry, else one free or out of date, else the oldest.
    pending_query* slot = nullptr;
    for (std::size_t way = 0; way < PENDING_QUERY_WAYS && !slot; ++way)
        if (is_query(set[way], tag, asker, target)) slot = &set[way];
    for (std::size_t way = 0; way < PENDING_QUERY_WAYS && !slot; ++way)
        if (!live(set[way], now)) slot = &set[way];
    if (!slot) {
        slot = &set[0];
        for (std::size_t way = 1; way < PENDING_QUERY_WAYS; ++way)
            if (set[way].asked_at < slot->asked_at) slot = &set[way];
    }
    slot->tag = tag;
    slot->asked_at = now;
    slot->asked_from = asked_from;
    slot->asker = asker;
    slot->target = target;
    slot->pending = true;
}

bool pending_query_take(sn_context& ctx, const community_entry& comm, const mac_address& asker,
                        const mac_address& target, int64_t now, wire_sock& asked_from) {
    if (!ctx.queries) return false;
    const uint64_t tag = tag_of(comm, asker, target);
    pending_query* set = set_of(*ctx.queries, tag);
    for (std::size_t way = 0; way < PENDING_QUERY_WAYS; ++way) {
        pending_query& q = set[way];
            if (!is_query(q, tag, asker, target)) continue;
        const bool in_time = live(q, now);
        q.pending = false;  // answered, or too late for an answer
        if (in_time) asked_from = q.asked_from;
        return in_time;
    }
    return false;
}
