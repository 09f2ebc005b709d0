#include "qev/relay_view_feed.h"

rv_community* relay_view_attach(relay_view_writer& w, community_entry& comm) {
    const std::string_view name = community_key{}(comm);
    rv_community* view = relay_view_community(w, name, comm.is_federation != 0);
    if (!view) return nullptr;
    relay_view_set_header_mode(*view, comm.header_mode);
    relay_view_publish_keys(*view, comm);
    for (const peer_entry& e : comm.edges) relay_view_edge_linked(*view, e);
    comm.edges.hooks().view = view;
    return view;
}

void relay_view_detach(relay_view_writer& w, community_entry& comm) {
    rv_community* view = comm.edges.hooks().view;
    if (!view) return;
    comm.edges.hooks().view = nullptr;
    relay_view_remove_community(w, view);
}

void relay_view_edge_linked(rv_community& view, const peer_entry& e) {
    relay_view_add_edge(view, e.mac, e.sockaddr, e.fd, e.last_time_stamp.load());
}

void relay_view_edge_unlinking(rv_community& view, const peer_entry& e) { relay_view_remove_edge(view, e.mac); }

bool relay_view_edge_moved(rv_community& view, const peer_entry& e) {
    return relay_view_move_edge(view, e.mac, e.sockaddr, e.fd);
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
