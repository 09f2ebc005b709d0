// Associations of remote edges: the bound, the share of each sending
// supernode and the census that counts the records.
#include "qev/remote_edges.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "qev/federation.h"
#include "qev/log.h"
#include "qev/relay_view_feed.h"
#include "qev/wire.h"

namespace {

// The sender a record was made for, in the form the intake gives a sender.
wire_sock sender_of(const remote_edge_entry& r) {
    wire_sock s;
    sockaddr_to_wire_sock(reinterpret_cast<const sockaddr*>(r.sn_addr.data()),
                          static_cast<socklen_t>(r.sn_addr_len), s);
    return s;
}

std::string_view key_of(const wire_sock& s) {
    return std::string_view(reinterpret_cast<const char*>(&s), sizeof s);
}

void note(remote_census& census, const remote_edge_entry& r) {
    ++census.total;
    const wire_sock sender = sender_of(r);
    remote_sender* s = census.senders.find(key_of(sender));
    if (!s) s = census.senders.add([&](remote_sender& n) { n.sender = sender; });
    // Out of memory the sender goes uncounted; the total still bounds all.
    if (s) ++s->records;
}

void forget(remote_census& census, const remote_edge_entry& r) {
    --census.total;
    const wire_sock sender = sender_of(r);
    remote_sender* s = census.senders.find(key_of(sender));
    if (!s) return;
    if (--s->records == 0) census.senders.erase(s);
}

const remote_census& census_of(const sn_context& ctx) {
    return ctx.communities.hooks().remote;
}

void report_refusal(remote_census& census, int64_t now) {
    ++census.refused_unreported;
    if (now < census.next_report) return;
    qlog(LOG_WARNING,
         "refused %llu associations of remote edges beyond --max-remote-edges or a supernode's share "
         "since the last report",
         static_cast<unsigned long long>(census.refused_unreported));
    census.refused_unreported = 0;
    census.next_report = now + 1;
}

}  // namespace

void remote_edge_hooks::linked(remote_edge_entry& r) {
    if (census) note(*census, r);
    if (view) relay_view_association_linked(*view, r);
}

void remote_edge_hooks::unlinking(remote_edge_entry& r) {
    if (census) forget(*census, r);
    if (view) relay_view_association_unlinking(*view, r);
}

void remote_census_join(remote_census& census, community_entry& comm) {
    comm.remote_edges.hooks().census = &census;
    for (const remote_edge_entry& r : comm.remote_edges) note(census, r);
}

void remote_census_leave(remote_census& census, community_entry& comm) {
    if (comm.remote_edges.hooks().census != &census) return;
    for (const remote_edge_entry& r : comm.remote_edges) forget(census, r);
    comm.remote_edges.hooks().census = nullptr;
}

namespace {

// The supernodes in use, from the census's count while it is current.
std::size_t supernodes_in_use(sn_context& ctx, int64_t now) {
    if (!ctx.federation) return 0;
    remote_census& census = ctx.communities.hooks().remote;
    const peer_table& supernodes = ctx.federation->edges;
    if (census.in_use_counted_at != now || census.in_use_counted_of != supernodes.size()) {
        std::size_t in_use = 0;
        for (const peer_entry& sn : supernodes) in_use += supernode_in_use(sn) ? 1 : 0;
        census.in_use_supernodes = in_use;
        census.in_use_counted_of = supernodes.size();
        census.in_use_counted_at = now;
    }
    return census.in_use_supernodes;
}

}  // namespace

std::size_t remote_edge_share(sn_context& ctx, int64_t now) {
    const std::size_t bound = ctx.limits.max_remote_edges;
    const std::size_t supernodes = supernodes_in_use(ctx, now);
    const std::size_t floor = std::min(bound, REMOTE_EDGE_SHARE_FLOOR);
    return std::max(bound / std::max<std::size_t>(supernodes, 1), floor);
}

std::size_t remote_edge_total(const sn_context& ctx) {
    return census_of(ctx).total;
}

std::size_t remote_edges_from(const sn_context& ctx, const wire_sock& sender) {
    const remote_sender* s = census_of(ctx).senders.find(key_of(sender));
    return s ? s->records : 0;
}

