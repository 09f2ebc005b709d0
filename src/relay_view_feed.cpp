// Feeding the relay view from the context's tables: the hooks of the
// community, edge and association tables, and the writes that bypass them.
#include "qev/relay_view_feed.h"

#include <cstring>
#include <new>
#include <vector>

#include "qev/header_encryption.h"
#include "qev/own_addresses.h"
#include "qev/xdp_feed.h"

namespace {

void free_qsbr(qsbr_domain* d) {
    // No reader is left: every retired piece goes at once.
    qsbr_synchronize(*d);
    delete d;
}

void free_writer(relay_view_writer* w) {
    relay_view_destroy(*w);
    delete w;
}

bool supernode_usable(const relay_view_writer& w, const peer_entry& sn) {
    return !sn.dormant && rv_addressable(sn.sockaddr) && !(w.own && is_bound_address(*w.own, sn.sockaddr));
}

// The view record that mirrors e, or nullptr.
rv_edge* record_of(rv_community& view, const peer_entry& e) { return relay_view_peer(view, e.mac, e.sockaddr, &e); }

}  // namespace

bool relay_view_start(sn_context& ctx, unsigned workers) {
    ctx.communities.hooks().view = nullptr;
    ctx.view.writer.reset();
    ctx.view.qsbr.reset();
    auto* d = new (std::nothrow) qsbr_domain();
    auto* w = d ? new (std::nothrow) relay_view_writer() : nullptr;
    if (!w) {
        delete d;
        return false;
    }
    ctx.view.qsbr = module_state<qsbr_domain>(d, free_qsbr);
    relay_view_init(*w, *d, workers);
    w->own = &ctx.own;
    ctx.view.writer = module_state<relay_view_writer>(w, free_writer);
    ctx.communities.hooks().view = w;
    for (community_entry& c : ctx.communities) relay_view_attach(*w, c);
    return true;
}

bool relay_view_use_workers(sn_context& ctx) {
    if (!ctx.view.writer) return false;
    return relay_view_set_workers(*ctx.view.writer, static_cast<unsigned>(ctx.threads.workers));
}

rv_community* relay_view_attach(relay_view_writer& w, community_entry& comm) {
    const std::string_view name = community_key{}(comm);
    rv_community* view = relay_view_community(w, name, comm.is_federation != 0);
    if (!view) return nullptr;
    relay_view_set_header_mode(*view, comm.header_mode);
    relay_view_set_has_users(*view, !comm.users.empty());
    relay_view_publish_keys(*view, comm);
    if (w.xdp) xdp_feed_community(*w.xdp, *view);
    for (const peer_entry& e : comm.edges) relay_view_edge_linked(*view, e);
    for (const remote_edge_entry& r : comm.remote_edges) relay_view_association_linked(*view, r);
    comm.edges.hooks().view = view;
    comm.remote_edges.hooks().view = view;
    ++view->attached;
    return view;
}

void relay_view_detach(relay_view_writer& w, community_entry& comm) {
    rv_community* view = comm.edges.hooks().view;
    if (!view) return;
    comm.edges.hooks().view = nullptr;
    comm.remote_edges.hooks().view = nullptr;
    // What readers accepted stays with the records, should they come back.
    for (peer_entry& e : comm.edges)
        if (const rv_edge* r = record_of(*view, e)) e.last_time_stamp = r->replay.load();
    if (view->attached > 1) {
        --view->attached;
        return;
    }
    if (w.xdp) {
        xdp_feed_community_gone(*w.xdp, *view);
        for (const peer_entry& e : comm.edges) xdp_feed_edge_gone(*w.xdp, *view, e.mac);
    }
    relay_view_remove_community(w, view);
}

void relay_view_edge_linked(rv_community& view, const peer_entry& e) {
    rv_edge* r = relay_view_add_edge(view, e.mac, e.sockaddr, e.announced_sockaddr, e.fd, e.last_time_stamp.load(), &e,
                                     supernode_generation(e));
    if (view.writer->xdp) xdp_feed_edge(*view.writer->xdp, view, e.mac, e.sockaddr);
    if (r && view.is_federation) relay_view_set_supernode(*r, supernode_usable(*view.writer, e), e.last_seen);
}

