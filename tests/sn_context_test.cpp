// The defaults the supernode's state starts with, and its release.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "communities.h"
#include "qev/federation.h"
#include "qev/sn_context.h"

namespace {

// Puts the variable back as it was found when the test ends, also when a fatal assertion leaves it
// early. The value is copied because setenv may invalidate what getenv returned.
struct env_restore {
    env_restore() {
        if (const char* v = std::getenv("QEV_FEDERATION")) saved = v, had = true;
    }
    ~env_restore() {
        if (had)
            setenv("QEV_FEDERATION", saved.c_str(), 1);
        else
            unsetenv("QEV_FEDERATION");
    }
    std::string saved;
    // Tells an unset variable from an empty one; the two lead to different names, "*Federation"
    // and "*".
    bool had = false;
};

TEST(SnContext, FederationNameFromTheEnvironment) {
    env_restore restore;
    // The name is a star followed by the variable's value, cut to fit 20 bytes with the
    // terminator: of the 40 digits 18 remain.
    const struct {
        const char* value;  // nullptr: unset
        const char* name;
    } cases[] = {
        {nullptr, "*Federation"},
        {"abc", "*abc"},
        {"0123456789012345678901234567890123456789", "*012345678901234567"},
        {"", "*"},
    };
    for (const auto& c : cases) {
        if (c.value)
            setenv("QEV_FEDERATION", c.value, 1);
        else
            unsetenv("QEV_FEDERATION");
        sn_context ctx;
        // The variable is read here, so it has to be set before.
        sn_context_init(ctx);
        ASSERT_NE(ctx.federation, nullptr);
        EXPECT_STREQ(ctx.federation->name(), c.name);
        EXPECT_EQ(ctx.federation->community[19], 0);
        EXPECT_EQ(ctx.federation->is_federation, 1);
        EXPECT_EQ(ctx.federation->purgeable, 0);
        EXPECT_EQ(ctx.federation->header_mode, HEADER_MODE_ENCRYPTED);
        // The federation enters the table only at the next start-up step.
        EXPECT_TRUE(ctx.communities.empty());
        add_federation_to_communities(ctx);
        // Compares pointers: the table holds the very object that ctx.federation points to, not a
        // copy.
        EXPECT_EQ(ctx.communities.find(std::string_view(c.name)), ctx.federation);
        sn_context_term(ctx);
    }
}

TEST(SnContext, Defaults) {
    sn_context ctx;
    sn_context_init(ctx);
    EXPECT_STREQ(ctx.version_text.data(), "3.0-stable");
    EXPECT_EQ(ctx.bind_ip, 0u);
    EXPECT_EQ(ctx.main_port, 7654);
    EXPECT_EQ(ctx.mgmt_port, 5645);
    EXPECT_EQ(ctx.main_sock, -1);
    EXPECT_EQ(ctx.management_sock, -1);
    EXPECT_EQ(ctx.auto_ip_first.net_ip, 0x0a800000u);
    EXPECT_EQ(ctx.auto_ip_first.net_prefix, 24);
    EXPECT_EQ(ctx.auto_ip_last.net_ip, 0x0affff00u);
    EXPECT_EQ(ctx.auto_ip_last.net_prefix, 24);
    EXPECT_EQ(ctx.restrict_communities, 0);
    EXPECT_TRUE(ctx.community_list_path.empty());
    EXPECT_EQ(ctx.key_time, 0u);
    EXPECT_EQ(ctx.own_auth.scheme, AUTH_FIXED_TOKEN);
    EXPECT_EQ(ctx.own_auth.token_size, 16);
    EXPECT_NE(ctx.mgmt_pass_hash, 0u);
    sn_context_term(ctx);
}

// A context used before gets every default back, those of settings and
// test hooks too, not only the ones start-up happens to set.
TEST(SnContext, InitOfAUsedContextGivesEveryDefaultBack) {
    sn_context fresh;
    sn_context ctx;
    sn_context_init(ctx);
    ctx.limits.max_edges = 3;
    ctx.limits.max_ack_supernodes = 1;
    ctx.broadcast.copies_per_community = 0;
    ctx.broadcast.clock_ms = [] { return int64_t{1}; };
    ctx.check_config = true;
    ctx.listen6 = true;
    ctx.main_port = 4000;
    ctx.version_text.fill('x');
    ctx.counters.drops[0] = 9;
    ctx.cap_drops_unreported = 5;
    ctx.spoofing_check_off = 1;
    ctx.junk.share_ns = 1;
    ctx.clock_seconds = [] { return int64_t{1}; };

    sn_context_init(ctx);
    EXPECT_EQ(ctx.limits.max_edges, fresh.limits.max_edges);
    EXPECT_EQ(ctx.limits.max_ack_supernodes, fresh.limits.max_ack_supernodes);
    EXPECT_EQ(ctx.broadcast.copies_per_community, fresh.broadcast.copies_per_community);
    EXPECT_EQ(ctx.broadcast.clock_ms, nullptr);
    EXPECT_FALSE(ctx.check_config);
    EXPECT_FALSE(ctx.listen6);
    EXPECT_EQ(ctx.main_port, fresh.main_port);
    EXPECT_STREQ(ctx.version_text.data(), "3.0-stable");
    EXPECT_EQ(ctx.counters.drops[0], 0u);
    EXPECT_EQ(ctx.cap_drops_unreported, 0u);
    EXPECT_EQ(ctx.spoofing_check_off, 0);
    EXPECT_EQ(ctx.junk.share_ns, fresh.junk.share_ns);
    EXPECT_EQ(ctx.clock_seconds, nullptr);
    ASSERT_NE(ctx.federation, nullptr);
    sn_context_term(ctx);
}

// What the program, the tests and the benchmarks start from: the
// federation among the communities, with the header keys of its name.
TEST(SnContext, ReadyContextHoldsTheKeyedFederation) {
    sn_context ctx;
    ASSERT_EQ(make_ready_context(ctx), 0);
    ASSERT_NE(ctx.federation, nullptr);
    EXPECT_EQ(ctx.communities.find(std::string_view(ctx.federation->name())), ctx.federation);
    EXPECT_EQ(ctx.pending_federation, nullptr);
    EXPECT_NE(ctx.federation->hdr_key_static, nullptr);
    sn_context_term(ctx);
}

TEST(SnContext, OwnMacIsUnicastAndLocallyAdministered) {
    // Repeated so that bits which are right merely by chance in one address would show up in
    // another.
    for (int i = 0; i < 64; ++i) {
        sn_context ctx;
        sn_context_init(ctx);
        // In the first octet the lowest bit marks a multicast address and the next one a locally
        // administered address.
        EXPECT_EQ(ctx.own_mac[0] & 0x01, 0);
        EXPECT_EQ(ctx.own_mac[0] & 0x02, 0x02);
        sn_context_term(ctx);
    }
}

TEST(SnContext, TermClosesSocketsAndReleasesEverything) {
    sn_context ctx;
    sn_context_init(ctx);
    add_federation_to_communities(ctx);
    ctx.main_sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    ctx.management_sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Kept because sn_context_term overwrites the field with -1.
    const int main_fd = ctx.main_sock;
    ctx.community_list_path = "/some/list";
    add_community(ctx, "net").edges.add([](peer_entry& e) { e.mac = {2, 0, 0, 0, 0, 1}; });
    ctx.name_patterns.emplace_back();

    sn_context_term(ctx);
    EXPECT_EQ(ctx.main_sock, -1);
    EXPECT_EQ(ctx.management_sock, -1);
    // F_GETFD fails on a closed descriptor, which shows that the socket was closed and not just
    // forgotten.
    EXPECT_EQ(::fcntl(main_fd, F_GETFD), -1);
    EXPECT_TRUE(ctx.communities.empty());
    // The federation lives in the table that has just been emptied, so a pointer left here would
    // dangle.
    EXPECT_EQ(ctx.federation, nullptr);
    EXPECT_TRUE(ctx.name_patterns.empty());
    EXPECT_TRUE(ctx.community_list_path.empty());
}

}  // namespace

// Every member of either group is a main socket (an edge registered through
// any worker shows as UDP); nothing else is, the closed socket's -1 included
// once the sockets are open.
TEST(SnContext, EveryWorkersSocketIsAMainSocket) {
    sn_context ctx;
    ctx.main_group.count = 3;
    ctx.main_group.fds[0] = ctx.main_sock = 10;
    ctx.main_group.fds[1] = 11;
    ctx.main_group.fds[2] = 12;
    ctx.main_group6.count = 3;
    ctx.main_group6.fds[0] = ctx.main_sock6 = 20;
    ctx.main_group6.fds[1] = 21;
    ctx.main_group6.fds[2] = 22;
    for (int fd : {10, 11, 12, 20, 21, 22}) EXPECT_TRUE(is_main_socket(ctx, fd)) << fd;
    for (int fd : {-1, 9, 13, 19, 23, 30}) EXPECT_FALSE(is_main_socket(ctx, fd)) << fd;
    ctx.main_group = socket_group{};
    ctx.main_group6 = socket_group{};
    ctx.main_sock = ctx.main_sock6 = -1;
}
