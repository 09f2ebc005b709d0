// The tables' side of the relay view: what the table hooks and the other
// writers of the control thread call to keep the view in step with the
// context's records. The workers' files include relay_view.h, never this.
#pragma once

#include "qev/relay_view.h"
#include "qev/sn_context.h"

// Publishes the community with its header mode, keys and every edge it has,
// and lets its edge table's hooks feed the view from now on.
rv_community* relay_view_attach(relay_view_writer& w, community_entry& comm);
// Unpublishes the community; its edge table feeds nothing any more.
void relay_view_detach(relay_view_writer& w, community_entry& comm);

// The edge table's hooks: a record entered or is about to leave the walk
// order of the table fed into `view`.
void relay_view_edge_linked(rv_community& view, const peer_entry& e);
void relay_view_edge_unlinking(rv_community& view, const peer_entry& e);

// For the writes that the hooks do not see: the edge's address or socket
// changed in place.
bool relay_view_edge_moved(rv_community& view, const peer_entry& e);
// The community's keys changed in place (a re-key).
bool relay_view_publish_keys(rv_community& view, const community_entry& comm);
