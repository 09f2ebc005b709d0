// The writes that change the tables without their hooks hearing of it, each
// made the way the program makes it: the relay view must show the change,
// and nothing else may differ between view and tables.
#include "qev/relay_view_feed.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "communities.h"
#include "handler_test.h"
#include "qev/auth_keys.h"
#include "qev/community_list.h"
#include "qev/edges.h"
#include "qev/federation.h"
#include "qev/header_encryption.h"
#include "qev/intake.h"
#include "qev/main_loop.h"
#include "qev/options.h"
#include "qev/own_addresses.h"
#include "qev/purge.h"
#include "qev/relay_view_check.h"
#include "qev/remote_edges.h"
#include "qev/selection.h"
#include "qev/timestamp.h"
#include "temp_dir.h"
#include "tsan_test.h"
#include "view_check.h"
#include "wire_values.h"

namespace {

constexpr int64_t NOW = 1700000000;

class RelayViewFeed : public handler_test {
public:
    sn_context& context() { return ctx; }
    loopback_endpoint& endpoint() { return peer; }
    temp_dir& scratch() { return dir; }
    const relay_view& view() const { return ctx.view.writer->view; }
    const rv_community* view_of(const char* name) const { return relay_view_find_community(view(), name); }
    rv_community& view_of(community_entry& c) { return *c.edges.hooks().view; }
    const rv_edge* view_edge(community_entry& c, const peer_entry& e) {
        return relay_view_peer(view_of(c), e.mac, e.sockaddr, &e);
    }

    // A REGISTER_SUPER of edge `n` as update_edge takes it.
    edge_update register_edge(community_entry& c, uint8_t n, const wire_sock& from, uint16_t flags = 0) {
        common_header cmn = make_header(c.name(), MSG_TYPE_REGISTER_SUPER, flags);
        msg_register_super reg{};
        reg.edge_mac = {0x02, 0, 0, 0, 0, n};
        reg.sock = ipv4_sock(192, 0, 2, n, 4000);
        auth_token answer;
        return update_edge(ctx, cmn, reg, c, from, ctx.main_sock, answer, false, NOW);
    }

