// Reloads of the community list against a supernode that has edges: what
// stays keeps its records, what goes takes them along, a list that fails
// to load changes nothing, and the key time moves only for a user removed
// or re-keyed.
#include "qev/community_diff.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "communities.h"
#include "handler_test.h"
#include "log_capture.h"
#include "loopback_endpoint.h"
#include "qev/auth.h"
#include "qev/auth_keys.h"
#include "qev/auto_ip.h"
#include "qev/community_list.h"
#include "qev/federation.h"
#include "qev/relay_view_check.h"
#include "qev/relay_view_feed.h"
#include "qev/timestamp.h"
#include "temp_dir.h"

namespace {

constexpr int64_t NOW = 1'700'000'000;
constexpr uint32_t OLD_KEY_TIME = NOW - 5000;

int64_t fixed_clock() { return NOW; }

const std::string KEY_A = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
const std::string KEY_B(43, '-');
const std::string KEY_C(43, 'c');
const std::string KEY_D(43, 'd');

// The list first loaded: a community without users (locked to plain
// headers by its traffic), two with users, one of them with a fixed
// sub-network, and a pattern that admitted "guest-1" on demand.
const std::string BASE = "home\n"
                         "office 10.20.0.0/16\n* alice " + KEY_A + "\n* bob " + KEY_B + "\n"
                         "lab\n* carol " + KEY_C + "\n"
                         "guest-.*\n";
const std::vector<std::string> FIRST = {"home", "office", "lab", "guest-1"};

// What a reload does to a community: it stays with its record and edges,
// it is made again without its edges, it goes, or it is new.
enum class fate { stays, rebuilt, gone, added };

class CommunityReload : public handler_test {
protected:
    void SetUp() override {
        handler_test::SetUp();
        ctx.clock_seconds = fixed_clock;
        ASSERT_EQ(load(BASE), 0);
        ctx.key_time = OLD_KEY_TIME;
        compute_dynamic_keys(ctx);
        lock_plain(*find("home"));
        community_entry& guest = add_community(ctx, "guest-1", {.header_mode = HEADER_MODE_PLAIN, .purgeable = 1});
        assign_community_subnet(ctx, guest);
        uint8_t n = 0;
        for (const std::string& name : FIRST) {
            community_entry& c = *find(name.c_str());
            endpoints[name] = std::make_unique<loopback_endpoint>();
            for (int i = 0; i < 2; ++i) add_peer_at(c.edges, {0x02, 0, 0, 0, n, uint8_t(i)}, *endpoints[name], NOW);
            add_association(c, {0x02, 1, 0, 0, n, 0}, NOW);
            ++n;
        }
        add_peer_at(ctx.federation->edges, {0x02, 0x5E, 0, 0, 0, 1}, federated, NOW);
        relay_view_pass(ctx);
    }

    int load(const std::string& text) {
        ctx.community_list_path = dir.write("community.list", text);
        log_capture capture(LOG_DEBUG);
        const int rc = reload_community_list(ctx);
        log = capture.text();
        return rc;
    }

    // As the intake locks a community without users at its first plain
    // datagram.
    void lock_plain(community_entry& c) {
        c.header_mode = HEADER_MODE_PLAIN;
        c.hdr_key_static.reset();
        c.hdr_key_dynamic.reset();
        c.hdr_iv_key_static.reset();
        c.hdr_iv_key_dynamic.reset();
        relay_view_community_changed(c);
        ++ctx.probe_generation;
    }

    community_entry* find(const char* name) const { return ctx.communities.find(std::string_view(name)); }

    // Whose edges were told to register again.
    std::vector<std::string> told() {
        std::vector<std::string> out;
        for (auto& [name, e] : endpoints)
            if (!e->drain().empty()) out.push_back(name);
        return out;
    }

