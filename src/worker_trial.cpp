// The view path's trial decryption (worker_path.h): which community's keys
// open an encrypted header, as the context's trial decryption finds it --
// the sender's remembered community first, a usable supernode's few last
// communities next, then the view's probe list in the table's order,
// senders of no known community (never a supernode) within the worker's
// junk budget -- with the worker's own sender memory.
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/trial_keys.h"
#include "qev/worker_datagram.h"

namespace {

key_pairs pairs_of(const rv_keys* k) {
    if (!k) return {};
    key_pairs p;
    if (k->has_static) p.hdr_static = &k->hdr_key_static, p.iv_static = &k->hdr_iv_key_static;
    if (k->has_dynamic) p.hdr_dynamic = &k->hdr_key_dynamic, p.iv_dynamic = &k->hdr_iv_key_dynamic;
    return p;
}

bool keys_fit(const rv_community& c, const view_intake& in, trial_state& t) {
    return trial_keys_fit(in.buf, in.sender_sock, c.name, pairs_of(relay_view_keys(c)), t);
}

// Whether the walk in table order would have tried some community's static
// pair before reaching `comm` (see the context's trial decryption).
bool static_step_precedes(const rv_probe_list* list, const rv_community& comm) {
    if (!list) return false;
    const rv_probe_lane* lanes = list->lanes();
    for (uint32_t i = 0; i < list->groups * PROBE_LANES; ++i)
        if (lanes[i].comm == &comm) return lanes[i].static_before != 0;
    return list->any_static != 0;
}

bool lane_fits(const rv_probe_lane& lane, uint32_t probed, const view_intake& in, trial_state& t) {
    if (!lane.pairs) return false;
    const key_pairs keys = pairs_of(relay_view_keys(*lane.comm));
    if ((lane.pairs & RV_TRY_DYNAMIC) && keys.has_dynamic() &&
        trial_pair_fits(in.buf, in.sender_sock, lane.comm->name, keys, KEY_USED_DYNAMIC, probed, t))
        return true;
    return (lane.pairs & RV_TRY_STATIC) && keys.has_static() &&
           trial_pair_fits(in.buf, in.sender_sock, lane.comm->name, keys, KEY_USED_STATIC, probed, t);
}

// Every community of the probe list but `tried`, in the table's order.
const rv_community* walk_communities(const rv_probe_list* list, const view_intake& in, trial_state& t,
                                     const rv_community* tried) {
    if (!list) return nullptr;
    const rv_probe_lane* lane = list->lanes();
    const probe_keys* groups = list->keys();
    for (uint32_t g = 0; g < list->groups; ++g) {
        uint32_t probed[PROBE_LANES];
        header_probe4(in.buf, groups[g], probed);
        for (int j = 0; j < PROBE_LANES; ++j, ++lane) {
            if (probed[j] > t.whole || lane->comm == tried) continue;
            if (lane_fits(*lane, probed[j], in, t)) {
                t.static_step_passed = lane->static_before != 0;
                return lane->comm;
            }
        }
    }
    return nullptr;
}

// The datagram belongs to `c`: its plain form into the buffer, the trailer
// hash taken first; 1 when c's header mode is not fixed yet.
int attach_to(relay_worker& w, view_intake& in, const rv_community& c, const trial_state& t) {
    const bool hash_due = t.key_used == KEY_USED_STATIC || (t.static_step_passed && relay_view_has_users(c));
    trial_write_back(in.buf, t, hash_due, in.trailer_check.data());
    in.stamp = t.stamp;
    in.checked_digest = t.checked_digest;
    in.checked_len = t.checked_len;
    in.ahead = t.ahead;
    in.comm = &c;
    in.key_used = t.key_used;
    in.encrypted = true;
    sender_memory_remember(w.path->senders, in.sender_sock, view_name_of(c), relay_view_removal_generation(*w.view));
    // The control thread locks an undecided community.
    return relay_view_header_mode(c) == HEADER_MODE_UNKNOWN ? 1 : 0;
}

enum class trial_result { found, undecided, no_keys_fit, shed };

// A remembered community, tried before the walk: whether its keys fit.
bool remembered_fits(const rv_probe_list* list, const rv_community* c, const view_intake& in, trial_state& t) {
    if (!c || relay_view_header_mode(*c) == HEADER_MODE_PLAIN || !keys_fit(*c, in, t)) return false;
    if (t.key_used == KEY_USED_DYNAMIC && relay_view_has_users(*c)) t.static_step_passed = static_step_precedes(list, *c);
    return true;
}

// Whether the datagram comes from a usable supernode's address (see the
// context's trial decryption): its communities are tried first, and it is
// never charged to the junk budget.
bool from_known_supernode(const worker_path& p, const wire_sock& sock) {
    const rv_edge* sn = p.federation ? relay_view_find_supernode(*p.federation, sock) : nullptr;
    return sn && relay_view_supernode_usable(*sn);
}

// The communities last found for the supernode at the sender's address,
// but `tried`; the one that fits, or nullptr.
const rv_community* supernode_communities_fit(relay_worker& w, const rv_probe_list* list, const view_intake& in,
                                              trial_state& t, const rv_community* tried) {
    const supernode_recall r =
        supernode_memory_recall(w.path->senders, in.sender_sock, relay_view_removal_generation(*w.view));
    for (std::size_t i = 0; i < r.count; ++i) {
        const rv_community* c = view_community_by_name(*w.view, r.communities[i].data());
        if (c != tried && remembered_fits(list, c, in, t)) return c;
    }
    return nullptr;
}

trial_result find_community(relay_worker& w, view_intake& in) {
    worker_path& p = *w.path;
    trial_state t(in.len);
    const rv_probe_list* list = relay_view_probes(*w.view);
    const uint64_t generation = relay_view_removal_generation(*w.view);
    const std::array<char, 20>* known_name = sender_memory_recall(p.senders, in.sender_sock, generation);
    const rv_community* known = known_name ? view_community_by_name(*w.view, known_name->data()) : nullptr;
    if (remembered_fits(list, known, in, t))
        return attach_to(w, in, *known, t) ? trial_result::undecided : trial_result::found;
    const bool supernode = from_known_supernode(p, in.sender_sock);
    const rv_community* c = supernode ? supernode_communities_fit(w, list, in, t, known) : nullptr;
    if (!c) {
        int64_t walk_start = -1;
        if (p.backlog > 0 && !supernode) {
            walk_start = junk_budget_begin(p.junk);
            if (walk_start < 0) return trial_result::shed;
        }
        c = walk_communities(list, in, t, known);
        if (walk_start >= 0) junk_budget_end(p.junk, walk_start);
        if (!c) return trial_result::no_keys_fit;
    }
    if (supernode) supernode_memory_remember(p.senders, in.sender_sock, view_name_of(*c), generation);
    return attach_to(w, in, *c, t) ? trial_result::undecided : trial_result::found;
}

}  // namespace

int view_attach_encrypted(relay_worker& w, view_intake& in) {
    switch (find_community(w, in)) {
    case trial_result::found: return 0;
    case trial_result::undecided: return 1;
    case trial_result::shed: junk_budget_note_shed(w.path->junk, w.counters); return -1;
    case trial_result::no_keys_fit: break;
    }
    qlog(LOG_DEBUG,
         "dropped a packet with seemingly encrypted header for which no matching "
         "community which uses encrypted headers was found");
    view_count_drop(w, drop_reason::no_matching_keys);
    return -1;
}