std::size_t remote_edges_largest_share(const sn_context& ctx) {
    std::size_t most = 0;
    for (const remote_sender& s : census_of(ctx).senders) most = std::max(most, s.records);
    return most;
}


namespace {

void set_named(remote_edge_entry& r, const sockaddr* addr, socklen_t addr_len, uint32_t generation) {
    std::size_t n = addr_len > 0 ? static_cast<std::size_t>(addr_len) : 0;
    if (n > r.sn_addr.size()) n = r.sn_addr.size();
    r.sn_addr.fill(0);
    if (addr && n) std::memcpy(r.sn_addr.data(), addr, n);
    r.sn_addr_len = static_cast<int>(n);
    r.sn_generation = generation;
}

// The federation's record the association names, while it is the one at
// its address that it was made for; nullptr once that record is gone.
const peer_entry* named_supernode(const sn_context& ctx, const remote_edge_entry& r) {
    if (!ctx.federation || r.sn_generation == 0) return nullptr;
    const peer_entry* sn = supernode_at(ctx.federation->edges, sender_of(r));
    return sn && supernode_generation(*sn) == r.sn_generation ? sn : nullptr;
}

// A change of what the record names, followed by the census (its sender
// counts) and the view, whose record is replaced in one publication: a
// worker sees the old association or the new one, never none.
template <class Change>
void rename_association(community_entry& comm, remote_edge_entry& r, Change&& change) {
    remote_edge_hooks& hooks = comm.remote_edges.hooks();
    if (hooks.census) forget(*hooks.census, r);
    change(r);
    if (hooks.census) note(*hooks.census, r);
    if (hooks.view) relay_view_association_linked(*hooks.view, r);
}

// It names sn from now on.
void move_association(sn_context& ctx, community_entry& comm, remote_edge_entry& r, const peer_entry& sn,
                      const sockaddr* addr, socklen_t addr_len, int64_t now) {
    rename_association(comm, r, [&](remote_edge_entry& e) {
        set_named(e, addr, addr_len, supernode_generation(sn));
        e.last_seen = now;
        e.changed_at = now;
        e.has_pending = 0;
    });
    ++ctx.communities.hooks().remote.changes;
}

bool claim_due_sooner(const pending_claim& a, const pending_claim& b) {
    return a.due > b.due;  // std::push_heap keeps the largest first
}

void queue_claim(remote_census& census, const community_entry& comm, const remote_edge_entry& r) {
    pending_claim c;
    c.due = r.changed_at + ASSOCIATION_HOLD_DOWN;
    c.community = comm.community;
    c.mac = r.mac;
    census.pending.push_back(c);
    std::push_heap(census.pending.begin(), census.pending.end(), claim_due_sooner);
}

// A forwarded registration or answer for a MAC associated already, under
// the rules that follow a moving edge.
association follow_edge(sn_context& ctx, community_entry& comm, remote_edge_entry& r, const sockaddr* addr,
                        socklen_t addr_len, const peer_entry* sn, int64_t now) {
    wire_sock sender;
    sockaddr_to_wire_sock(addr, addr_len, sender);
    const peer_entry* named = named_supernode(ctx, r);
    if (named && sn == named && wire_sock_equal(sender_of(r), sender)) {
        r.last_seen = now;
        r.has_pending = 0;
        if (rv_community* view = comm.remote_edges.hooks().view) relay_view_confirm_association(*view, r.mac, now);
        return association::confirmed;
    }
    if (!sn) return association::known;
    remote_census& census = ctx.communities.hooks().remote;
    if (remote_edges_from(ctx, sender) >= remote_edge_share(ctx, now)) {
        count_drop(ctx, drop_reason::remote_edge_cap);
        report_refusal(census, now);
        return association::refused;
    }
    if (!named || now - r.changed_at >= ASSOCIATION_HOLD_DOWN) {
        move_association(ctx, comm, r, *sn, addr, addr_len, now);
        return association::moved;
    }
    if (!r.has_pending) queue_claim(census, comm, r);
    r.has_pending = 1;
    r.pending = sender;
    return association::pending;
}

// A claim whose hold-down has ended, taken up: false when it must wait on.
bool apply_claim(sn_context& ctx, const pending_claim& c, int64_t now) {
    const std::string_view name(c.community.data(), community_key::strnlen_name(c.community.data()));
    community_entry* comm = ctx.communities.find(name);
    remote_edge_entry* r = comm ? comm->remote_edges.find(c.mac.data(), c.mac.size()) : nullptr;
    if (!r || !r->has_pending) return true;
    if (now - r->changed_at < ASSOCIATION_HOLD_DOWN) return false;
    const peer_entry* sn = ctx.federation ? supernode_at(ctx.federation->edges, r->pending) : nullptr;
    if (!sn || !supernode_in_use(*sn)) {
        r->has_pending = 0;
        return true;
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (sn->sockaddr.family == SOCK_FAMILY_IPV6) {
        wire_sock_to_sockaddr_in6(sn->sockaddr, reinterpret_cast<sockaddr_in6&>(ss));
        len = sizeof(sockaddr_in6);
    } else {
        wire_sock_to_sockaddr_in(sn->sockaddr, reinterpret_cast<sockaddr_in&>(ss));
        len = sizeof(sockaddr_in);
    }
    move_association(ctx, *comm, *r, *sn, reinterpret_cast<const sockaddr*>(&ss), len, now);
    return true;
}

}  // namespace

void remote_edges_name_records(sn_context& ctx) {
    for (community_entry& comm : ctx.communities) {
        for (remote_edge_entry& r : comm.remote_edges) {
            const peer_entry* sn = ctx.federation ? supernode_at(ctx.federation->edges, sender_of(r)) : nullptr;
            const uint32_t generation = sn ? supernode_generation(*sn) : 0;
            if (generation != r.sn_generation)
                rename_association(comm, r, [&](remote_edge_entry& e) { e.sn_generation = generation; });
        }
    }
}

bool remote_edge_usable(const sn_context& ctx, const remote_edge_entry& r, int64_t now) {
    if (r.set_once) return true;
    if (now - r.last_seen >= ASSOCIATION_UNUSED_AFTER) return false;
    const peer_entry* sn = named_supernode(ctx, r);
    return sn && supernode_in_use(*sn);
}

std::size_t remote_edges_pending_pass(sn_context& ctx, int64_t now, std::size_t budget) {
    std::vector<pending_claim>& heap = ctx.communities.hooks().remote.pending;
    std::size_t taken = 0;
    while (!heap.empty() && heap.front().due <= now && taken < budget) {
        std::pop_heap(heap.begin(), heap.end(), claim_due_sooner);
        pending_claim c = heap.back();
        heap.pop_back();
        ++taken;
        if (apply_claim(ctx, c, now)) continue;
        // Moved since it was queued: due when its new hold-down ends.
        const community_entry* comm = ctx.communities.find(
            std::string_view(c.community.data(), community_key::strnlen_name(c.community.data())));
        const remote_edge_entry* r = comm ? comm->remote_edges.find(c.mac.data(), c.mac.size()) : nullptr;
        if (!r) continue;
        c.due = r->changed_at + ASSOCIATION_HOLD_DOWN;
        heap.push_back(c);
        std::push_heap(heap.begin(), heap.end(), claim_due_sooner);
    }
    return taken;
}

association associate_remote_edge(sn_context& ctx, community_entry& comm, const mac_address& mac,
                                  const struct sockaddr* addr, socklen_t addr_len, const peer_entry* sn,
                                  int64_t now) {
    if (remote_edge_entry* r = comm.remote_edges.find(mac.data(), mac.size())) {
        if (r->set_once) return association::known;
        return follow_edge(ctx, comm, *r, addr, addr_len, sn, now);
    }
    wire_sock sender;
    sockaddr_to_wire_sock(addr, addr_len, sender);
    remote_census& census = ctx.communities.hooks().remote;
    const bool full = census.total >= ctx.limits.max_remote_edges ||
                      remote_edges_from(ctx, sender) >= remote_edge_share(ctx, now);
    const remote_edge_entry* made = full ? nullptr : comm.remote_edges.add([&](remote_edge_entry& r) {
        r.mac = mac;
        r.set_once = ctx.federation_forward_all ? 1 : 0;
        set_named(r, addr, addr_len, sn ? supernode_generation(*sn) : 0);
        r.last_seen = now;
        r.changed_at = now;
    });
    if (made) return association::added;
    count_drop(ctx, drop_reason::remote_edge_cap);
    report_refusal(census, now);
    return association::refused;
}
