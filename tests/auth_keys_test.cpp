#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>
#include <cstring>

#include "communities.h"
#include "view_check.h"
#include "log_capture.h"
#include "qev/auth_keys.h"
#include "qev/curve25519.h"
#include "qev/federation.h"
#include "qev/hash.h"
#include "qev/header_encryption.h"
#include "qev/sn_context.h"

namespace {

using bytes32 = std::array<uint8_t, 32>;

// The standard Curve25519 base point, 9 in little-endian form; the 31 bytes not listed are zero.
const bytes32 BASE_POINT = {9};

// A supernode with federation `fed` and the communities "keyed" (with one
// user) and "open" (without users), both with their header keys set up.
struct supernode {
    sn_context ctx;

    explicit supernode(const char* fed, const bytes32& user_public = BASE_POINT) {
        sn_context_init(ctx);
        header_key_setup(*ctx.federation);
        set_community_name(ctx.federation->community, fed);
        add_federation_to_communities(ctx);
        community_entry& keyed = add_community(ctx, "keyed", {.keys = header_keys::from_name});
        keyed.users.add([&](user_entry& u) { u.public_key = user_public; });
        view_follow_community(keyed);
        add_community(ctx, "open", {.keys = header_keys::from_name});
    }
    ~supernode() {
        // Re-keyed in place or not, the view has the keys the tables have.
        EXPECT_VIEW_MATCHES(ctx);
        sn_context_term(ctx);
    }

    // Dereferences the search result at once, so name must be one of the communities set up above.
    community_entry& comm(const char* name) { return *ctx.communities.find(name, std::strlen(name)); }
};

// False when either pointer is null, so a schedule that was not set up cannot count as equal. Just
// the round keys are compared.
bool same_schedule(const speck_key_schedule* a, const speck_key_schedule* b) {
    return a && b && std::memcmp(a->round_keys, b->round_keys, sizeof a->round_keys) == 0;
}

bytes32 public_of(const bytes32& priv) {
    bytes32 pub{};
    x25519(pub.data(), priv.data(), BASE_POINT.data());
    return pub;
}

}  // namespace

TEST(AuthKeys, OwnPrivateKeyComesFromTheFederationNameWithoutItsMark) {
    log_capture log(LOG_INFO);
    supernode a("*Federation");
    compute_own_private_key(a.ctx);
    EXPECT_TRUE(log.contains("started shared secrets calculation for edge authentication"));

    // Two rounds of hash256, the first over the 10 characters behind the '*', the second over its
    // own 32-byte result.
    bytes32 expected{};
    hash256(expected.data(), "Federation", 10);
    hash256(expected.data(), expected.data(), 32);
    EXPECT_EQ(expected, a.ctx.own_private_key);

    supernode b("*Other");
    compute_own_private_key(b.ctx);
    EXPECT_NE(a.ctx.own_private_key, b.ctx.own_private_key);
}

TEST(AuthKeys, UserSecretAgreesWithTheEdgesSideOfTheExchange) {
    bytes32 edge_private{};
    for (std::size_t i = 0; i < edge_private.size(); ++i) edge_private[i] = static_cast<uint8_t>(3 * i + 1);

    log_capture log(LOG_NORMAL);
    supernode sn("*Federation", public_of(edge_private));
    // A user record in the federation is not one of the community users.
    sn.ctx.federation->users.add([](user_entry& u) { u.public_key = BASE_POINT; });
    view_follow_community(*sn.ctx.federation);
    compute_own_private_key(sn.ctx);
    compute_user_secrets(sn.ctx);
    EXPECT_TRUE(log.contains("calculated shared secrets for edge authentication"));

    // The edge knows only its own private key and the supernode's public key.
    bytes32 edge_secret{};
    const bytes32 sn_public = public_of(sn.ctx.own_private_key);
    x25519(edge_secret.data(), edge_private.data(), sn_public.data());
    hash256(edge_secret.data(), edge_secret.data(), 32);

    const user_entry& user = *sn.comm("keyed").users.begin();
    EXPECT_EQ(edge_secret, user.shared_secret);
    speck_key_schedule expected_cipher;
    speck_key_setup(expected_cipher, edge_secret.data());
    EXPECT_TRUE(same_schedule(&expected_cipher, user.secret_cipher.get()));

    const user_entry& fed_user = *sn.ctx.federation->users.begin();
    EXPECT_EQ(bytes32{}, fed_user.shared_secret);
    EXPECT_EQ(nullptr, fed_user.secret_cipher);
}