    // A QUERY_PEER in community `name` from `from`, its header encrypted
    // with `keys`' static pair when given.
    int query_from(const char* name, const loopback_endpoint& from, const community_entry* keys = nullptr) {
        msg_query_peer q{};
        q.src_mac = {0x02, 0, 0, 0, 0, 0x51};
        q.target_mac = {0x02, 0, 0, 0, 0, 0x52};
        std::vector<uint8_t> d = encoded([&](uint8_t* b, std::size_t& i) {
            encode_query_peer(b, i, make_header(name, MSG_TYPE_QUERY_PEER), q);
        });
        if (keys)
            packet_header_encrypt(d.data(), static_cast<uint16_t>(d.size()), static_cast<uint16_t>(d.size()),
                                  *keys->hdr_key_static, *keys->hdr_iv_key_static, make_time_stamp());
        return process_udp(ctx, reinterpret_cast<const sockaddr*>(&from.addr), sizeof from.addr, ctx.main_sock,
                           d.data(), d.size(), NOW);
    }

protected:
    loopback_endpoint peer;
    temp_dir dir;
};

// ---- one case per routed write ----

struct routed_write {
    const char* name;
    std::function<void(RelayViewFeed&)> write;      // the program's write
    std::function<void(RelayViewFeed&)> expect;     // what the view shows for it
};

class RoutedWrites : public RelayViewFeed, public ::testing::WithParamInterface<routed_write> {};

community_entry& community(sn_context& ctx, const char* name) { return *ctx.communities.find(name, std::strlen(name)); }

peer_entry& supernode_at(sn_context& ctx, const wire_sock& where, supernode_origin origin = supernode_origin::registration) {
    return *admit_supernode(ctx, where, {0x02, 0x5E, 0, 0, 0, where.addr[3]}, origin, NOW).peer;
}

const routed_write CASES[] = {
    {"an edge registering from a new address moves its destination",
     [](RelayViewFeed& t) {
         community_entry& c = add_community(t.context(), "room", {.header_mode = HEADER_MODE_PLAIN});
         t.register_edge(c, 1, ipv4_sock(198, 51, 100, 1, 5000));
         ASSERT_EQ(t.register_edge(c, 1, ipv4_sock(198, 51, 100, 9, 6000), FLAG_SOCKET), EDGE_MOVED);
     },
     [](RelayViewFeed& t) {
         community_entry& c = community(t.context(), "room");
         const rv_destination* d = relay_view_destination(*t.view_edge(c, *c.edges.begin()));
         EXPECT_EQ(d->sock.addr[3], 9);
         EXPECT_EQ(ntohs(d->addr.in4.sin_port), 6000);
         EXPECT_EQ(d->announced.addr[3], 1);  // what its registration announced
     }},
    {"a supernode that answers our cookie becomes usable",
     [](RelayViewFeed& t) {
         peer_entry& sn = supernode_at(t.context(), sender_sock(198, 51, 100, 2, 7000));
         ASSERT_TRUE(sn.dormant);
         ASSERT_TRUE(confirm_supernode(t.context(), *t.context().federation, sn, NOW));
     },
     [](RelayViewFeed& t) {
         const rv_edge* sn = relay_view_find_supernode(t.view_of(*t.context().federation), sender_sock(198, 51, 100, 2, 7000));
         ASSERT_NE(sn, nullptr);
         EXPECT_TRUE(relay_view_supernode_usable(*sn));
         EXPECT_EQ(relay_view_last_seen(*sn), NOW);
     }},
    {"a supernode at our own address goes out of use",
     [](RelayViewFeed& t) {
         peer_entry& sn = supernode_at(t.context(), sender_sock(127, 0, 0, 1, 7001));
         confirm_supernode(t.context(), *t.context().federation, sn, NOW);
         own_addresses_set_bound(t.context().own, INADDR_LOOPBACK, 7001);
         retire_refused_supernodes(t.context(), *t.context().federation, NOW, retire_mode::dormant);
     },
     [](RelayViewFeed& t) {
         const rv_edge* sn = relay_view_find_supernode(t.view_of(*t.context().federation), sender_sock(127, 0, 0, 1, 7001));
         ASSERT_NE(sn, nullptr);
         EXPECT_FALSE(relay_view_supernode_usable(*sn));
         EXPECT_EQ(relay_view_last_seen(*sn), 0);
     }},
    {"a supernode given with -l is indexed at the address it was given",
     [](RelayViewFeed& t) { ASSERT_EQ(set_option(t.context(), 'l', "198.51.100.3:7002"), OPTION_ACCEPTED); },
     [](RelayViewFeed& t) {
         const peer_entry& listed = *t.context().federation->edges.begin();
         const rv_edge* sn = relay_view_find_supernode(t.view_of(*t.context().federation), listed.sockaddr);
         ASSERT_NE(sn, nullptr);
         EXPECT_EQ(sn->table_record, &listed);
         EXPECT_FALSE(relay_view_supernode_usable(*sn));  // until it answers
     }},
    {"a supernode whose address the resolver renewed in place moves",
     [](RelayViewFeed& t) {
         peer_entry& sn = supernode_at(t.context(), sender_sock(198, 51, 100, 4, 7003));
         sn.sockaddr = sender_sock(198, 51, 100, 5, 7003);  // as resolve_check writes it
         relay_view_resync_supernodes(t.context());
     },
     [](RelayViewFeed& t) {
         const rv_community& fed = t.view_of(*t.context().federation);
         EXPECT_EQ(relay_view_find_supernode(fed, sender_sock(198, 51, 100, 4, 7003)), nullptr);
         EXPECT_NE(relay_view_find_supernode(fed, sender_sock(198, 51, 100, 5, 7003)), nullptr);
     }},
    {"a plain header locks a community to plain headers and drops its keys",
     [](RelayViewFeed& t) {
         add_community(t.context(), "open", {.header_mode = HEADER_MODE_UNKNOWN, .keys = header_keys::from_name});
         t.query_from("open", t.endpoint());
     },
     [](RelayViewFeed& t) {
         const rv_community* v = t.view_of("open");
         EXPECT_EQ(relay_view_header_mode(*v), HEADER_MODE_PLAIN);
         EXPECT_EQ(relay_view_keys(*v), nullptr);
     }},
    {"an encrypted header locks a community to encrypted headers",
     [](RelayViewFeed& t) {
         community_entry& c =
             add_community(t.context(), "closed", {.header_mode = HEADER_MODE_UNKNOWN, .keys = header_keys::from_name});
         t.query_from("closed", t.endpoint(), &c);
     },
     [](RelayViewFeed& t) { EXPECT_EQ(relay_view_header_mode(*t.view_of("closed")), HEADER_MODE_ENCRYPTED); }},
    {"a new key time re-keys communities with users in place",
     [](RelayViewFeed& t) {
         community_entry& c =
             add_community(t.context(), "keyed", {.header_mode = HEADER_MODE_ENCRYPTED, .keys = header_keys::from_name});
         c.users.add([](user_entry& u) { u.public_key[0] = 9; });
         view_follow_community(c);
         t.context().key_time = 100;
         take_new_key_time(t.context(), 200, NOW);
     },
     [](RelayViewFeed& t) {
         const community_entry& c = community(t.context(), "keyed");
         EXPECT_EQ(relay_view_keys(*t.view_of("keyed"))->hdr_key_dynamic.round_keys[0], c.hdr_key_dynamic->round_keys[0]);
     }},
    {"a community list with users marks the community and keys it",
     [](RelayViewFeed& t) {
         t.context().community_list_path =
             t.scratch().write("list", "secure\n* alice " + std::string(64, 'a') + "\nopen\n");
         ASSERT_EQ(load_community_list(t.context()), 0);
     },
     [](RelayViewFeed& t) {
         EXPECT_TRUE(relay_view_has_users(*t.view_of("secure")));
         EXPECT_FALSE(relay_view_has_users(*t.view_of("open")));
         EXPECT_EQ(relay_view_header_mode(*t.view_of("secure")), HEADER_MODE_ENCRYPTED);
     }},
    {"a renamed federation is found by its new name with its new keys",
     [](RelayViewFeed& t) { ASSERT_EQ(set_option(t.context(), 'F', "elsewhere"), OPTION_ACCEPTED); },
     [](RelayViewFeed& t) {
         const rv_community* v = t.view_of("*elsewhere");
         ASSERT_NE(v, nullptr);
         EXPECT_EQ(relay_view_keys(*v)->hdr_key_static.round_keys[0], t.context().federation->hdr_key_static->round_keys[0]);
     }},
    {"associations come and go with their table",
     [](RelayViewFeed& t) {
         community_entry& c = add_community(t.context(), "wide", {.header_mode = HEADER_MODE_PLAIN, .purgeable = 0});
         sockaddr_in sn{};
         sn.sin_family = AF_INET;
         sn.sin_port = htons(7654);
         for (uint8_t n = 1; n <= 2; ++n)
             associate_remote_edge(t.context(), c, {0x02, 0xEE, 0, 0, 0, n}, reinterpret_cast<const sockaddr*>(&sn),
                                   sizeof sn, nullptr, n == 1 ? NOW - 100000 : NOW);
         purge_expired_communities(t.context(), NOW);
     },
     [](RelayViewFeed& t) {
         const rv_community& v = *t.view_of("wide");
         EXPECT_EQ(relay_view_find_association(v, {0x02, 0xEE, 0, 0, 0, 1}), nullptr);
         const rv_association* a = relay_view_find_association(v, {0x02, 0xEE, 0, 0, 0, 2});
         ASSERT_NE(a, nullptr);
         EXPECT_EQ(a->sn_addr_len, sizeof(sockaddr_in));
         EXPECT_EQ(ntohs(a->sn_addr.in4.sin_port), 7654);
     }},
    {"a reorder puts the busiest community first in the probe list",
     [](RelayViewFeed& t) {
         for (const char* name : {"quiet", "busy"})
             add_community(t.context(), name, {.header_mode = HEADER_MODE_ENCRYPTED, .keys = header_keys::from_name});
         relay_view_pass(t.context());
         rv_community& busy = *community(t.context(), "busy").edges.hooks().view;
         for (int i = 0; i < 3; ++i) relay_view_count_hit(busy, 0);  // as a worker counts it
         reorder_communities(t.context());
     },
     [](RelayViewFeed& t) {
         relay_view_pass(t.context());
         const rv_probe_list* probes = relay_view_probes(t.view());
         ASSERT_NE(probes, nullptr);
         EXPECT_EQ(probes->lanes()[0].comm, t.view_of("busy"));
     }},
};

TEST_P(RoutedWrites, TheViewFollows) {
    GetParam().write(*this);
    EXPECT_VIEW_MATCHES(ctx);
    GetParam().expect(*this);
}

INSTANTIATE_TEST_SUITE_P(Writes, RoutedWrites, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<routed_write>& i) {
                             std::string n;
                             for (const char* p = i.param.name; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
                             return n.substr(0, 60) + "_" + std::to_string(i.index);
                         });

// ---- one replay cell per record ----

// A stamp the control thread accepts is one the workers' cell has seen,
// and the other way round; a record that leaves and enters its table again
// (a new MAC, a new address) carries its cell's value along.
TEST_F(RelayViewFeed, ControlThreadAndWorkersShareOneReplayCell) {
    community_entry& c =
        add_community(ctx, "secure", {.header_mode = HEADER_MODE_ENCRYPTED, .keys = header_keys::from_name});
    peer_entry* e = &add_peer_at(c.edges, {0x02, 0, 0, 0, 0, 7}, peer, NOW);
    const peer_table* supernodes = &ctx.federation->edges;
    const time_stamp first = make_time_stamp();
    ASSERT_EQ(verify_sender_time_stamp(&c.edges, supernodes, nullptr, e->mac, first, 0), 1);
    EXPECT_EQ(time_stamp_verify_and_update(&view_edge(c, *e)->replay, 0, first), 0) << "a replay to a worker";

    const time_stamp second = make_time_stamp();
    ASSERT_EQ(time_stamp_verify_and_update(&view_edge(c, *e)->replay, 0, second), 1);  // a worker took it
    EXPECT_EQ(verify_sender_time_stamp(&c.edges, supernodes, nullptr, e->mac, second, 0), 0)
        << "a replay to the control thread";

    c.edges.rekey(e, [](peer_entry& p) { p.mac[5] = 8; });  // an edge taking over a record
    EXPECT_EQ(time_stamp_verify_and_update(&view_edge(c, *e)->replay, 0, second), 0) << "replay after a new MAC";

    peer_entry& sn = add_peer_at(ctx.federation->edges, {0x02, 0x5E, 0, 0, 0, 1}, peer, NOW);
    const time_stamp third = make_time_stamp();
    ASSERT_EQ(verify_sender_time_stamp(nullptr, supernodes, &sn, sn.mac, third, 0), 1);
    sn.sockaddr = ipv4_sock(198, 51, 100, 6, 7010);
    relay_view_resync_supernodes(ctx);
    EXPECT_EQ(time_stamp_verify_and_update(&view_edge(*ctx.federation, sn)->replay, 0, third), 0)
        << "replay after a new address";
}

// The load figure follows edges, communities and header modes as they
// change, without a walk of the tables.
TEST_F(RelayViewFeed, LoadFollowsEdgesCommunitiesAndModes) {
    community_entry& c = add_community(ctx, "open", {.header_mode = HEADER_MODE_UNKNOWN, .keys = header_keys::from_name});
    for (uint8_t n = 1; n <= 3; ++n) register_edge(c, n, ipv4_sock(198, 51, 100, n, 5000));
    EXPECT_EQ(relay_view_load(view()), static_cast<uint32_t>(supernode_load(ctx)));
    query_from("open", peer, &c);  // locks it to encrypted headers: its edges count twice
    EXPECT_EQ(relay_view_load(view()), static_cast<uint32_t>(supernode_load(ctx)));
    purge_expired_communities(ctx, NOW + 1000000);
    EXPECT_EQ(relay_view_load(view()), static_cast<uint32_t>(supernode_load(ctx)));
}

// A community that leaves stays whole while the published probe list names
// it, and goes with the next list (the sanitizer build catches it freed too
// early); a community the list never named goes at once.
TEST_F(RelayViewFeed, RemovedCommunityLivesAsLongAsTheProbeListNamesIt) {
    add_community(ctx, "named", {.header_mode = HEADER_MODE_ENCRYPTED, .keys = header_keys::from_name});
    add_community(ctx, "plain", {.header_mode = HEADER_MODE_PLAIN});
    relay_view_pass(ctx);
    const rv_probe_list* probes = relay_view_probes(view());
    const rv_community* named = view_of("named");
    ASSERT_NE(named, nullptr);

    ctx.communities.erase(ctx.communities.find("named", 5));
    ctx.communities.erase(ctx.communities.find("plain", 5));
    qsbr_reclaim(*ctx.view.qsbr);  // no reader: whatever is retired goes now
    EXPECT_EQ(ctx.view.writer->detached, named) << "only the named one waits";
    EXPECT_EQ(named->next_detached, nullptr);
    bool still_named = false;
    for (uint32_t i = 0; i < probes->groups * PROBE_LANES; ++i)
        still_named = still_named || (probes->lanes()[i].comm == named && named->name_len == 5);
    EXPECT_TRUE(still_named);

    ++ctx.probe_generation;  // as the removal's writer does
    relay_view_pass(ctx);
    EXPECT_NE(relay_view_probes(view()), probes);
    EXPECT_EQ(ctx.view.writer->detached, nullptr);
}

// ---- readers beside the control thread ----

mac_address numbered_mac(uint32_t n) { return {0x02, 0, 0, 0, uint8_t(n >> 8), uint8_t(n)}; }
wire_sock numbered_sock(uint32_t n, uint16_t port) { return sender_sock(10, 0, uint8_t(n >> 8), uint8_t(n), port); }

// What one reader thread does between two quiescent points, as a worker
// would: finds communities by name, an edge by MAC, walks every edge of a
// community and every supernode, reads the probe list and the keys, and
// counts a hit in its own slot. Every record it reaches must be whole and
// the one it looked for; a freed one is the sanitizer's to catch.
struct view_reader {
    const relay_view& view;
    unsigned slot;
    uint64_t bad = 0;
    uint64_t seen = 0;
    uint32_t n = 0;

