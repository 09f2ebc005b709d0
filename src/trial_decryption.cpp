// Trial decryption: which community's keys open an encrypted header. The
// sender's last community is tried first, then for a federated supernode
// the few communities last found for it, then every community that may use
// encrypted headers, in table order; senders of no known community (never
// a federated supernode) get only a share of a busy loop.
#include "qev/trial_decryption.h"

#include <cstring>
#include <vector>

#include "qev/federation.h"
#include "qev/handlers.h"
#include "qev/hash.h"
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/own_addresses.h"
#include "qev/relay_view_feed.h"
#include "qev/sender_memory.h"
#include "qev/trial_keys.h"

namespace {

key_pairs pairs_of(const community_entry& c) {
    return {c.hdr_key_static.get(), c.hdr_iv_key_static.get(), c.hdr_key_dynamic.get(),
            c.hdr_iv_key_dynamic.get()};
}

bool keys_fit(const community_entry& c, intake& in, trial_state& t) {
    return trial_keys_fit(in.buf, in.sender_sock, c.community.data(), pairs_of(c), t);
}

bool pair_fits(const community_entry& c, key_used_kind pair, uint32_t probed, intake& in, trial_state& t) {
    return trial_pair_fits(in.buf, in.sender_sock, c.community.data(), pairs_of(c), pair, probed, t);
}

bool has_dynamic_pair(const community_entry& c) {
    return c.hdr_key_dynamic && c.hdr_iv_key_dynamic;
}
bool has_static_pair(const community_entry& c) {
    return c.hdr_key_static && c.hdr_iv_key_static;
}

// The datagram belongs to `c`: its plain form goes into the buffer, with the
// trailer hash taken first from the bytes as received.
void attach_to(sn_context& ctx, intake& in, community_entry& c, const trial_state& t) {
    // Only registrations in communities with users read the hash after a
    // dynamic pair fitted.
    const bool hash_due = t.key_used == KEY_USED_STATIC ||
                          (t.static_step_passed && !c.users.empty());
    trial_write_back(in.buf, t, hash_due, in.trailer_check.data());
    in.stamp = t.stamp;
    in.checked_digest = t.checked_digest;
    in.checked_len = t.checked_len;
    in.ahead = t.ahead;
    count_decrypt_hit(ctx, c);
    in.comm = &c;
    in.key_used = t.key_used;
    sender_remember(ctx, in.sender_sock, c);
}

// ---- the walk over the packed keys ----

// Which pairs of its community a lane's header key opens.
constexpr uint8_t TRY_DYNAMIC = 1;
constexpr uint8_t TRY_STATIC = 2;

// One lane of the walk beside its key. `static_before`: a community before
// this one has a static pair, so the walk has tried a static pair by the
// time it gets here, and that decides whether the trailer hash is taken.
struct probe_lane {
    community_entry* comm = nullptr;  // nullptr: a lane that fills a group
    uint8_t pairs = 0;
    bool static_before = false;
};

}  // namespace

// Every community that may use encrypted headers, in table order: one lane
// for each distinct header key of its pairs, the dynamic one first, and
// their round keys PROBE_LANES lanes to a group. A walk reads the keys from
// one contiguous block instead of chasing each community's records; only a
// lane whose probe gives a possible length goes to the community itself.
struct probe_list {
    uint64_t generation = 0;
    std::vector<probe_keys> keys;    // lane i in keys[i / PROBE_LANES]
    std::vector<probe_lane> lanes;   // whole groups
    bool any_static = false;         // some community has a static pair
};