    temp_dir dir;
    std::string log;
    std::map<std::string, std::unique_ptr<loopback_endpoint>> endpoints;
    loopback_endpoint federated;
};

struct community_before {
    community_entry* record;
    uint8_t header_mode;
    ipv4_net subnet;
    std::array<uint8_t, 16> dyn_key;
};

TEST_F(CommunityReload, WhatStaysKeepsItsRecordsAndWhatGoesTakesThemAlong) {
    struct reload_case {
        const char* what;
        std::string list;  // empty: the file is missing
        int result;
        std::map<std::string, fate> fates;  // the first communities not named here stay
        std::vector<std::string> told;      // whose edges are told to register again
        bool key_moves;
    };
    const std::string no_home = BASE.substr(BASE.find("office"));
    const std::string lab = "lab\n* carol " + KEY_C + "\n";
    const std::string with_dave = BASE.substr(0, BASE.find("guest")) + "* dave " + KEY_D + "\nguest-.*\n";
    const reload_case cases[] = {
        {"the same list", BASE, 0, {}, {}, false},
        {"one community more", BASE + "newcomer\n", 0, {{"newcomer", fate::added}}, {}, false},
        {"one community less", no_home, 0, {{"home", fate::gone}}, {}, false},
        {"a community with users less", "home\noffice 10.20.0.0/16\n* alice " + KEY_A + "\n* bob " + KEY_B +
                                            "\nguest-.*\n",
         0, {{"lab", fate::gone}}, {"lab"}, false},
        {"a missing file", "", -1, {}, {}, false},
        {"no valid entry", "# nothing\n\n", -2, {}, {}, false},
        {"another fixed sub-network", "home\noffice 10.30.0.0/16\n* alice " + KEY_A + "\n* bob " + KEY_B + "\n" +
                                          lab + "guest-.*\n",
         0, {{"office", fate::rebuilt}}, {"office"}, false},
        {"no fixed sub-network any more", "home\noffice\n* alice " + KEY_A + "\n* bob " + KEY_B + "\n" + lab +
                                              "guest-.*\n",
         0, {{"office", fate::rebuilt}}, {"office"}, false},
        {"a sub-network word that does not read keeps the automatic one", "home 10.20.0.1/16\n" +
                                                                              no_home,
         0, {}, {}, false},
        {"a pattern that no longer admits", "home\noffice 10.20.0.0/16\n* alice " + KEY_A + "\n* bob " + KEY_B +
                                                "\n" + lab + "visitor-.*\n",
         0, {{"guest-1", fate::gone}}, {}, false},
        {"a name for a community made on demand", BASE + "guest-1\n", 0, {}, {}, false},
        {"a new user", with_dave, 0, {}, {}, false},
        {"a removed user", "home\noffice 10.20.0.0/16\n* alice " + KEY_A + "\n" + lab + "guest-.*\n", 0,
         {{"office", fate::rebuilt}}, {"lab", "office"}, true},
        {"a re-keyed user", "home\noffice 10.20.0.0/16\n* alice " + KEY_A + "\n* bob " + KEY_D + "\n" + lab +
                                "guest-.*\n",
         0, {{"office", fate::rebuilt}}, {"lab", "office"}, true},
        {"a renamed user", "home\noffice 10.20.0.0/16\n* alice " + KEY_A + "\n* robert " + KEY_B + "\n" + lab +
                               "guest-.*\n",
         0, {{"office", fate::rebuilt}}, {"lab", "office"}, true},
        {"the last user removed", "home\noffice 10.20.0.0/16\n* alice " + KEY_A + "\n* bob " + KEY_B +
                                      "\nlab\nguest-.*\n",
         0, {{"lab", fate::rebuilt}}, {"lab", "office"}, true},
        {"the first users of a community", "home\n* dave " + KEY_D + "\n" + no_home, 0,
         {{"home", fate::rebuilt}}, {}, false},
    };
    for (const reload_case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        std::map<std::string, community_before> before;
        for (const std::string& name : FIRST) {
            const community_entry& r = *find(name.c_str());
            before[name] = {find(name.c_str()), r.header_mode, r.subnet, r.dyn_key};
        }
        const std::size_t patterns = ctx.name_patterns.size();
        const uint64_t community_generation = ctx.community_generation;
        const uint64_t probe_generation = ctx.probe_generation;
        (void)told();
        registrations_at(federated);

        if (c.list.empty()) {
            ctx.community_list_path = dir.path + "/missing.list";
            EXPECT_EQ(reload_community_list(ctx), -1);
        } else {
            EXPECT_EQ(load(c.list), c.result) << log;
        }
        EXPECT_EQ(ctx.restrict_communities, 1);

        for (const std::string& name : FIRST) {
            SCOPED_TRACE(name);
            const auto f = c.fates.find(name);
            const fate expected = f == c.fates.end() ? fate::stays : f->second;
            community_entry* now = find(name.c_str());
            if (expected == fate::gone) {
                EXPECT_EQ(now, nullptr);
                continue;
            }
            ASSERT_NE(now, nullptr);
            const community_before& b = before[name];
            if (expected == fate::stays) {
                EXPECT_EQ(now, b.record) << "the same record";
                EXPECT_EQ(now->edges.size(), 2u);
                EXPECT_EQ(now->remote_edges.size(), 1u);
                EXPECT_EQ(now->header_mode, b.header_mode);
                EXPECT_EQ(now->subnet.net_ip, b.subnet.net_ip);
                EXPECT_EQ(now->subnet.net_prefix, b.subnet.net_prefix);
            } else {
                EXPECT_TRUE(now->edges.empty());
                EXPECT_TRUE(now->remote_edges.empty());
                EXPECT_EQ(now->header_mode, now->users.empty() ? HEADER_MODE_UNKNOWN : HEADER_MODE_ENCRYPTED);
            }
            if (!now->users.empty() && !c.key_moves && expected == fate::stays) {
                EXPECT_EQ(now->dyn_key, b.dyn_key) << "its edges' dynamic key still holds";
            }
            if (!now->users.empty() && c.key_moves) {
                EXPECT_NE(now->dyn_key, b.dyn_key);
            }
        }
        for (const auto& [name, f] : c.fates) {
            if (f != fate::added) continue;
            community_entry* added = find(name.c_str());
            ASSERT_NE(added, nullptr) << name;
            EXPECT_EQ(added->purgeable, 0);
        }
        if (const community_entry* guest = find("guest-1")) {
            EXPECT_EQ(guest->purgeable, c.list.find("\nguest-1\n") == std::string::npos);
        }

        EXPECT_EQ(told(), c.told);
        EXPECT_EQ(ctx.key_time, c.key_moves ? static_cast<uint32_t>(NOW) : OLD_KEY_TIME);
        EXPECT_EQ(registrations_at(federated).empty(), !c.key_moves) << "the federation hears of a new key time";
        if (c.result != 0) {
            EXPECT_EQ(ctx.name_patterns.size(), patterns);
            EXPECT_EQ(ctx.communities.size(), FIRST.size() + 1);
        }
        if (c.result != 0 || std::string(c.what) == "the same list") {
            EXPECT_EQ(ctx.community_generation, community_generation);
            EXPECT_EQ(ctx.probe_generation, probe_generation);
        }
        EXPECT_EQ(ctx.communities.hooks().on_demand, find("guest-1") && find("guest-1")->purgeable ? 1u : 0u);
        EXPECT_EQ(relay_view_mismatches(ctx), 0);
    }
}

// A user that stays keeps the secret it has; a new one gets its secret at
// once, so that it can register under the key time in force.
TEST_F(CommunityReload, OnlyNewUsersHaveTheirSecretsComputed) {
    const auto key = [](const std::string& text) {
        std::array<uint8_t, 32> k{};
        ascii_to_bin(k.data(), text.c_str());
        return k;
    };
    const auto kc = key(KEY_C);
    const auto kd = key(KEY_D);
    community_entry& lab = *find("lab");
    // Marked, so that a secret computed again shows.
    user_entry& carol = *lab.users.find(kc.data(), kc.size());
    ASSERT_NE(carol.secret_cipher, nullptr);
    carol.shared_secret.fill(0xEE);
    ASSERT_EQ(load(BASE.substr(0, BASE.find("guest")) + "* dave " + KEY_D + "\nguest-.*\n"), 0) << log;
    ASSERT_EQ(find("lab"), &lab);
    const user_entry& carol_now = *lab.users.find(kc.data(), kc.size());
    EXPECT_EQ(carol_now.shared_secret[0], 0xEE) << "computed again";
    EXPECT_NE(carol_now.secret_cipher, nullptr);

    const user_entry* dave = lab.users.find(kd.data(), kd.size());
    ASSERT_NE(dave, nullptr);
    ASSERT_NE(dave->secret_cipher, nullptr);
    user_entry expected;
    expected.public_key = kd;
    compute_user_secret(ctx, expected);
    EXPECT_EQ(dave->shared_secret, expected.shared_secret);
    EXPECT_EQ(ctx.key_time, OLD_KEY_TIME);
}

// What a restore asks of a community whose users differ from the list's:
// users known before and still there, or only new ones, move nothing; one
// gone moves the key time once and takes the community's edges.
TEST_F(CommunityReload, UsersChangedMovesTheKeyTimeOnlyForAUserGone) {
    community_entry& office = *find("office");
    const std::vector<uint64_t> now_there = user_digests(office);
    const std::vector<uint64_t> fewer = {now_there[0]};
    std::vector<uint64_t> with_one_gone = now_there;
    with_one_gone.push_back(0x5eedULL);
    EXPECT_FALSE(users_changed(ctx, office, now_there, NOW));
    EXPECT_FALSE(users_changed(ctx, office, fewer, NOW)) << "a new user alone";
    EXPECT_EQ(office.edges.size(), 2u);
    EXPECT_EQ(ctx.key_time, OLD_KEY_TIME);
    EXPECT_TRUE(told().empty());

    const auto before = office.dyn_key;
    EXPECT_TRUE(users_changed(ctx, office, with_one_gone, NOW));
    EXPECT_EQ(ctx.key_time, static_cast<uint32_t>(NOW));
    EXPECT_NE(office.dyn_key, before);
    EXPECT_TRUE(office.edges.empty());
    EXPECT_TRUE(office.remote_edges.empty());
    EXPECT_EQ(find("lab")->edges.size(), 2u);
    EXPECT_EQ(told(), (std::vector<std::string>{"lab", "office"}));
    EXPECT_FALSE(registrations_at(federated).empty());
    // Moved again within the same second, it still moves: a key of the
    // key time just set may have been handed out meanwhile.
    EXPECT_TRUE(users_changed(ctx, office, with_one_gone, NOW));
    EXPECT_EQ(ctx.key_time, static_cast<uint32_t>(NOW) + 1);
}

// A reload says of every entry what the first load said, whether its
// community is new or stays.
TEST_F(CommunityReload, EveryEntryIsLoggedAsTheFirstLoadLoggedIt) {
    const auto info_lines = [](const std::string& text) {
        std::vector<std::string> out;
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            const std::size_t from = text.find("] ", pos);
            out.push_back(text.substr(from < end ? from + 2 : pos, end - (from < end ? from + 2 : pos)));
            pos = end + 1;
        }
        return out;
    };
    sn_context fresh;
    make_ready_context(fresh);
    fresh.community_list_path = dir.write("community.list", BASE);
    std::string first;
    {
        log_capture capture(LOG_INFO);
        ASSERT_EQ(load_community_list(fresh), 0);
        first = capture.text();
    }
    sn_context_term(fresh);
    log_capture capture(LOG_INFO);
    ASSERT_EQ(load_community_list(ctx), 0);
    EXPECT_EQ(info_lines(capture.text()), info_lines(first));
}

}  // namespace

