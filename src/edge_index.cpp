// The indexes beside the edge and community tables: kept up to date by the
// tables' hooks, so that looking a record up by address, merging the newly
// arrived records into the order by host part and testing a candidate
// sub-network cost no walk of a table.
#include "qev/edge_index.h"

#include "qev/relay_view_feed.h"
#include "qev/remote_edges.h"

namespace {

uint32_t host_part(const peer_entry& e) {
    return e.tunnel_ip.net_ip & ~netmask_of_prefix(e.tunnel_ip.net_prefix);
}

uint32_t block_end(const community_entry& c) {
    return c.subnet.net_ip + ~netmask_of_prefix(c.subnet.net_prefix);
}

// Walk order: the sorted records first, by host part and arrival; then the
// records that arrived since, by arrival.
bool walks_before(const peer_table& edges, const peer_entry& a, const peer_entry& b) {
    const bool a_sorted = edges.hooks().sorted.contains(a);
    const bool b_sorted = edges.hooks().sorted.contains(b);
    if (a_sorted != b_sorted) return a_sorted;
    if (a_sorted) return edge_host_order::less(a, b);
    return a.walk_seq < b.walk_seq;
}

}  // namespace

uint32_t netmask_of_prefix(uint8_t prefix) {
    if (prefix == 0) return 0;
    if (prefix >= 32) return 0xFFFFFFFFu;
    return 0xFFFFFFFFu << (32 - prefix);
}

bool edge_host_order::less(const peer_entry& a, const peer_entry& b) {
    const uint32_t ha = host_part(a);
    const uint32_t hb = host_part(b);
    if (ha != hb) return ha < hb;
    return a.walk_seq < b.walk_seq;
}

void edge_hooks::linked(peer_entry& e) {
    e.walk_seq = ++last_seq;
    if (e.tunnel_ip.net_ip != 0) by_address.insert(&e);
    if (edge_total) ++*edge_total;
    if (view) relay_view_edge_linked(*view, e);
}

void edge_hooks::unlinking(peer_entry& e) {
    sorted.erase(&e);
    if (e.tunnel_ip.net_ip != 0) by_address.erase(&e);
    if (edge_total) --*edge_total;
    if (view) relay_view_edge_unlinking(*view, e);
}

peer_entry* first_edge_with_address(const peer_table& edges, uint32_t addr) {
    if (addr == 0) return nullptr;
    peer_entry* first = nullptr;
    for (peer_entry* e = edges.hooks().by_address.head(edge_address_chain::of(addr)); e; e = e->address_next)
        if (e->tunnel_ip.net_ip == addr && (!first || walks_before(edges, *e, *first))) first = e;
    return first;
}

void sort_edges_by_host_part(peer_table& edges) {
    edge_hooks& hooks = edges.hooks();
    peer_entry* last_sorted = hooks.sorted.last();
    auto it = last_sorted ? edges.iterator_to(last_sorted) : edges.begin();
    if (last_sorted) ++it;
    // The newcomers, all behind the sorted records, go in one by one in
    // arrival order; arrival breaks ties, so the result is the stable order
    // by host part. Each leaves the tail for its place among the sorted.
    while (it != edges.end()) {
        peer_entry* e = &*it++;
        peer_entry* before =
            hooks.sorted.last_of_prefix([&](const peer_entry& p) { return edge_host_order::less(p, *e); });
        edges.move_after(e, before);
        hooks.sorted.insert(e);
    }
}

bool edge_address_held(const peer_table& edges, uint32_t a) {
    const peer_entry* first = first_edge_with_address(edges, a);
    if (!first) return false;
    // Held unless a greater address comes earlier in the walk.
    uint32_t greatest = 0;
    const bool any = edges.hooks().sorted.prefix_max(
        [&](const peer_entry& p) { return edge_host_order::less(p, *first); }, greatest);
    return !(any && greatest > a);
}

bool community_block_order::less(const community_entry& a, const community_entry& b) {
    if (a.subnet.net_ip != b.subnet.net_ip) return a.subnet.net_ip < b.subnet.net_ip;
    return a.block_seq < b.block_seq;
}

uint32_t community_block_order::value(const community_entry& c) {
    return block_end(c);
}

void community_hooks::linked(community_entry& c) {
    remote_census_join(remote, c);
    if (view) relay_view_attach(*view, c);
    if (c.is_federation) return;
    c.edges.hooks().edge_total = &edge_total;
    edge_total += c.edges.size();
    c.block_seq = ++last_seq;
    blocks.insert(&c);
    c.counted_on_demand = c.purgeable == 1;
    on_demand += c.counted_on_demand;
}

void community_hooks::unlinking(community_entry& c) {
    if (&c == purge_hand) {
        purge_hand = nullptr;
        purge_hand_lost = true;
    }
    remote_census_leave(remote, c);
    if (view) relay_view_detach(*view, c);
    if (!blocks.contains(c)) return;
    edge_total -= c.edges.size();
    c.edges.hooks().edge_total = nullptr;
    blocks.erase(&c);
    on_demand -= c.counted_on_demand;
    c.counted_on_demand = 0;
}

void set_community_purgeable(community_table& communities, community_entry& comm, uint8_t purgeable) {
    community_hooks& hooks = communities.hooks();
    hooks.on_demand -= comm.counted_on_demand;
    comm.purgeable = purgeable;
    // Counted as linked() counts: only the communities of the block index.
    comm.counted_on_demand = hooks.blocks.contains(comm) && purgeable == 1;
    hooks.on_demand += comm.counted_on_demand;
}

void set_community_subnet(community_table& communities, community_entry& comm, ipv4_net subnet) {
    const bool was_in = leave_block_index(communities, comm);
    comm.subnet = subnet;
    rejoin_block_index(communities, comm, was_in);
}

bool block_overlaps(const community_table& communities, uint32_t first, uint32_t last) {
    uint32_t end = 0;
    const bool any = communities.hooks().blocks.prefix_max(
        [&](const community_entry& c) { return c.subnet.net_ip <= last; }, end);
    return any && end >= first;
}

bool leave_block_index(community_table& communities, community_entry& comm) {
    auto& blocks = communities.hooks().blocks;
    if (!blocks.contains(comm)) return false;
    blocks.erase(&comm);
    return true;
}

void rejoin_block_index(community_table& communities, community_entry& comm, bool was_in) {
    if (was_in) communities.hooks().blocks.insert(&comm);
}

bool other_block_overlaps(const community_table& communities, const community_entry& comm,
                          uint32_t first, uint32_t last) {
    // The community's own block must not count: it leaves the index for the
    // query and comes back at the same place of the order.
    auto& table = const_cast<community_table&>(communities);
    auto& self = const_cast<community_entry&>(comm);
    const bool was_in = leave_block_index(table, self);
    const bool overlaps = block_overlaps(communities, first, last);
    rejoin_block_index(table, self, was_in);
    return overlaps;
}
