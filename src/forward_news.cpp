// Forwarding registrations on news (forward_news.h): whom a registration
// goes to, the interest of supernodes in edges, and the repeat of news.
#include "qev/forward_news.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <new>

#include "qev/forward_pacing.h"
#include "qev/interest_notes.h"
#include "qev/log.h"
#include "qev/reply.h"
#include "qev/send.h"
#include "qev/table.h"

namespace {

// The community's record address is only an id in the key, never followed:
// a record that outlives its community ages out like any other.
using interest_key = std::array<uint8_t, 8 + 6>;

struct interest_entry {
    mac_address sn{};
    uint32_t at = 0;  // the last datagram that showed interest, in the main loop's seconds
};

struct edge_interest {
    interest_key key{};
    // The last time more supernodes were interested than the set holds:
    // while that is alive, refreshes go to every supernode.
    uint32_t crowded_at = 0;
    interest_entry who[INTEREST_SET_MAX];
};
using interest_table = table<edge_interest, bytes_key<&edge_interest::key>>;

// A record looked at once `due` has passed: erased when nothing in it is
// alive any more, queued again otherwise.
struct interest_expiry {
    interest_key key{};
    int64_t due = 0;
};

struct news_again {
    std::array<char, COMMUNITY_NAME_SIZE> community{};
    mac_address mac{};
    int64_t due = 0;
};

constexpr std::size_t AGAIN_PER_PASS = 4'096;   // repeats sent in one pass at most
constexpr std::size_t EXPIRY_PER_PASS = INTEREST_SWEEP_SLICE;

}  // namespace

struct forward_news {
    interest_table interest;
    std::deque<interest_expiry> expiry;
    std::deque<news_again> again;
    news_counts counts;
};