namespace {

// Before the first list any name registers; that list admits what it
// names or matches, and a community it gives users to keeps no edge that
// came without a user's key.
TEST(FirstCommunityList, KeepsWhatItAdmitsAndRebuildsWhatGetsUsers) {
    sn_context ctx;
    make_ready_context(ctx);
    const auto on_demand = [&](const char* name, uint8_t n) -> community_entry& {
        community_entry& c = add_community(ctx, name, {.header_mode = HEADER_MODE_PLAIN, .purgeable = 1});
        assign_community_subnet(ctx, c);
        for (uint8_t k = 0; k < 2; ++k) c.edges.add([&](peer_entry& e) { e.mac = {0x02, 0, 0, 0, n, k}; });
        return c;
    };
    community_entry& early = on_demand("early", 1);
    community_entry& plain = on_demand("plain", 2);
    on_demand("stray", 3);
    temp_dir dir;
    ctx.community_list_path = dir.write("community.list", "early\n* dave " + KEY_D + "\npl.*\n");
    {
        log_capture quiet(LOG_WARNING);
        ASSERT_EQ(reload_community_list(ctx), 0);
    }
    ASSERT_EQ(ctx.communities.find("early", 5), &early);
    EXPECT_TRUE(early.edges.empty());
    EXPECT_EQ(early.purgeable, 0);
    EXPECT_EQ(early.header_mode, HEADER_MODE_ENCRYPTED);
    EXPECT_NE(early.dyn_key, (std::array<uint8_t, 16>{}));
    ASSERT_EQ(ctx.communities.find("plain", 5), &plain);
    EXPECT_EQ(plain.edges.size(), 2u);
    EXPECT_EQ(plain.purgeable, 1);
    EXPECT_EQ(ctx.communities.find("stray", 5), nullptr);
    EXPECT_EQ(ctx.communities.hooks().on_demand, 1u);
    EXPECT_EQ(relay_view_mismatches(ctx), 0);
    sn_context_term(ctx);
}

}  // namespace
