#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <random>
#include <string>

#include "qev/curve25519.h"

namespace {

using bytes32 = std::array<uint8_t, 32>;

bytes32 from_hex(const char* hex) {
    bytes32 out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    }
    return out;
}

std::string to_hex(const bytes32& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

bytes32 run_x25519(const bytes32& scalar, const bytes32& u) {
    bytes32 out{};
    x25519(out.data(), scalar.data(), u.data());
    return out;
}

// The same function computed by an independent implementation. Returns false
// when it refuses (it rejects an all-zero result).
bool reference_x25519(bytes32& out, const bytes32& scalar, const bytes32& u) {
    EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), 32);
    EVP_PKEY_CTX* pctx = priv ? EVP_PKEY_CTX_new(priv, nullptr) : nullptr;
    std::size_t len = out.size();
    const bool ok = priv && peer && pctx && EVP_PKEY_derive_init(pctx) == 1 &&
                    EVP_PKEY_derive_set_peer(pctx, peer) == 1 &&
                    EVP_PKEY_derive(pctx, out.data(), &len) == 1 && len == 32;
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(priv);
    return ok;
}

}  // namespace

TEST(X25519, PublishedVectors) {
    struct vec {
        const char* scalar;
        const char* u;
        const char* out;
    };
    // The second u has its top bit set, which must be ignored.
    const vec cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const vec& c : cases) {
        const bytes32 scalar = from_hex(c.scalar);
        const bytes32 u = from_hex(c.u);
        EXPECT_EQ(c.out, to_hex(run_x25519(scalar, u)));

        // The output may overwrite either input.
        bytes32 in_place = u;
        x25519(in_place.data(), scalar.data(), in_place.data());
        EXPECT_EQ(c.out, to_hex(in_place));
        in_place = scalar;
        x25519(in_place.data(), in_place.data(), u.data());
        EXPECT_EQ(c.out, to_hex(in_place));
    }
}

TEST(X25519, IteratedFromBasePoint) {
    bytes32 k{};
    k[0] = 9;
    bytes32 u = k;
    for (int i = 1; i <= 1000; ++i) {
        const bytes32 next = run_x25519(k, u);
        u = k;
        k = next;
        if (i == 1) {
            EXPECT_EQ("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079", to_hex(k));
        }
    }
    EXPECT_EQ("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51", to_hex(k));
}

TEST(X25519, NonCanonicalCoordinatesReduceModP) {
    // p = 2^255 - 19. u = p + 9 and u = p + 9 with bit 255 set must both act
    // as u = 9; u = 2^255 - 1 acts as u = 18.
    bytes32 scalar{};
    for (std::size_t i = 0; i < scalar.size(); ++i) scalar[i] = static_cast<uint8_t>(0x5a + 7 * i);

    bytes32 nine{};
    nine[0] = 9;
    bytes32 p_plus_9{};
    p_plus_9.fill(0xff);
    p_plus_9[0] = 0xed + 9;
    p_plus_9[31] = 0x7f;
    EXPECT_EQ(to_hex(run_x25519(scalar, nine)), to_hex(run_x25519(scalar, p_plus_9)));
    p_plus_9[31] = 0xff;
    EXPECT_EQ(to_hex(run_x25519(scalar, nine)), to_hex(run_x25519(scalar, p_plus_9)));

    bytes32 eighteen{};
    eighteen[0] = 18;
    bytes32 top{};
    top.fill(0xff);
    top[31] = 0x7f;
    EXPECT_EQ(to_hex(run_x25519(scalar, eighteen)), to_hex(run_x25519(scalar, top)));

    // u = 0, also written as u = p, is a point of small order: the result is 0.
    bytes32 zero{};
    bytes32 p{};
    p.fill(0xff);
    p[0] = 0xed;
    p[31] = 0x7f;
    EXPECT_EQ(to_hex(zero), to_hex(run_x25519(scalar, zero)));
    EXPECT_EQ(to_hex(zero), to_hex(run_x25519(scalar, p)));
}

TEST(X25519, AgreesWithIndependentImplementationOnRandomInputs) {
    std::mt19937_64 rng(0x25519);
    int compared = 0;
    for (int i = 0; i < 3000; ++i) {
        bytes32 scalar;
        bytes32 u;
        for (auto* b : {&scalar, &u}) {
            for (std::size_t j = 0; j < 32; j += 8) {
                uint64_t v = rng();
                std::memcpy(b->data() + j, &v, 8);
            }
        }
        // Now and then a coordinate at or just below p, to exercise the
        // final reduction.
        if (i % 100 == 0) {
            u.fill(0xff);
            u[0] = static_cast<uint8_t>(0xec - i / 100);
        }
        bytes32 expected{};
        // The reference refuses the all-zero results of small-order points
        // (p - 1 among the coordinates above).
        if (!reference_x25519(expected, scalar, u)) continue;
        ++compared;
        ASSERT_EQ(to_hex(expected), to_hex(run_x25519(scalar, u)))
            << "scalar " << to_hex(scalar) << " u " << to_hex(u);
    }
    EXPECT_GT(compared, 2900);
}
