// Reading a snapshot back: checked whole first (snapshot_format.cpp), then
// merged into the state that options and community list made, which wins
// wherever the two differ.
#include "qev/state_snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "qev/auth_keys.h"
#include "qev/auto_ip.h"
#include "qev/community_list.h"
#include "qev/edge_index.h"
#include "qev/federation.h"
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/relay_view_feed.h"
#include "qev/remote_edges.h"
#include "qev/snapshot_format.h"

namespace {

// A community whose users differ from the snapshot's, and the digests the
// snapshot had.
struct users_change {
    community_entry* comm;
    std::vector<uint64_t> before;
};

struct merge {
    sn_context& ctx;
    int64_t now;
    // The community the edge and association records that follow go to;
    // nullptr: they are left out with it.
    community_entry* comm = nullptr;
    std::unordered_set<const community_entry*> restored{};
    std::vector<users_change> changed{};
    std::size_t communities = 0;
    std::size_t edges = 0;
    std::size_t supernodes = 0;
};

bool same_net(const ipv4_net& a, const ipv4_net& b) {
    return a.net_ip == b.net_ip && a.net_prefix == b.net_prefix;
}

// The main socket that a peer of that family and worker is reached through
// now: the worker's member of the group, the first when the group is
// smaller now, the lone main socket without a group; -1 when the family
// has none.
int socket_now(const sn_context& ctx, uint8_t family, uint8_t index) {
    const socket_group& g = family == SNAP_SOCKET_IPV6 ? ctx.main_group6 : ctx.main_group;
    if (g.count > 0) return g.fds[index < g.count ? index : 0];
    return family == SNAP_SOCKET_IPV6 ? ctx.main_sock6 : ctx.main_sock;
}

void merge_state(merge& m, const snap_state& s) {
    sn_context& ctx = m.ctx;
    ctx.key_time = s.key_time;
    ctx.start_time = s.start_time;
    // Our stamps go on from the last one sent, never behind it.
    if (static_cast<int64_t>(s.generator - time_stamp_generator_state()) > 0) time_stamp_reset_generator(s.generator);
    if (!ctx.own_mac_fixed) ctx.own_mac = s.own_mac;
    ctx.own_auth = s.own_auth;
}

void merge_external(merge& m, const snap_external& x) {
    wire_sock sock;
    sock.family = SOCK_FAMILY_IPV4;
    sock.transport = SOCK_TRANSPORT_UDP;
    sock.port = x.port;
    const uint32_t ip = x.ip;
    const uint8_t be[4] = {static_cast<uint8_t>(ip >> 24), static_cast<uint8_t>(ip >> 16),
                           static_cast<uint8_t>(ip >> 8), static_cast<uint8_t>(ip)};
    std::memcpy(sock.addr.data(), be, sizeof be);
    own_addresses_note_external(m.ctx.own, sock, x.last_reported);
}

bool users_differ(const community_entry& c, std::vector<uint64_t> before) {
    std::vector<uint64_t> now;
    for (const user_entry& u : c.users) now.push_back(user_digest(u));
    std::sort(now.begin(), now.end());
    std::sort(before.begin(), before.end());
    return now != before;
}

// A community of the list: it keeps the snapshot's sub-network unless the
// list fixes another one, which rebuilds it (its edges are not taken), and
// the snapshot's header mode unless its users fix it.
community_entry* merge_listed(merge& m, community_entry& c, const snap_community& s) {
    // A rebuilt community too: a removed user must lose access all the same.
    if (users_differ(c, s.user_digests)) m.changed.push_back(users_change{&c, s.user_digests});
    if (c.subnet_fixed && !same_net(c.subnet, s.subnet)) return nullptr;
    if (!c.subnet_fixed) set_community_subnet(m.ctx.communities, c, s.subnet);
    if (c.users.empty() && c.header_mode != s.header_mode) {
        c.header_mode = s.header_mode;
        relay_view_community_changed(c);
        ++m.ctx.probe_generation;
    }
    return &c;
}

// A community the list does not name: created on demand, as a registration
// would create it, while the list admits its name (also one the list named
// before and now only admits).
community_entry* merge_on_demand(merge& m, const snap_community& s) {
    sn_context& ctx = m.ctx;
    if (!community_admissible(ctx, s.name.data())) return nullptr;
    if (ctx.communities.hooks().on_demand >= ctx.limits.max_communities) return nullptr;
    community_entry* c = ctx.communities.add([&](community_entry& n) {
        n.community = s.name;
        n.purgeable = 1;
        n.header_mode = s.header_mode;
        n.subnet = s.subnet;
    });
    if (c && c->header_mode != HEADER_MODE_PLAIN) {
        header_key_setup(*c);
        relay_view_community_changed(*c);
        ++ctx.probe_generation;
    }
    return c;
}

void merge_community(merge& m, const snap_community& s) {
    const std::string_view name(s.name.data(), community_key::strnlen_name(s.name.data()));
    community_entry* listed = m.ctx.communities.find(name);
    m.comm = listed ? merge_listed(m, *listed, s) : merge_on_demand(m, s);
    if (listed && !m.comm) m.restored.insert(listed);  // rebuilt: not restored, but its sub-network stays
    if (!m.comm) return;
    m.restored.insert(m.comm);
    ++m.communities;
}

// Whether the edge could register now with the token it registered with:
// a user community takes its users' logins only, another none.
bool login_still_valid(const community_entry& c, const auth_token& auth) {
    if (c.users.empty()) return auth.scheme != AUTH_USER_PASSWORD;
    return auth.scheme == AUTH_USER_PASSWORD && c.users.find(auth.token.data(), 32) != nullptr;
}

void merge_edge(merge& m, const snap_peer& p) {
    sn_context& ctx = m.ctx;
    if (!m.comm) return;
    community_entry& c = *m.comm;
    if (!login_still_valid(c, p.auth)) return;
    const int fd = socket_now(ctx, p.socket_family, p.socket_index);
    if (fd < 0 && p.socket_family == SNAP_SOCKET_IPV6) return;  // no IPv6 socket any more
    if (ctx.communities.hooks().edge_total >= ctx.limits.max_edges ||
        c.edges.size() >= ctx.limits.max_community_edges)
        return;
    const peer_entry* e = c.edges.add([&](peer_entry& n) {
        n.mac = p.mac;
        n.purgeable = p.purgeable;
        n.tunnel_ip = p.tunnel_ip;
        n.desc = p.desc;
        n.sockaddr = p.sockaddr;
        n.fd = fd;
        n.announced_sockaddr = p.announced;
        n.cookie = p.cookie;
        n.auth = p.auth;
        n.last_seen = p.last_seen;
        n.last_time_stamp = p.last_stamp;
    });
    if (e) ++m.edges;
}

void merge_association(merge& m, const snap_association& a) {
    if (!m.comm) return;
    if (m.ctx.communities.hooks().remote.total >= m.ctx.limits.max_remote_edges) return;
    m.comm->remote_edges.add([&](remote_edge_entry& r) {
        r.mac = a.mac;
        r.sn_addr_len = a.addr_len;
        std::memcpy(r.sn_addr.data(), a.addr.data(), a.addr_len);
        r.last_seen = a.last_seen;
        r.changed_at = a.last_seen;
        r.set_once = m.ctx.federation_forward_all ? 1 : 0;
    });
}

// The record the configuration holds of a supernode of the snapshot: the
// one given with the same -l text, else the one of its MAC or address.
peer_entry* configured_supernode(peer_table& t, const snap_peer& p) {
    if (!p.host_text.empty())
        for (peer_entry& sn : t)
            if (sn.host_text == p.host_text) return &sn;
    if (!mac_is_zero(p.mac))
        if (peer_entry* sn = t.find(p.mac.data(), p.mac.size())) return sn;
    if (p.sockaddr.family == SOCK_FAMILY_NONE) return nullptr;
    for (peer_entry& sn : t)
        if (std::memcmp(&sn.sockaddr, &p.sockaddr, sizeof p.sockaddr) == 0) return &sn;
    return nullptr;
}

void take_supernode_state(peer_entry& sn, const snap_peer& p, int fd) {
    sn.dormant = (p.flags & SNAP_PEER_DORMANT) ? 1 : 0;
    sn.awaiting_answer = (p.flags & SNAP_PEER_AWAITING) ? 1 : 0;
    sn.cookie_replaced = (p.flags & SNAP_PEER_REPLACED) ? 1 : 0;
    sn.cookie = p.cookie;
    sn.last_seen = p.last_seen;
    sn.selection_criterion = p.selection_criterion;
    sn.tunnel_ip = p.tunnel_ip;
    sn.desc = p.desc;
    sn.auth = p.auth;
    sn.announced_sockaddr = p.announced;
    sn.fd = fd;
}

std::size_t count_supernodes(const peer_table& t, bool dormant) {
    std::size_t n = 0;
    for (const peer_entry& sn : t) n += (sn.dormant != 0) == dormant ? 1 : 0;
    return n;
}

// Merged into the record of the same -l, MAC or address; otherwise a record
// of its own within the bounds, one the purge may take (no -l names it now).
void merge_supernode(merge& m, const snap_peer& p) {
    sn_context& ctx = m.ctx;
    if (!ctx.federation) return;
    peer_table& t = ctx.federation->edges;
    const int fd = socket_now(ctx, p.socket_family, p.socket_index);
    peer_entry* sn = configured_supernode(t, p);
    // A -l name that now leads elsewhere: what the snapshot knew of the
    // other address does not hold for this one.
    if (sn && sn->sockaddr.family != SOCK_FAMILY_NONE && p.sockaddr.family != SOCK_FAMILY_NONE &&
        std::memcmp(&sn->sockaddr, &p.sockaddr, sizeof p.sockaddr) != 0)
        return;
    if (sn) {
        if (!mac_is_zero(p.mac) && sn->mac != p.mac && !t.find(p.mac.data(), p.mac.size()))
            t.rekey(sn, [&](peer_entry& r) { r.mac = p.mac; });
        const wire_sock was = sn->sockaddr;
        if (sn->sockaddr.family == SOCK_FAMILY_NONE) sn->sockaddr = p.sockaddr;
        take_supernode_state(*sn, p, fd);
        relay_view_peer_moved(t, *sn, was);
        peer_replay_cell(t, *sn) = p.last_stamp;
        ++m.supernodes;
        return;
    }
    const bool dormant = (p.flags & SNAP_PEER_DORMANT) != 0;
    if (count_supernodes(t, dormant) >= (dormant ? SUPERNODE_DORMANT_MAX : ctx.limits.max_supernodes)) return;
    sn = t.add([&](peer_entry& r) {
        r.mac = p.mac;
        r.sockaddr = p.sockaddr;
        r.purgeable = 1;
        r.last_time_stamp = p.last_stamp;
        take_supernode_state(r, p, fd);
    });
    if (sn) ++m.supernodes;
}

void merge_record(merge& m, uint8_t type, const uint8_t* p, std::size_t n) {
    // Checked already: the decoders cannot fail here.
    std::string why;
    switch (type) {
    case SNAP_EXTERNAL: {
        snap_external x;
        if (snap_decode_external(p, n, x, why)) merge_external(m, x);
        break;
    }
    case SNAP_COMMUNITY: {
        snap_community c;
        if (snap_decode_community(p, n, c, why)) merge_community(m, c);
        break;
    }
    case SNAP_EDGE: {
        snap_peer e;
        if (snap_decode_peer(p, n, false, e, why)) merge_edge(m, e);
        break;
    }
    case SNAP_ASSOCIATION: {
        snap_association a;
        if (snap_decode_association(p, n, a, why)) merge_association(m, a);
        break;
    }
    case SNAP_SUPERNODE: {
        snap_peer sn;
        if (snap_decode_peer(p, n, true, sn, why)) merge_supernode(m, sn);
        break;
    }
    default:
        break;
    }
}

// Sub-networks that the snapshot's now overlap: a community of the list
// that the snapshot did not have gives way first, then a restored one, each
// to the address service's next free choice.
void settle_overlaps(merge& m) {
    for (int restored_pass = 0; restored_pass < 2; ++restored_pass)
        for (community_entry& c : m.ctx.communities) {
            if (c.is_federation || c.subnet_fixed) continue;
            if ((m.restored.count(&c) != 0) != (restored_pass == 1)) continue;
            const uint32_t last = c.subnet.net_ip + ~netmask_of_prefix(c.subnet.net_prefix);
            if (other_block_overlaps(m.ctx.communities, c, c.subnet.net_ip, last)) assign_community_subnet(m.ctx, c);
        }
}

void merge_all(sn_context& ctx, const snapshot_summary& s, int64_t now, merge& m) {
    merge_state(m, s.state);
    snapshot_each_record(s, [&](uint8_t type, const uint8_t* p, std::size_t n) { merge_record(m, type, p, n); });
    settle_overlaps(m);
    ++ctx.community_generation;
    ++ctx.probe_generation;
    // The snapshot's key time, unless a user of the snapshot is gone or
    // has another key now: then it moves, as at any change of users.
    compute_dynamic_keys(ctx);
    for (users_change& u : m.changed) users_changed(ctx, *u.comm, u.before, now);
    if (ctx.federation) retire_refused_supernodes(ctx, *ctx.federation, now, retire_mode::erase);
    relay_view_resync_supernodes(ctx);
    // The supernodes came after the associations that name them.
    remote_edges_name_records(ctx);
}

}  // namespace

