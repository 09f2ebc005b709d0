// The load figure a supernode reports in its PONG.
#include <gtest/gtest.h>

#include "communities.h"
#include "qev/federation.h"
#include "qev/selection.h"
#include "qev/sn_context.h"

namespace {

class SupernodeLoad : public ::testing::Test {
protected:
    void SetUp() override {
        make_ready_context(ctx);
    }
    void TearDown() override { sn_context_term(ctx); }

    void add_with_edges(const char* name, uint8_t mode, int edges) {
        community_entry& c = add_community(ctx, name, {.header_mode = mode});
        for (int i = 0; i < edges; ++i) add_peer(c, static_cast<uint8_t>(i + 1));
    }
    static void add_peer(community_entry& c, uint8_t id) {
        c.edges.add([&](peer_entry& p) { p.mac = {0x02, 0, 0, 0, 0, id}; });
    }

    sn_context ctx;
};

TEST_F(SupernodeLoad, CountsEveryCommunityAndEdgeEncryptedOnesDouble) {
    // The federation alone, encrypted and without supernodes.
    EXPECT_EQ(supernode_load(ctx), 2u);

    // (2 + 1) * 2 for the federation with two supernodes, 3 + 1 for a plain
    // community with three edges.
    add_peer(*ctx.federation, 1);
    add_peer(*ctx.federation, 2);
    add_with_edges("plain", HEADER_MODE_PLAIN, 3);
    EXPECT_EQ(supernode_load(ctx), 10u);

    add_with_edges("encrypted", HEADER_MODE_ENCRYPTED, 0);
    EXPECT_EQ(supernode_load(ctx), 12u);
    add_with_edges("unsettled", HEADER_MODE_UNKNOWN, 0);
    EXPECT_EQ(supernode_load(ctx), 13u);
    add_with_edges("encrypted2", HEADER_MODE_ENCRYPTED, 2);
    EXPECT_EQ(supernode_load(ctx), 19u);
}

}  // namespace
