// Lookups that the indexes beside the edge and community tables answer in
// logarithmic time or better, with the results a walk of the table gives.
#pragma once

#include <cstdint>

#include "qev/sn_context.h"

// The netmask of a prefix length, host order; above 32 counts as 32.
uint32_t netmask_of_prefix(uint8_t prefix);

// The first record in walk order whose address (tunnel_ip.net_ip) is addr;
// nullptr when none has it. Records of address 0 are not indexed: 0 is
// never looked up.
peer_entry* first_edge_with_address(const peer_table& edges, uint32_t addr);

// Stable sort of the walk order by host part (the address under the
// record's own prefix), unsigned. Only the records that entered the walk
// order since the last sort are moved; the others are in order already.
void sort_edges_by_host_part(peer_table& edges);

// Whether a walk of the sorted table meets a record of address `a` before
// any record of a greater address. Needs sort_edges_by_host_part first.
bool edge_address_held(const peer_table& edges, uint32_t a);

// Changes whether a community is purged when idle (a community created on
// demand that a community list now names, or the other way round), keeping
// the count of on-demand communities that bounds their creation.
void set_community_purgeable(community_table& communities, community_entry& comm, uint8_t purgeable);

// Changes the sub-network of a community, keeping the index of the
// sub-networks up to date when the community is in the table.
void set_community_subnet(community_table& communities, community_entry& comm, ipv4_net subnet);

// Whether any indexed community has a block [net_ip, net_ip + host mask]
// (unsigned 32-bit arithmetic) with start <= last and end >= first.
bool block_overlaps(const community_table& communities, uint32_t first, uint32_t last);

// Takes a community's block out of the index while its sub-network is being
// chosen (true when it was in) and puts it back afterwards.
bool leave_block_index(community_table& communities, community_entry& comm);
void rejoin_block_index(community_table& communities, community_entry& comm, bool was_in);

// Whether a community other than `comm` and the federation has a block
// [net_ip, net_ip + host mask] (unsigned 32-bit arithmetic) with
// start <= last and end >= first.
bool other_block_overlaps(const community_table& communities, const community_entry& comm,
                          uint32_t first, uint32_t last);