namespace {

void release(forward_news* st) {
    delete st;
}

forward_news* state_of(sn_context& ctx) {
    if (!ctx.news) ctx.news = module_state<forward_news>(new (std::nothrow) forward_news(), release);
    if (!ctx.news.get()) ctx.news.reset();
    return ctx.news.get();
}

interest_key key_of(const community_entry& comm, const mac_address& mac) {
    interest_key k{};
    const uintptr_t id = reinterpret_cast<uintptr_t>(&comm);
    std::memcpy(k.data(), &id, sizeof id);
    std::memcpy(k.data() + 8, mac.data(), mac.size());
    return k;
}

bool alive(uint32_t at, int64_t now) {
    return at != 0 && static_cast<int64_t>(at) + INTEREST_LIFETIME > now;
}

uint32_t stamp_of(int64_t now) {
    return now <= 0 ? 1u : static_cast<uint32_t>(now);
}

// The registration to every federated supernode that gets what goes to
// the federation, each at its pace (try_broadcast's walk).
// The copies sent.
std::size_t to_every_supernode(sn_context& ctx, forward_news* st, const uint8_t* data, std::size_t len,
                               int64_t now, news_cause cause) {
    if (!ctx.federation) return 0;
    paced_forward forward{data, len};
    std::size_t copies = 0;
    for (const peer_entry& sn : ctx.federation->edges) {
        if (!supernode_reachable(sn, now)) continue;
        pace_forward(ctx, sn, forward);
        ++copies;
    }
    if (st) st->counts.copies[static_cast<std::size_t>(cause)] += copies;
    return copies;
}

void to_one_supernode(sn_context& ctx, forward_news& st, const mac_address& sn_mac, const uint8_t* data,
                      std::size_t len, int64_t now, news_cause cause) {
    const peer_entry* sn = ctx.federation ? ctx.federation->edges.find(sn_mac.data(), sn_mac.size()) : nullptr;
    if (!sn || !supernode_reachable(*sn, now)) return;
    paced_forward forward{data, len};
    pace_forward(ctx, *sn, forward);
    ++st.counts.copies[static_cast<std::size_t>(cause)];
}

void queue_again(forward_news& st, const community_entry& comm, const mac_address& mac, int64_t now) {
    if (st.again.size() >= NEWS_AGAIN_MAX) {
        ++st.counts.again_dropped;
        return;
    }
    st.again.push_back({comm.community, mac, now + NEWS_AGAIN_AFTER});
}

// A refresh of a known edge: to the supernodes interested in it, or to all
// while more were interested than its set holds.
void to_interested(sn_context& ctx, forward_news& st, const community_entry& comm, const mac_address& mac,
                   const uint8_t* data, std::size_t len, int64_t now) {
    const interest_key k = key_of(comm, mac);
    const edge_interest* rec = st.interest.find(k.data(), k.size());
    if (!rec) return;
    if (alive(rec->crowded_at, now)) {
        to_every_supernode(ctx, &st, data, len, now, news_cause::every);
        return;
    }
    for (const interest_entry& e : rec->who)
        if (alive(e.at, now)) to_one_supernode(ctx, st, e.sn, data, len, now, news_cause::interest);
}

// The slot of sn in rec: its own, else a free or aged one; nullptr when
// the set is full of others.
interest_entry* slot_for(edge_interest& rec, const mac_address& sn, int64_t now, bool& fresh) {
    interest_entry* free_slot = nullptr;
    for (interest_entry& e : rec.who) {
        if (alive(e.at, now) && e.sn == sn) {
            fresh = false;
            return &e;
        }
        if (!free_slot && !alive(e.at, now)) free_slot = &e;
    }
    fresh = true;
    return free_slot;
}

edge_interest* interest_record(forward_news& st, const interest_key& k, int64_t now) {
    if (edge_interest* rec = st.interest.find(k.data(), k.size())) return rec;
    edge_interest* rec = st.interest.add([&](edge_interest& r) { r.key = k; });
    if (rec) st.expiry.push_back({k, now + INTEREST_LIFETIME});
    return rec;
}

// The edge's registration, rebuilt, to the supernode that just became
// interested.
void send_record_to(sn_context& ctx, forward_news& st, community_entry& comm, const peer_entry& edge,
                    const mac_address& sn_mac, int64_t now) {
    outgoing out;
    if (build_forward_of_record(comm, edge, out))
        to_one_supernode(ctx, st, sn_mac, out.buf, out.len, now, news_cause::interest_new);
}

void send_repeats(sn_context& ctx, forward_news& st, int64_t now) {
    for (std::size_t n = 0; n < AGAIN_PER_PASS && !st.again.empty() && st.again.front().due <= now; ++n) {
        const news_again a = st.again.front();
        st.again.pop_front();
        community_entry* comm =
            ctx.communities.find(a.community.data(), community_key::strnlen_name(a.community.data()));
        const peer_entry* edge = comm ? comm->edges.find(a.mac.data(), a.mac.size()) : nullptr;
        outgoing out;
        if (edge && build_forward_of_record(*comm, *edge, out))
            to_every_supernode(ctx, &st, out.buf, out.len, now, news_cause::again);
    }
}

void sweep_interest(forward_news& st, int64_t now) {
    for (std::size_t n = 0; n < EXPIRY_PER_PASS && !st.expiry.empty() && st.expiry.front().due <= now; ++n) {
        const interest_expiry x = st.expiry.front();
        st.expiry.pop_front();
        edge_interest* rec = st.interest.find(x.key.data(), x.key.size());
        if (!rec) continue;
        uint32_t latest = rec->crowded_at;
        for (const interest_entry& e : rec->who)
            if (e.at > latest) latest = e.at;
        if (alive(latest, now))
            st.expiry.push_back({x.key, static_cast<int64_t>(latest) + INTEREST_LIFETIME});
        else
            st.interest.erase(rec);
    }
}

}  // namespace

void forward_registration(sn_context& ctx, community_entry& comm, const mac_address& mac, bool was_known,
                          const uint8_t* data, std::size_t len, int64_t now) {
    // Only edges of communities are news; whatever else reaches here goes
    // on as it always did.
    forward_news* st = state_of(ctx);
    if (ctx.federation_forward_all || comm.is_federation || !st) {
        to_every_supernode(ctx, st, data, len, now, news_cause::every);
        return;
    }
    if (!was_known) {
        // Alone, a supernode has no news to repeat.
        if (to_every_supernode(ctx, st, data, len, now, news_cause::new_edge) > 0) queue_again(*st, comm, mac, now);
        return;
    }
    to_interested(ctx, *st, comm, mac, data, len, now);
}