void relay_view_edge_unlinking(rv_community& view, peer_entry& e) {
    if (view.writer->xdp) xdp_feed_edge_gone(*view.writer->xdp, view, e.mac);
    const rv_edge* r = record_of(view, e);
    if (!r) return;
    e.last_time_stamp = r->replay.load();
    relay_view_remove_record(view, *r);
}

void relay_view_association_linked(rv_community& view, const remote_edge_entry& r) {
    relay_view_set_association(view, r.mac, reinterpret_cast<const sockaddr*>(r.sn_addr.data()),
                               static_cast<socklen_t>(r.sn_addr_len),
                               r.set_once ? 0 : (r.sn_generation ? r.sn_generation : UINT32_MAX), r.last_seen);
}

void relay_view_association_unlinking(rv_community& view, const remote_edge_entry& r) {
    relay_view_remove_association(view, r.mac);
}

bool relay_view_edge_moved(rv_community& view, const peer_entry& e) {
    if (view.writer->xdp) xdp_feed_edge(*view.writer->xdp, view, e.mac, e.sockaddr);
    return relay_view_move_edge(view, e.mac, e.sockaddr, e.announced_sockaddr, e.fd);
}

void relay_view_peer_moved(peer_table& edges, const peer_entry& e, const wire_sock& was) {
    rv_community* view = edges.hooks().view;
    if (!view) return;
    if (!view->is_federation) {
        relay_view_edge_moved(*view, e);
        return;
    }
    relay_view_move_supernode(*view, &e, was, e.sockaddr, e.fd);
    if (rv_edge* r = record_of(*view, e)) relay_view_set_supernode(*r, supernode_usable(*view->writer, e), e.last_seen);
}

bool relay_view_publish_keys(rv_community& view, const community_entry& comm) {
    rv_keys keys;
    keys.has_static = comm.hdr_key_static && comm.hdr_iv_key_static;
    keys.has_dynamic = comm.hdr_key_dynamic && comm.hdr_iv_key_dynamic;
    if (keys.has_static) {
        keys.hdr_key_static = *comm.hdr_key_static;
        keys.hdr_iv_key_static = *comm.hdr_iv_key_static;
    }
    if (keys.has_dynamic) {
        keys.hdr_key_dynamic = *comm.hdr_key_dynamic;
        keys.hdr_iv_key_dynamic = *comm.hdr_iv_key_dynamic;
    }
    return relay_view_set_keys(view, keys);
}

void relay_view_community_changed(community_entry& comm) {
    rv_community* view = comm.edges.hooks().view;
    if (!view) return;
    relay_view_set_header_mode(*view, comm.header_mode);
    relay_view_set_has_users(*view, !comm.users.empty());
    relay_view_publish_keys(*view, comm);
    if (view->writer->xdp) xdp_feed_community(*view->writer->xdp, *view);
}

void relay_view_supernode_changed(const sn_context& ctx, const peer_entry& sn) {
    rv_community* view = ctx.federation ? ctx.federation->edges.hooks().view : nullptr;
    if (!view) return;
    rv_edge* r = record_of(*view, sn);
    if (!r) return;
    if (relay_view_destination(*r)->fd != sn.fd) relay_view_move_supernode(*view, &sn, sn.sockaddr, sn.sockaddr, sn.fd);
    relay_view_set_supernode(*r, supernode_usable(*view->writer, sn), sn.last_seen);
}