// Many users are shared among threads: every one of every community gets
// its own secret, whatever share it fell into (counts around the
// threshold of one thread, and an uneven split).
TEST(AuthKeys, EveryUserOfManyGetsItsSecret) {
    for (const std::size_t per_community : {std::size_t{1}, std::size_t{63}, std::size_t{129}, std::size_t{301}}) {
        SCOPED_TRACE(per_community);
        supernode sn("*Federation");
        community_entry& second = add_community(sn.ctx, "second", {.keys = header_keys::from_name});
        std::vector<std::pair<bytes32, bytes32>> keys;  // public, private
        for (community_entry* comm : {&sn.comm("keyed"), &second})
            for (std::size_t i = 0; i < per_community; ++i) {
                bytes32 priv{};
                priv[0] = static_cast<uint8_t>(keys.size());
                priv[1] = static_cast<uint8_t>(keys.size() >> 8);
                priv[2] = comm == &second ? 1 : 0;
                keys.emplace_back(public_of(priv), priv);
                comm->users.add([&](user_entry& u) { u.public_key = keys.back().first; });
            }
        view_follow_community(sn.comm("keyed"));
        view_follow_community(second);
        compute_own_private_key(sn.ctx);
        compute_user_secrets(sn.ctx);
        const bytes32 sn_public = public_of(sn.ctx.own_private_key);
        std::size_t checked = 0;
        for (community_entry* comm : {&sn.comm("keyed"), &second})
            for (const user_entry& user : comm->users) {
                // The first user of "keyed" is the fixture's.
                if (user.public_key == BASE_POINT) continue;
                const auto at = std::find_if(keys.begin(), keys.end(),
                                             [&](const auto& k) { return k.first == user.public_key; });
                ASSERT_NE(at, keys.end());
                bytes32 expected{};
                x25519(expected.data(), at->second.data(), sn_public.data());
                hash256(expected.data(), expected.data(), 32);
                EXPECT_EQ(expected, user.shared_secret);
                ASSERT_NE(user.secret_cipher, nullptr);
                ++checked;
            }
        EXPECT_EQ(checked, keys.size());
    }
}

TEST(AuthKeys, DynamicKeysDependOnFederationAndKeyTime) {
    struct variant {
        const char* fed;
        uint32_t key_time;
        bool same_as_first;
    };
    const variant cases[] = {
        {"*Federation", 1700000000, true},
        {"*Federation", 1700000001, false},
        {"*Other", 1700000000, false},
    };

    log_capture log(LOG_DEBUG);
    supernode first("*Federation");
    first.ctx.key_time = 1700000000;
    compute_dynamic_keys(first.ctx);
    EXPECT_TRUE(log.contains("calculating dynamic keys"));
    EXPECT_TRUE(log.contains("calculated dynamic key for community 'keyed'"));
    EXPECT_FALSE(log.contains("calculated dynamic key for community 'open'"));
    community_entry& keyed = first.comm("keyed");

    uint8_t derived[16];
    derive_dynamic_key(derived, first.ctx.key_time, keyed.community.data(),
                       first.ctx.federation->community.data());
    EXPECT_EQ(0, std::memcmp(derived, keyed.dyn_key.data(), 16));
    EXPECT_FALSE(same_schedule(keyed.hdr_key_static.get(), keyed.hdr_key_dynamic.get()));
    EXPECT_FALSE(same_schedule(keyed.hdr_iv_key_static.get(), keyed.hdr_iv_key_dynamic.get()));

    // A header the first supernode encrypts with its dynamic pair must open
    // at another supernode exactly when both derive the same keys.
    uint8_t plain[40] = {3, 2, 0, 3};
    // Bytes 4 to 23 hold the community name and 24 to 39 a counting pattern, so that a byte
    // changed by the round trip shows.
    std::memcpy(plain + 4, keyed.community.data(), 20);
    for (int i = 24; i < 40; ++i) plain[i] = static_cast<uint8_t>(i);
    uint8_t wire[40];
    std::memcpy(wire, plain, sizeof wire);
    ASSERT_EQ(0, packet_header_encrypt(wire, 40, 40, *keyed.hdr_key_dynamic, *keyed.hdr_iv_key_dynamic, 77));

    for (const variant& v : cases) {
        SCOPED_TRACE(std::string(v.fed) + " " + std::to_string(v.key_time));
        supernode other(v.fed);
        other.ctx.key_time = v.key_time;
        compute_dynamic_keys(other.ctx);
        community_entry& k = other.comm("keyed");
        EXPECT_EQ(v.same_as_first, k.dyn_key == keyed.dyn_key);

        // Decryption works in place, so each variant gets a fresh copy of the encrypted bytes.
        uint8_t copy[40];
        std::memcpy(copy, wire, sizeof copy);
        time_stamp stamp = 0;
        const int opened = packet_header_decrypt(copy, 40, k.community.data(), *k.hdr_key_dynamic,
                                                 *k.hdr_iv_key_dynamic, &stamp);
        // 1 means opened, 0 not; on success the plain bytes and the stamp 77 given at encryption
        // must both come back.
        EXPECT_EQ(v.same_as_first ? 1 : 0, opened);
        if (opened) {
            EXPECT_EQ(0, std::memcmp(copy, plain, sizeof plain));
            EXPECT_EQ(77u, stamp);
        }
    }
}