void note_interest(sn_context& ctx, community_entry& comm, const mac_address& mac, const peer_entry& sn,
                   int64_t now) {
    if (ctx.federation_forward_all || comm.is_federation || mac_is_zero(sn.mac)) return;
    const peer_entry* edge = comm.edges.find(mac.data(), mac.size());
    forward_news* st = edge ? state_of(ctx) : nullptr;
    if (!st) return;
    edge_interest* rec = interest_record(*st, key_of(comm, mac), now);
    if (!rec) return;
    bool fresh = false;
    if (interest_entry* e = slot_for(*rec, sn.mac, now, fresh)) {
        e->sn = sn.mac;
        e->at = stamp_of(now);
        if (fresh) send_record_to(ctx, *st, comm, *edge, sn.mac, now);
        return;
    }
    // One more than the set holds: refreshes go to every supernode for a
    // while. The one that made it so gets the registration at once, those
    // after it the next refresh.
    const bool was_crowded = alive(rec->crowded_at, now);
    rec->crowded_at = stamp_of(now);
    if (!was_crowded) send_record_to(ctx, *st, comm, *edge, sn.mac, now);
}

void note_interest_by_name(sn_context& ctx, const std::array<char, COMMUNITY_NAME_SIZE>& community,
                           const mac_address& mac, const mac_address& sn_mac, int64_t now) {
    if (ctx.federation_forward_all || !ctx.federation) return;
    community_entry* comm = ctx.communities.find(community.data(), community_key::strnlen_name(community.data()));
    const peer_entry* sn = ctx.federation->edges.find(sn_mac.data(), sn_mac.size());
    if (comm && sn) note_interest(ctx, *comm, mac, *sn, now);
}

void take_interest_notes(sn_context& ctx, interest_notes& notes, int64_t now) {
    interest_notes_take(notes, INTEREST_NOTES_PER_PASS, [&](const interest_note& n) {
        note_interest_by_name(ctx, n.community, n.edge, n.sn, now);
    });
}

void forward_news_pass(sn_context& ctx, int64_t now) {
    forward_news* st = ctx.news.get();
    if (!st) return;
    send_repeats(ctx, *st, now);
    sweep_interest(*st, now);
}

bool forward_news_waiting(const sn_context& ctx) {
    return ctx.news && !ctx.news->again.empty();
}

const news_counts& forward_news_counted(const sn_context& ctx) {
    static const news_counts none{};
    return ctx.news ? ctx.news->counts : none;
}

std::size_t interest_records(const sn_context& ctx) {
    return ctx.news ? ctx.news->interest.size() : 0;
}

std::size_t interest_record_bytes() {
    // The record and the table's links in one allocation, its place in the
    // expiry queue and its bucket.
    return sizeof(edge_interest) + 3 * sizeof(void*) + sizeof(interest_expiry) + sizeof(void*);
}

bool build_forward_of_record(community_entry& comm, const peer_entry& edge, outgoing& out) {
    msg_register_super reg{};
    reg.cookie = edge.cookie;
    reg.edge_mac = edge.mac;
    reg.sock = edge.sockaddr;
    reg.tap_addr = edge.tunnel_ip.net_ip;
    reg.tap_prefix = edge.tunnel_ip.net_prefix;
    std::memcpy(reg.desc.data(), edge.desc.data(), reg.desc.size());
    reg.auth = edge.auth;

    encode_register_super(out.buf, out.len,
                          own_header(comm.community, MSG_TYPE_REGISTER_SUPER, FLAG_FROM_SUPERNODE | FLAG_SOCKET), reg);
    // With users, the forward carries the user's proof as the edge's own did.
    const user_entry* user = comm.users.empty() ? nullptr : comm.users.find(edge.auth.token.data(), 32);
    seal(out, &comm, header_keys::static_pair,
         {user && user->secret_cipher ? user->secret_cipher.get() : nullptr, nullptr});
    return out.len != 0;
}

int set_federation_forward(sn_context& ctx, const char* arg) {
    if (std::strcmp(arg, "news") == 0)
        ctx.federation_forward_all = 0;
    else if (std::strcmp(arg, "all") == 0)
        ctx.federation_forward_all = 1;
    else
        return -1;
    return 0;
}
