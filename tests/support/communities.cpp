#include "communities.h"

#include <cstring>

#include "qev/block_cipher.h"
#include "qev/header_encryption.h"

namespace {

// Writes through the two dynamic key pointers, so header_key_setup must have run on c first.
void key_dynamic_apart(community_entry& c) {
    const uint8_t dyn[16] = {0xD1, 0xD2, 0xD3, 0xD4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t dyn_iv[16] = {0xE1, 0xE2, 0xE3, 0xE4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    speck_key_setup(*c.hdr_key_dynamic, dyn);
    speck_key_setup(*c.hdr_iv_key_dynamic, dyn_iv);
}

}  // namespace

community_entry& add_community(sn_context& ctx, const std::string& name, const community_opts& o) {
    // As where the supernode creates a community: the walk's packed keys
    // are stale from now on.
    ++ctx.probe_generation;
    return *ctx.communities.add([&](community_entry& c) {
        set_community_name(c.community, name.c_str());
        c.header_mode = o.header_mode;
        c.purgeable = o.purgeable;
        c.subnet = o.subnet;
        c.is_federation = o.is_federation;
        // The two other choices both go on to header_key_setup.
        if (o.keys == header_keys::none) return;
        header_key_setup(c);
        if (o.keys == header_keys::dynamic_apart) key_dynamic_apart(c);
    });
}

remote_edge_entry& add_association(community_entry& c, const mac_address& mac, int64_t last_seen,
                                   const sockaddr_in* sn) {
    return *c.remote_edges.add([&](remote_edge_entry& r) {
        r.mac = mac;
        r.last_seen = last_seen;
        r.changed_at = last_seen;
        r.set_once = 1;
        if (!sn) return;
        std::memcpy(r.sn_addr.data(), sn, sizeof *sn);
        r.sn_addr_len = sizeof *sn;
    });
}