    void check_edge(const rv_edge& e) {
        const rv_destination* d = relay_view_destination(e);
        const uint32_t number = uint32_t(e.mac[4]) << 8 | e.mac[5];
        if (d->sock.addr[2] != uint8_t(number >> 8) || d->sock.addr[3] != uint8_t(number) || d->family != AF_INET ||
            d->addr.in4.sin_port != htons(d->sock.port))
            ++bad;
        ++seen;
    }

    void batch() {
        for (const char* name : {"room", "other"}) {
            const rv_community* c = relay_view_find_community(view, name);
            if (!c) continue;
            if (c->name_len != std::strlen(name)) ++bad;
            n = (n * 1103515245u + 12345u) % 512;
            if (const rv_edge* e = relay_view_find_edge(*c, numbered_mac(n))) {
                if (e->mac != numbered_mac(n)) ++bad;
                check_edge(*e);
                time_stamp was = e->replay.load();
                e->replay.value.compare_exchange_strong(was, was + 1, std::memory_order_relaxed);
            }
            relay_view_for_each_edge(*c, [&](const rv_edge& e) { check_edge(e); });
            if (const rv_keys* k = relay_view_keys(*c)) seen += k->has_static;
            seen += relay_view_has_users(*c) + relay_view_header_mode(*c);
            relay_view_count_hit(*c, slot);
        }
        if (const rv_community* fed = relay_view_find_community(view, "*Federation"))
            relay_view_for_each_supernode(*fed, [&](const rv_edge& sn) { seen += relay_view_supernode_usable(sn); });
        if (const rv_probe_list* probes = relay_view_probes(view)) {
            for (uint32_t i = 0; i < probes->groups * PROBE_LANES; ++i)
                if (const rv_community* c = probes->lanes()[i].comm) seen += c->name_len;
        }
        seen += relay_view_load(view) + relay_view_removal_generation(view);
    }
};

// Readers work through the view while the control thread registers edges,
// moves them, purges them, reloads the community list (which keeps the
// community it still lists, with its edges, and replaces the others) and
// ends its loop passes (probe list, reclamation).
TSAN_TEST_F(RelayViewFeed, ReadersBesideTheControlThread) {
    constexpr unsigned READERS = 3;
    ctx.threads.workers = READERS;
    ASSERT_TRUE(relay_view_use_workers(ctx));
    const std::string lists[2] = {"room\nother\n* alice " + std::string(64, 'a') + "\n", "room\nspare\n"};
    ctx.community_list_path = scratch().write("list", lists[0]);
    ASSERT_EQ(load_community_list(ctx), 0);
    add_peer_at(ctx.federation->edges, {0x02, 0x5E, 0, 0, 0, 1}, peer, NOW);
    relay_view_pass(ctx);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bad{0};
    std::atomic<uint64_t> batches{0};
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < READERS; ++t) {
        readers.emplace_back([&, t] {
            qsbr_reader* r = qsbr_register(*ctx.view.qsbr);
            view_reader reader{view(), t};
            reader.n = t * 97;
            for (uint64_t round = 0; !stop.load(std::memory_order_relaxed) && round < 200000; ++round) {
                reader.batch();
                qsbr_quiescent(*ctx.view.qsbr, r);
                batches.fetch_add(1, std::memory_order_relaxed);
                if (round % 16 == 0) {
                    qsbr_offline(r);
                    std::this_thread::yield();
                    qsbr_online(*ctx.view.qsbr, r);
                }
            }
            qsbr_unregister(r);
            bad.fetch_add(reader.bad);
        });
    }
    // Until the readers have done a good many batches beside it, within
    // bounds of steps and time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (uint32_t step = 0; step < 300000 && (step < 20000 || batches.load() < 30000) &&
                            std::chrono::steady_clock::now() < until;
         ++step) {
        const int64_t now = NOW + step / 20;  // edges not heard for a while are purged
        community_entry* room = ctx.communities.find("room", 4);
        if (!room) {  // not before the readers are joined
            ADD_FAILURE() << "the list's community is gone";
            break;
        }
        const uint32_t n = (step * 7919u) % 512;
        common_header cmn = make_header("room", MSG_TYPE_REGISTER_SUPER);
        msg_register_super reg{};
        reg.edge_mac = numbered_mac(n);
        auth_token answer;
        // The same edge from another port now and then: a move.
        update_edge(ctx, cmn, reg, *room, numbered_sock(n, uint16_t(4000 + step % 7)), ctx.main_sock, answer, false,
                    now);
        if (step % 500 == 499) purge_expired_communities(ctx, now);
        if (step % 1500 == 1499) {
            scratch().write("list", lists[step / 1500 % 2 == 0 ? 1 : 0]);
            EXPECT_EQ(load_community_list(ctx), 0);
        }
        relay_view_pass(ctx);
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_VIEW_MATCHES(ctx);
}

}  // namespace
