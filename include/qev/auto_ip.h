// The automatic IP address service: sub-networks for communities, addresses
// for edges.
#pragma once

#include <cstdint>

#include "qev/edge_index.h"  // netmask_of_prefix and the indexes the searches ask
#include "qev/sn_context.h"

int assign_community_subnet(sn_context& ctx, community_entry& comm);
int subnet_free(const sn_context& ctx, const community_entry& comm, uint32_t candidate,
                uint32_t mask);
int assign_edge_address(community_entry& comm, const std::array<char, DESC_SIZE>& desc,
                        ipv4_net& result);
int edge_address_free(const community_entry& comm, uint32_t candidate);