// The derivation step by step, so that supernodes and edges built from it
// agree: A = H3(community) XOR H3(federation) keys one Speck block over
// T = H3(key time, least significant byte first); the dynamic header pair is
// keyed with hash128(dyn_key) and hash128 of that.
TEST(AuthKeys, DynamicKeyFollowsItsDerivation) {
    auto h3 = [](uint8_t out[16], const void* data, uint32_t len) {
        hash128(out, data, len);
        hash128(out, out, 16);
        hash128(out, out, 16);
    };
    supernode sn("*Federation");
    // Four different bytes make the order visible: least significant first they are 44 33 22 11,
    // as in time_le below.
    sn.ctx.key_time = 0x11223344;
    compute_dynamic_keys(sn.ctx);
    community_entry& keyed = sn.comm("keyed");

    uint8_t a[16], b[16];
    h3(a, keyed.community.data(), 20);
    h3(b, sn.ctx.federation->community.data(), 20);
    for (int i = 0; i < 16; ++i) a[i] ^= b[i];
    speck_key_schedule ks;
    speck_key_setup(ks, a);
    const uint8_t time_le[4] = {0x44, 0x33, 0x22, 0x11};
    uint8_t expected[16];
    // expected starts as T and is then encrypted in place, ending as the dynamic key.
    h3(expected, time_le, 4);
    speck_block_encrypt(expected, ks);
    EXPECT_EQ(0, std::memcmp(expected, keyed.dyn_key.data(), 16));

    uint8_t k1d[16], k2d[16];
    hash128(k1d, expected, 16);
    hash128(k2d, k1d, 16);
    speck_key_schedule hdr, iv;
    speck_key_setup(hdr, k1d);
    speck_key_setup(iv, k2d);
    EXPECT_TRUE(same_schedule(&hdr, keyed.hdr_key_dynamic.get()));
    EXPECT_TRUE(same_schedule(&iv, keyed.hdr_iv_key_dynamic.get()));
}

TEST(AuthKeys, CommunityWithoutUsersKeepsItsDynamicPairEqualToTheStatic) {
    supernode sn("*Federation");
    sn.ctx.key_time = 1234;
    compute_dynamic_keys(sn.ctx);
    // The federation is looked up in the same table as \"open\" and has no users in this test
    // either; for both the dynamic key also stays at its initial value.
    for (const char* name : {"open", "*Federation"}) {
        SCOPED_TRACE(name);
        community_entry& c = sn.comm(name);
        EXPECT_TRUE(same_schedule(c.hdr_key_static.get(), c.hdr_key_dynamic.get()));
        EXPECT_TRUE(same_schedule(c.hdr_iv_key_static.get(), c.hdr_iv_key_dynamic.get()));
        EXPECT_EQ((std::array<uint8_t, 16>{}), c.dyn_key);
    }
}
