// Comparing a community list read aside with the communities in force, and
// the consequences of a change of a community's users.
//
// A load keeps what the new list still admits: the records stay where they
// are in the table, with their edges, associations, header mode and
// sub-network, so a reload that adds one line costs no edge a registration.
// The key time, from which every community with users derives its dynamic
// key and on which the federation agrees, stays too unless a user was
// removed or re-keyed: such a user must lose access at once, and only a new
// key time takes the dynamic key it learned away from it.
#include "qev/community_diff.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "qev/auth_keys.h"
#include "qev/community_list.h"
#include "qev/edge_index.h"
#include "qev/federation.h"
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/relay_view_feed.h"

namespace {

// The sub-network word has a 20-byte buffer: at most 19 characters.
constexpr std::size_t NET_WORD_MAX = 19;
constexpr uint8_t MAX_FIXED_PREFIX = 30;

// Whether the address service could have given this sub-network: one of
// the range's prefix, inside the range.
bool from_address_range(const sn_context& ctx, const ipv4_net& net) {
    return net.net_prefix == ctx.auto_ip_first.net_prefix && net.net_ip >= ctx.auto_ip_first.net_ip &&
           net.net_ip <= ctx.auto_ip_last.net_ip;
}

// Whether a staying record's sub-network is what the entry asks for: the
// one it fixes, or, without one, any the address service could have given
// (so that it need not be chosen again, and its edges' addresses hold).
bool subnet_fits(const sn_context& ctx, const community_entry& comm, const staged_community& entry) {
    const net_reading r = read_net_word(entry.has_net_word ? entry.net_word.c_str() : nullptr,
                                        entry.name.data(), false);
    if (r.fixed) return comm.subnet.net_ip == r.net.net_ip && comm.subnet.net_prefix == r.net.net_prefix;
    return from_address_range(ctx, comm.subnet);
}

bool admitted_by_pattern(const staged_list& list, const char* name) {
    for (const staged_pattern& p : list.patterns)
        if (p.compiled && regex_full_match(p.compiled.get(), name)) return true;
    return false;
}

// The entries of each fixed name in the lines' order, each taken once.
class entries_by_name {
public:
    explicit entries_by_name(staged_list& list) : list_(list) {
        for (uint32_t i = 0; i < list.communities.size(); ++i) {
            const auto& name = list.communities[i].name;
            by_name_[std::string_view(name.data(), community_key::strnlen_name(name.data()))].push_back(i);
        }
    }
    // The next entry of comm's name not taken yet, or nullptr.
    staged_community* take(const community_entry& comm) {
        const auto it = by_name_.find(community_key{}(comm));
        if (it == by_name_.end()) return nullptr;
        std::size_t& next = taken_[it->first];
        if (next >= it->second.size()) return nullptr;
        return &list_.communities[it->second[next++]];
    }

private:
    staged_list& list_;
    std::unordered_map<std::string_view, std::vector<uint32_t>> by_name_;
    std::unordered_map<std::string_view, std::size_t> taken_;
};

// The entry of a staying record: whether it is kept as it is, or made again.
void note_staying(const sn_context& ctx, community_entry& comm, staged_community& entry,
                  std::vector<community_entry*>& going) {
    entry.stays = true;
    entry.users_before = user_digests(comm);
    if (subnet_fits(ctx, comm, entry))
        entry.kept = &comm;
    else
        going.push_back(&comm);
}

// The records of a community whose users changed, made as a load makes a
// community's: its edges and associations go, its header mode and keys are
// what its users now ask for.
void rebuild_records(sn_context& ctx, community_entry& comm) {
    comm.edges.clear();
    comm.remote_edges.clear();
    if (!comm.purgeable) {
        comm.header_mode = comm.users.empty() ? HEADER_MODE_UNKNOWN : HEADER_MODE_ENCRYPTED;
        header_key_setup(comm);
        compute_dynamic_key(ctx, comm);
    }
    relay_view_community_changed(comm);
    ++ctx.probe_generation;
}

// A key time that no edge has learned a key of: now, or one past the
// current one when that is not earlier.
uint32_t next_key_time(const sn_context& ctx, int64_t now) {
    const uint32_t t = static_cast<uint32_t>(now);
    return t > ctx.key_time ? t : ctx.key_time + 1;
}

}  // namespace

