// The automatic IP address service: a sub-network for each community out of
// the configured range, and an address inside it for each edge that asks.
//
// Both choices start from a hash (of the community name, of the edge's
// description) so that the same name gets the same answer again while it is
// free, and fall back to the nearest free choice below, then above. The
// searches run in 64-bit arithmetic so that they stop at the ends of their
// range instead of wrapping around.
#include "qev/auto_ip.h"

#include <cstdio>
#include <cstring>

#include "qev/edge_index.h"
#include "qev/hash.h"
#include "qev/log.h"

namespace {

// A prefix length above 32 means a single address, as 32 does.
unsigned clamp_prefix(uint8_t prefix) {
    return prefix > 32 ? 32u : prefix;
}

// A block that spans the whole range leaves no candidate free: a community
// left without a sub-network ({0, 0}) spans everything, and once the range
// is used up every further community gets one. Knowing that at once keeps a
// flood of new communities from testing every candidate each time; the
// answer is the one the whole search would give.
bool range_covered(const community_table& communities, uint64_t first, uint64_t last) {
    if (last > 0xFFFFFFFFu) last = 0xFFFFFFFFu;
    // Some block starts at or below the range's first address and ends at
    // or above its last.
    return block_overlaps(communities, static_cast<uint32_t>(last), static_cast<uint32_t>(first));
}

}  // namespace

int subnet_free(const sn_context& ctx, const community_entry& comm, uint32_t candidate,
                uint32_t mask) {
    // A community without a sub-network ({0, 0}) spans the whole address
    // space and so blocks every candidate.
    return other_block_overlaps(ctx.communities, comm, candidate, candidate + ~mask) ? 0 : 1;
}

int assign_community_subnet(sn_context& ctx, community_entry& comm) {
    const uint8_t prefix = ctx.auto_ip_first.net_prefix;
    const unsigned p = clamp_prefix(prefix);
    const uint32_t mask = netmask_of_prefix(prefix);
    const uint64_t step = uint64_t{1} << (32 - p);
    const uint64_t min = ctx.auto_ip_first.net_ip;
    const uint64_t max = ctx.auto_ip_last.net_ip;

    char name[COMMUNITY_NAME_SIZE + 1] = {0};
    std::memcpy(name, comm.community.data(), COMMUNITY_NAME_SIZE);
    // The community's own block is out of the index while the candidates are
    // tested, as it is no obstacle to itself.
    const bool was_in = leave_block_index(ctx.communities, comm);
    auto free_at = [&](uint64_t c) {
        const uint32_t first = static_cast<uint32_t>(c);
        return !block_overlaps(ctx.communities, first, first + ~mask);
    };

    if (min <= max && !range_covered(ctx.communities, min, max + step - 1)) {
        const uint64_t n = ((max - min) >> (32 - p)) + 1;
        const uint32_t h = static_cast<uint32_t>(hash64(comm.community.data(), COMMUNITY_NAME_SIZE));
        const uint64_t start = min + (h % n) * step;

        bool found = false;
        uint64_t c = 0;
        for (int64_t d = static_cast<int64_t>(start); d >= static_cast<int64_t>(min);
             d -= static_cast<int64_t>(step)) {
            if (free_at(static_cast<uint64_t>(d))) {
                c = static_cast<uint64_t>(d);
                found = true;
                break;
            }
        }
        for (uint64_t u = start + step; !found && u <= max; u += step) {
            if (free_at(u)) {
                c = u;
                found = true;
            }
        }
        if (found) {
            const uint32_t net = static_cast<uint32_t>(c);
            comm.subnet = ipv4_net{net, prefix};
            rejoin_block_index(ctx.communities, comm, was_in);
            char dotted[16];
            std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", net >> 24, (net >> 16) & 0xFF, (net >> 8) & 0xFF,
                          net & 0xFF);
            qlog(LOG_INFO, "assigned sub-network %s/%u to community '%s'", dotted, static_cast<unsigned>(prefix),
                 name);
            return 0;
        }
    }

    comm.subnet = ipv4_net{0, 0};
    rejoin_block_index(ctx.communities, comm, was_in);
    qlog_limited(LOG_WARNING, "no assignable sub-network left for community '%s'", name);
    return -1;
}

int edge_address_free(const community_entry& comm, uint32_t candidate) {
    return edge_address_held(comm.edges, candidate) ? 0 : 1;
}

int assign_edge_address(community_entry& comm, const std::array<char, DESC_SIZE>& desc,
                        ipv4_net& result) {
    result = ipv4_net{0, 0};
    const uint8_t prefix = comm.subnet.net_prefix;
    const uint32_t mask = netmask_of_prefix(prefix);
    const uint32_t host = ~mask;
    const uint32_t base = comm.subnet.net_ip & mask;

    // Sorted by host part so that edge_address_free can stop early; the
    // table keeps that order for every later walk. The comparison is a plain
    // unsigned one: a signed difference of the host parts gives the same
    // order for any sub-network of prefix 1 or more, but cycles for host
    // parts 2^31 or more apart (prefix-0 records, which a registration can
    // make).
    sort_edges_by_host_part(comm.edges);

    uint32_t h = static_cast<uint32_t>(hash64(desc.data(), DESC_SIZE)) & host;
    if (h == 0)
        h = 1;
    else if (h == host)
        h = host - 1;
    const int64_t start = static_cast<int64_t>(base | h);

    // Neither the network nor the broadcast address is ever handed out; for
    // prefixes 31 and 32 that leaves nothing.
    const int64_t lo = static_cast<int64_t>(base) + 1;
    const int64_t hi = static_cast<int64_t>(base) + static_cast<int64_t>(host) - 1;

    bool found = false;
    int64_t a = 0;
    if (lo <= hi && start >= lo && start <= hi) {
        for (int64_t c = start; c >= lo; --c) {
            if (edge_address_free(comm, static_cast<uint32_t>(c))) {
                a = c;
                found = true;
                break;
            }
        }
        for (int64_t c = start + 1; !found && c <= hi; ++c) {
            if (edge_address_free(comm, static_cast<uint32_t>(c))) {
                a = c;
                found = true;
            }
        }
    }

    if (!found) {
        qlog_limited(LOG_WARNING, "no assignable IP to edge tap adapter");
        return -1;
    }
    result = ipv4_net{static_cast<uint32_t>(a), prefix};
    ipv4_text_buf text;
    qlog(LOG_INFO, "assign IP %s to tap adapter of edge", ipv4_prefix_to_text(text, result.net_ip, prefix));
    return 0;
}
