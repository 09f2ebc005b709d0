// Records of the supernode's state made by hand for unit tests: communities
// with the fields a test cares about, and associations with edges behind
// other supernodes.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "qev/sn_context.h"

// How a test community's header keys are set up.
enum class header_keys : uint8_t {
    none,       // no key schedules at all
    from_name,  // all four schedules from the name, as the supernode keys a community
    // From the name, then the dynamic pair keyed apart from the static one,
    // as key agreement leaves a community with users: a message under the
    // wrong pair then fails to decrypt instead of passing by chance.
    dynamic_apart,
};

struct community_opts {
    uint8_t header_mode = HEADER_MODE_UNKNOWN;
    header_keys keys = header_keys::none;
    uint8_t purgeable = 0;
    ipv4_net subnet{};
    uint8_t is_federation = 0;
};

// Appends a community named `name` (19 characters at most are kept) to the
// table of communities; everything `o` does not set stays zero.
community_entry& add_community(sn_context& ctx, const std::string& name, const community_opts& o = {});

// Appends an association: the edge `mac` of community `c` lives behind the
// supernode at `sn` (no address when nullptr), last heard at `last_seen`;
// kept as the federation always kept them (set once, used until it ages
// out: remote_edges.h).
remote_edge_entry& add_association(community_entry& c, const mac_address& mac, int64_t last_seen,
                                   const sockaddr_in* sn = nullptr);