namespace {

void free_probe_list(probe_list* list) {
    delete list;
}

void add_lane(probe_list& list, community_entry& c, const speck_key_schedule& key, uint8_t pairs,
              bool static_before) {
    const std::size_t lane = list.lanes.size() % PROBE_LANES;
    if (lane == 0) list.keys.emplace_back();
    probe_keys_set(list.keys.back(), static_cast<int>(lane), key);
    list.lanes.push_back({&c, pairs, static_before});
}

// Fills the list from the table; its vectors keep their room, so that only
// growth allocates.
void pack_keys(sn_context& ctx, probe_list& list) {
    list.keys.clear();
    list.lanes.clear();
    bool seen_static = false;
    for (community_entry& c : ctx.communities) {
        if (c.header_mode == HEADER_MODE_PLAIN) continue;
        const bool dynamic = has_dynamic_pair(c);
        const bool fixed = has_static_pair(c);
        const bool shared =
            dynamic && fixed && same_key_schedule(*c.hdr_key_dynamic, *c.hdr_key_static);
        if (dynamic)
            add_lane(list, c, *c.hdr_key_dynamic, TRY_DYNAMIC | (shared ? TRY_STATIC : 0),
                     seen_static);
        if (fixed && !shared) add_lane(list, c, *c.hdr_key_static, TRY_STATIC, seen_static);
        seen_static = seen_static || fixed;
    }
    while (list.lanes.size() % PROBE_LANES != 0) list.lanes.push_back({});
    list.any_static = seen_static;
    list.generation = ctx.probe_generation;
}

// The packed keys, packed again first when anything they reflect changed.
const probe_list& current_probes(sn_context& ctx) {
    if (!ctx.probes) ctx.probes = module_state<probe_list>(new probe_list(), free_probe_list);
    else if (ctx.probes->generation == ctx.probe_generation) return *ctx.probes;
    pack_keys(ctx, *ctx.probes);
    return *ctx.probes;
}

// Whether the walk in table order would have tried some community's static
// pair before reaching `comm`: only for a remembered community, and it stops
// at the first community with encrypted headers.
bool static_step_precedes(sn_context& ctx, const community_entry& comm) {
    const probe_list& list = current_probes(ctx);
    for (const probe_lane& lane : list.lanes)
        if (lane.comm == &comm) return lane.static_before;
    return list.any_static;
}

// A lane whose probe gave a possible length: its community's pairs in the
// order a community's keys are always tried.
bool lane_fits(const probe_lane& lane, uint32_t probed, intake& in, trial_state& t) {
    if (!lane.pairs) return false;
    const community_entry& c = *lane.comm;
    if ((lane.pairs & TRY_DYNAMIC) && has_dynamic_pair(c) &&
        pair_fits(c, KEY_USED_DYNAMIC, probed, in, t))
        return true;
    return (lane.pairs & TRY_STATIC) && has_static_pair(c) &&
           pair_fits(c, KEY_USED_STATIC, probed, in, t);
}

// Every community that may use encrypted headers, in table order (busiest
// first), but for `tried`, whose keys already failed.
community_entry* walk_communities(sn_context& ctx, intake& in, trial_state& t,
                                  const community_entry* tried) {
    const probe_list& list = current_probes(ctx);
    const probe_lane* lane = list.lanes.data();
    for (const probe_keys& group : list.keys) {
        uint32_t probed[PROBE_LANES];
        header_probe4(in.buf, group, probed);
        for (int j = 0; j < PROBE_LANES; ++j, ++lane) {
            // No possible header is longer than the datagram: with a wrong
            // key the probe almost never passes this, and the lane's
            // community is not even looked at.
            if (probed[j] > t.whole || lane->comm == tried) continue;
            if (lane_fits(*lane, probed[j], in, t)) {
                t.static_step_passed = lane->static_before;
                return lane->comm;
            }
        }
    }
    return nullptr;
}

enum class trial_result { found, no_keys_fit, shed };

// A remembered community, tried before the walk: whether its keys fit.
bool remembered_fits(sn_context& ctx, community_entry* c, intake& in, trial_state& t) {
    if (!c || c->header_mode == HEADER_MODE_PLAIN || !keys_fit(*c, in, t)) return false;
    if (t.key_used == KEY_USED_DYNAMIC && !c->users.empty()) t.static_step_passed = static_step_precedes(ctx, *c);
    return true;
}

// Whether the datagram comes from the address of a federated supernode in
// use (not one of our own): it is tried with the communities last found
// for that supernode, and is never charged to the budget of unknown
// senders, which would shed the federation's forwards under load.
bool from_known_supernode(const sn_context& ctx, const wire_sock& sock) {
    if (!ctx.federation) return false;
    const peer_entry* sn = supernode_at(ctx.federation->edges, sock);
    return sn && supernode_in_use(*sn) && !is_bound_address(ctx.own, sn->sockaddr);
}

// The communities last found for the supernode at the sender's address,
// but `tried`; the one that fits, or nullptr.
community_entry* supernode_communities_fit(sn_context& ctx, intake& in, trial_state& t,
                                           const community_entry* tried) {
    if (!ctx.senders) return nullptr;
    const supernode_recall r = supernode_memory_recall(*ctx.senders, in.sender_sock, ctx.community_generation);
    for (std::size_t i = 0; i < r.count; ++i) {
        const char* name = r.communities[i].data();
        community_entry* c = ctx.communities.find(name, community_key::strnlen_name(name));
        if (c != tried && remembered_fits(ctx, c, in, t)) return c;
    }
    return nullptr;
}

trial_result find_community(sn_context& ctx, intake& in) {
    trial_state t(in.len);
    community_entry* known = sender_recall(ctx, in.sender_sock);
    if (remembered_fits(ctx, known, in, t)) {
        attach_to(ctx, in, *known, t);
        return trial_result::found;
    }
    const bool supernode = from_known_supernode(ctx, in.sender_sock);
    community_entry* c = supernode ? supernode_communities_fit(ctx, in, t, known) : nullptr;
    if (!c) {
        int64_t walk_start = -1;
        if (loop_behind(ctx) && !supernode) {
            walk_start = junk_walk_begin(ctx);
            if (walk_start < 0) return trial_result::shed;
        }
        c = walk_communities(ctx, in, t, known);
        if (walk_start >= 0) junk_walk_end(ctx, walk_start);
        if (!c) return trial_result::no_keys_fit;
    }
    attach_to(ctx, in, *c, t);  // makes the sender memory, if it was not there yet
    if (supernode) supernode_memory_remember(*ctx.senders, in.sender_sock, c->community, ctx.community_generation);
    return trial_result::found;
}

void free_memory(sender_memory* m) {
    delete m;
}

}  // namespace

