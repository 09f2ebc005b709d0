// Feeding the relay view from the context's tables: the hooks of the
// community, edge and association tables, and the writes that bypass them.
#include "qev/relay_view_feed.h"

#include <new>

#include "qev/own_addresses.h"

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
    return !sn.dormant && !(w.own && is_bound_address(*w.own, sn.sockaddr));
}

// The view record that mirrors e, or nullptr.
rv_edge* record_of(rv_community& view, const peer_entry& e) {
    rv_edge* r = view.is_federation ? relay_view_supernode(view, e.sockaddr) : relay_view_edge(view, e.mac);
    return r && r->table_record == &e ? r : nullptr;
}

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
    for (const peer_entry& e : comm.edges) relay_view_edge_linked(*view, e);
    for (const remote_edge_entry& r : comm.remote_edges) relay_view_association_linked(*view, r);
    comm.edges.hooks().view = view;
    comm.remote_edges.hooks().view = view;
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
    relay_view_remove_community(w, view);
}

void relay_view_edge_linked(rv_community& view, const peer_entry& e) {
    rv_edge* r = relay_view_add_edge(view, e.mac, e.sockaddr, e.announced_sockaddr, e.fd, e.last_time_stamp.load(), &e);
    if (r && view.is_federation) relay_view_set_supernode(*r, supernode_usable(*view.writer, e), e.last_seen);
}

void relay_view_edge_unlinking(rv_community& view, peer_entry& e) {
    if (const rv_edge* r = record_of(view, e)) e.last_time_stamp = r->replay.load();
    relay_view_remove_edge(view, e.mac, e.sockaddr, &e);
}

void relay_view_association_linked(rv_community& view, const remote_edge_entry& r) {
    relay_view_set_association(view, r.mac, reinterpret_cast<const sockaddr*>(r.sn_addr.data()),
                               static_cast<socklen_t>(r.sn_addr_len));
}

void relay_view_association_unlinking(rv_community& view, const remote_edge_entry& r) {
    relay_view_remove_association(view, r.mac);
}

bool relay_view_edge_moved(rv_community& view, const peer_entry& e) {
    return relay_view_move_edge(view, e.mac, e.sockaddr, e.announced_sockaddr, e.fd);
}

void relay_view_peer_moved(peer_table& edges, const peer_entry& e, const wire_sock& was) {
    rv_community* view = edges.hooks().view;
    if (!view) return;
    if (!view->is_federation) {
        relay_view_edge_moved(*view, e);
        return;
    }
    relay_view_move_supernode(*view, was, e.sockaddr, e.fd);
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
}

void relay_view_supernode_changed(const sn_context& ctx, const peer_entry& sn) {
    rv_community* view = ctx.federation ? ctx.federation->edges.hooks().view : nullptr;
    if (!view) return;
    rv_edge* r = record_of(*view, sn);
    if (!r) return;
    if (relay_view_destination(*r)->fd != sn.fd) relay_view_move_supernode(*view, sn.sockaddr, sn.sockaddr, sn.fd);
    relay_view_set_supernode(*r, supernode_usable(*view->writer, sn), sn.last_seen);
}

stamp_cell& peer_replay_cell(const peer_table& edges, peer_entry& e) {
    rv_community* view = edges.hooks().view;
    if (!view) return e.last_time_stamp;
    rv_edge* r = record_of(*view, e);
    return r ? r->replay : e.last_time_stamp;
}

void relay_view_pass(sn_context& ctx) {
    if (!ctx.view.writer) return;
    qsbr_reclaim(*ctx.view.qsbr);
}
