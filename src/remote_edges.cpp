// Associations of remote edges: the bound, the share of each sending
// supernode and the census that counts the records.
#include "qev/remote_edges.h"

#include <algorithm>
#include <cstring>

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

association associate_remote_edge(sn_context& ctx, community_entry& comm, const mac_address& mac,
                                  const struct sockaddr* addr, socklen_t addr_len, int64_t now) {
    if (comm.remote_edges.find(mac.data(), mac.size())) return association::known;
    wire_sock sender;
    sockaddr_to_wire_sock(addr, addr_len, sender);
    remote_census& census = ctx.communities.hooks().remote;
    const bool full = census.total >= ctx.limits.max_remote_edges ||
                      remote_edges_from(ctx, sender) >= remote_edge_share(ctx, now);
    const remote_edge_entry* made = full ? nullptr : comm.remote_edges.add([&](remote_edge_entry& r) {
        r.mac = mac;
        std::size_t n = addr_len > 0 ? static_cast<std::size_t>(addr_len) : 0;
        if (n > r.sn_addr.size()) n = r.sn_addr.size();
        if (addr && n) std::memcpy(r.sn_addr.data(), addr, n);
        r.sn_addr_len = static_cast<int>(n);
        r.last_seen = now;
    });
    if (made) return association::added;
    count_drop(ctx, drop_reason::remote_edge_cap);
    report_refusal(census, now);
    return association::refused;
}