void count_decrypt_hit(sn_context& ctx, community_entry& c) {
    (void)ctx;
    // Both modes are among the packed keys, so this lock leaves them as
    // they are.
    if (c.header_mode == HEADER_MODE_UNKNOWN) {
        qlog(LOG_INFO, "locked community '%s' to encrypted headers", c.name());
        c.header_mode = HEADER_MODE_ENCRYPTED;
        relay_view_community_changed(c);
    }
    ++c.decrypt_hits;
}

community_entry* sender_recall(sn_context& ctx, const wire_sock& sock) {
    if (!ctx.senders) return nullptr;
    const std::array<char, 20>* name = sender_memory_recall(*ctx.senders, sock, ctx.community_generation);
    return name ? ctx.communities.find(name->data(), community_key::strnlen_name(name->data())) : nullptr;
}

void sender_remember(sn_context& ctx, const wire_sock& sock, const community_entry& comm) {
    // Allocated once, on the first datagram that any community's keys decrypt.
    if (!ctx.senders) ctx.senders = module_state<sender_memory>(new sender_memory(), free_memory);
    sender_memory_remember(*ctx.senders, sock, comm.community, ctx.community_generation);
}

void sender_memory_release(sn_context& ctx) {
    ctx.senders.reset();
}

bool loop_behind(const sn_context& ctx) {
    return ctx.rx_backlog > 0;
}

int64_t junk_walk_begin(sn_context& ctx) {
    return junk_budget_begin(ctx.junk);
}

void junk_walk_end(sn_context& ctx, int64_t start) {
    junk_budget_end(ctx.junk, start);
}

void junk_note_shed(sn_context& ctx) {
    junk_budget_note_shed(ctx.junk, ctx.counters);
}

void trial_decryption_release(sn_context& ctx) {
    ctx.probes.reset();
}

int attach_encrypted(sn_context& ctx, intake& in) {
    const trial_result found = find_community(ctx, in);
    if (found == trial_result::shed) {
        junk_note_shed(ctx);
        return -1;
    }
    if (found == trial_result::no_keys_fit) {
        qlog(LOG_DEBUG,
             "dropped a packet with seemingly encrypted header for which no matching "
             "community which uses encrypted headers was found");
        count_drop(ctx, drop_reason::no_matching_keys);
        return -1;
    }
    return 0;
}
