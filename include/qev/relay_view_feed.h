// The tables' side of the relay view: what the table hooks and the other
// writers of the control thread call to keep the view in step with the
// context's records. The workers' files include relay_view.h, never this.
#pragma once

#include "qev/relay_view.h"
#include "qev/sn_context.h"

// Makes the context's view and its QSBR domain (sn_context_init does) and
// lets the community table feed it; `workers` slots per community.
bool relay_view_start(sn_context& ctx, unsigned workers = 1);
// Gives the view the worker count of ctx.threads.workers (start-up, before
// any worker runs).
bool relay_view_use_workers(sn_context& ctx);

// Publishes the community with its header mode, keys and every edge it has,
// and lets its edge table's hooks feed the view from now on.
rv_community* relay_view_attach(relay_view_writer& w, community_entry& comm);
// Unpublishes the community; its edge table feeds nothing any more.
void relay_view_detach(relay_view_writer& w, community_entry& comm);

// The edge table's hooks: a record entered or is about to leave the walk
// order of the table fed into `view`. A record that leaves takes its view
// record's replay cell back into its own (last_time_stamp), so that it
// carries on from there if it enters again (a new MAC, a new address).
void relay_view_edge_linked(rv_community& view, const peer_entry& e);
void relay_view_edge_unlinking(rv_community& view, peer_entry& e);
// The association table's hooks.
void relay_view_association_linked(rv_community& view, const remote_edge_entry& r);
void relay_view_association_unlinking(rv_community& view, const remote_edge_entry& r);

// For the writes that the hooks do not see: the edge's address, announced
// address or socket changed in place.
bool relay_view_edge_moved(rv_community& view, const peer_entry& e);
// The same for a record of the table `edges` (an edge, or a supernode of
// the federation, which is found by address: `was` is its address before
// the change). Nothing when the table feeds no view.
void relay_view_peer_moved(peer_table& edges, const peer_entry& e, const wire_sock& was);
// The community's keys changed in place (a re-key).
bool relay_view_publish_keys(rv_community& view, const community_entry& comm);
// The community's header mode (and with it maybe its keys) or its users
// changed in place. Nothing when it feeds no view.
void relay_view_community_changed(community_entry& comm);
// A supernode's in-use state, socket or last_seen changed in place.
void relay_view_supernode_changed(const sn_context& ctx, const peer_entry& sn);

// Brings every supernode's view record in step with its table record:
// address and socket (the resolver renews addresses in place), usable flag
// (our own addresses are known once the sockets are bound), last_seen.
// O(supernodes); for start-up and the resolver's rounds.
void relay_view_resync_supernodes(sn_context& ctx);

// The purge's check of an edge that stays: the kernel fast path's entry for
// it is what its record says (a difference is counted and mended); nothing
// without the fast path.
void relay_view_reconcile_edge(const peer_table& edges, const peer_entry& e);

// The replay cell of a record of `edges`: its view record's, the one every
// thread checks stamps against, or the record's own while the table feeds
// no view.
stamp_cell& peer_replay_cell(const peer_table& edges, peer_entry& e);

// Once a pass of the control loop: publishes the probe list when the
// tables' probe generation moved and the load figure when it changed, and
// frees what the readers have let go (qsbr_reclaim).
void relay_view_pass(sn_context& ctx);