void relay_view_resync_supernodes(sn_context& ctx) {
    rv_community* view = ctx.federation ? ctx.federation->edges.hooks().view : nullptr;
    if (!view) return;
    // Collected first: moving a record changes the index under a walk.
    struct stale {
        const peer_entry* sn;
        wire_sock was;
    };
    std::vector<stale> moved;
    rv_index_for_each(view->edges, [&](const void* r) {
        const auto* e = static_cast<const rv_edge*>(r);
        const auto* sn = static_cast<const peer_entry*>(e->table_record);
        const rv_destination* d = relay_view_destination(*e);
        if (sn && (std::memcmp(&d->sock, &sn->sockaddr, sizeof d->sock) != 0 || d->fd != sn->fd))
            moved.push_back({sn, d->sock});
    });
    for (const stale& s : moved) relay_view_move_supernode(*view, s.sn, s.was, s.sn->sockaddr, s.sn->fd);
    for (const peer_entry& sn : ctx.federation->edges) {
        if (!record_of(*view, sn)) relay_view_edge_linked(*view, sn);  // left out for want of memory
        if (rv_edge* r = record_of(*view, sn))
            relay_view_set_supernode(*r, supernode_usable(*view->writer, sn), sn.last_seen);
    }
}

void relay_view_reconcile_edge(const peer_table& edges, const peer_entry& e) {
    const rv_community* view = edges.hooks().view;
    if (view && view->writer->xdp) xdp_feed_reconcile_edge(*view->writer->xdp, *view, e.mac, e.sockaddr);
}

stamp_cell& peer_replay_cell(const peer_table& edges, peer_entry& e) {
    rv_community* view = edges.hooks().view;
    if (!view) return e.last_time_stamp;
    rv_edge* r = record_of(*view, e);
    return r ? r->replay : e.last_time_stamp;
}

namespace {

bool has_dynamic_pair(const community_entry& c) { return c.hdr_key_dynamic && c.hdr_iv_key_dynamic; }
bool has_static_pair(const community_entry& c) { return c.hdr_key_static && c.hdr_iv_key_static; }
bool shares_header_key(const community_entry& c) {
    return has_dynamic_pair(c) && has_static_pair(c) && same_key_schedule(*c.hdr_key_dynamic, *c.hdr_key_static);
}
bool probed(const community_entry& c) { return c.header_mode != HEADER_MODE_PLAIN && c.edges.hooks().view; }

// The lanes trial decryption walks, in the order the table path's walk
// takes them (trial_decryption.cpp): every community that may use
// encrypted headers in table order, one lane per distinct header key, the
// dynamic one first.
rv_probe_list* build_probe_list(sn_context& ctx) {
    uint32_t lanes = 0;
    for (const community_entry& c : ctx.communities) {
        if (!probed(c)) continue;
        lanes += has_dynamic_pair(c) ? 1 : 0;
        lanes += has_static_pair(c) && !shares_header_key(c) ? 1 : 0;
    }
    rv_probe_list* list = relay_view_probe_list_new(lanes);
    if (!list) return nullptr;
    probe_keys* keys = rv_probe_keys(*list);
    rv_probe_lane* lane = rv_probe_lanes(*list);
    uint32_t n = 0;
    bool seen_static = false;
    auto add = [&](const community_entry& c, const speck_key_schedule& key, uint8_t pairs) {
        probe_keys_set(keys[n / PROBE_LANES], static_cast<int>(n % PROBE_LANES), key);
        lane[n++] = rv_probe_lane{c.edges.hooks().view, pairs, static_cast<uint8_t>(seen_static)};
    };
    for (const community_entry& c : ctx.communities) {
        if (!probed(c)) continue;
        const bool shared = shares_header_key(c);
        if (has_dynamic_pair(c)) add(c, *c.hdr_key_dynamic, RV_TRY_DYNAMIC | (shared ? RV_TRY_STATIC : 0));
        if (has_static_pair(c) && !shared) add(c, *c.hdr_key_static, RV_TRY_STATIC);
        seen_static = seen_static || has_static_pair(c);
    }
    list->any_static = seen_static;
    list->generation = ctx.probe_generation;
    return list;
}

}  // namespace

void relay_view_pass(sn_context& ctx) {
    if (!ctx.view.writer) return;
    relay_view_writer& w = *ctx.view.writer;
    const rv_probe_list* published = relay_view_probes(w.view);
    if (!published || published->generation != ctx.probe_generation || w.detached) {
        // Without memory the old list stays, and the communities it names.
        if (rv_probe_list* list = build_probe_list(ctx)) relay_view_publish_probes(w, list);
    }
    qsbr_reclaim(*ctx.view.qsbr);
}