net_reading read_net_word(const char* net_word, const char* community, bool speak) {
    net_reading r;
    if (!net_word) return r;
    char ip_text[16] = {0};
    uint8_t prefix = 0;
    if (std::strlen(net_word) > NET_WORD_MAX || std::sscanf(net_word, "%15[^/]/%hhu", ip_text, &prefix) != 2) {
        // Operators grep for this exact text; "community.list" stands for
        // whatever file -c names.
        if (speak)
            qlog(LOG_WARNING,
                 "bad net/bit format '%s' for community '%s', ignoring; see comments inside "
                 "community.list file",
                 net_word, community);
        return r;
    }

    // inet_addr also takes shortened and hexadecimal forms; its "invalid"
    // value is 255.255.255.255, which is refused as a network anyway.
    const in_addr_t addr = inet_addr(ip_text);
    const uint32_t net = ntohl(addr);
    const uint32_t mask = netmask_of_prefix(prefix);
    bool rejected = false;
    if (addr == INADDR_NONE || net == 0 || (net & ~mask) != 0) {
        if (speak)
            qlog(LOG_WARNING, "bad network '%s/%u' in '%s' for community '%s', ignoring", ip_text,
                 static_cast<unsigned>(prefix), net_word, community);
        rejected = true;
    }
    if (prefix == 0 || prefix > MAX_FIXED_PREFIX) {
        if (speak)
            qlog(LOG_WARNING, "bad prefix '%hhu' in '%s' for community '%s', ignoring", prefix, net_word,
                 community);
        return r;
    }
    if (rejected) return r;
    r.fixed = true;
    r.net = ipv4_net{net, prefix};
    return r;
}

std::vector<community_entry*> compare_with_list(const sn_context& ctx, staged_list& list) {
    entries_by_name entries(list);
    std::vector<community_entry*> going;
    // Fixed records first: a record created on demand never shares a name
    // with one, but should it, the list's own record keeps the line.
    for (community_entry& c : ctx.communities) {
        if (c.is_federation || c.purgeable) continue;
        if (staged_community* e = entries.take(c))
            note_staying(ctx, c, *e, going);
        else
            going.push_back(&c);
    }
    for (community_entry& c : ctx.communities) {
        if (c.is_federation || !c.purgeable) continue;
        if (staged_community* e = entries.take(c))
            note_staying(ctx, c, *e, going);
        else if (!admitted_by_pattern(list, c.name()))
            going.push_back(&c);
    }
    return going;
}

std::vector<uint64_t> user_digests(const community_entry& comm) {
    std::vector<uint64_t> out;
    out.reserve(comm.users.size());
    for (const user_entry& u : comm.users) out.push_back(user_digest(u));
    return out;
}

bool user_lost(const community_entry& comm, std::span<const uint64_t> before) {
    std::vector<uint64_t> now = user_digests(comm);
    std::sort(now.begin(), now.end());
    for (const uint64_t d : before)
        if (!std::binary_search(now.begin(), now.end(), d)) return true;
    return false;
}

bool users_changed_in_load(sn_context& ctx, community_entry& comm, std::span<const uint64_t> before,
                           int64_t now, bool& moved) {
    const bool lost = user_lost(comm, before);
    // A community that gets its first users changes its header keys and
    // admits only them from now on: the edges that came without a user's
    // key must come again as users.
    const bool first_users = before.empty() && !comm.users.empty();
    if (!lost && !first_users) return false;
    if (lost) {
        // The notice of a new key time reaches communities with users only;
        // the edges of one left without any hold the old keys all the same.
        if (comm.users.empty()) send_re_register_super_to(ctx, comm);
        if (!moved) take_new_key_time(ctx, next_key_time(ctx, now), now);
        moved = true;
    }
    rebuild_records(ctx, comm);
    return lost;
}

bool users_changed(sn_context& ctx, community_entry& comm, std::span<const uint64_t> before, int64_t now) {
    bool moved = false;
    return users_changed_in_load(ctx, comm, before, now, moved);
}