bool snapshot_restore(sn_context& ctx, const uint8_t* data, std::size_t len, int64_t now) {
    const auto started = std::chrono::steady_clock::now();
    snapshot_summary s;
    const std::string why = snapshot_check(ctx, data, len, now, s);
    if (!why.empty()) {
        qlog(LOG_WARNING, "snapshot refused: %s; starting empty", why.c_str());
        return false;
    }
    merge m{ctx, now};
    merge_all(ctx, s, now, m);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    qlog(LOG_NORMAL, "restored %zu communities, %zu edges, %zu supernodes from snapshot in %lld ms", m.communities,
         m.edges, m.supernodes, static_cast<long long>(ms));
    return true;
}

bool snapshot_restore_fd(sn_context& ctx, int fd, int64_t now) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
        qlog(LOG_WARNING, "snapshot refused: %s; starting empty", st.st_size == 0 ? "empty" : std::strerror(errno));
        return false;
    }
    const std::size_t len = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        qlog(LOG_WARNING, "snapshot refused: %s; starting empty", std::strerror(errno));
        return false;
    }
    const bool ok = snapshot_restore(ctx, static_cast<const uint8_t*>(map), len, now);
    ::munmap(map, len);
    return ok;
}

bool snapshot_restore_file(sn_context& ctx, const std::string& path, int64_t now) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT)
            qlog(LOG_WARNING, "snapshot refused: %s: %s; starting empty", path.c_str(), std::strerror(errno));
        ::unlink(path.c_str());
        return false;
    }
    const bool ok = snapshot_restore_fd(ctx, fd, now);
    ::close(fd);
    // Whatever came of it: a later start must not find these stamps again.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        qlog(LOG_WARNING, "snapshot %s not removed: %s", path.c_str(), std::strerror(errno));
    return ok;
}
