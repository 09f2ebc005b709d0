#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "log_capture.h"
#include "qev/federation.h"
#include "qev/hash.h"
#include "qev/header_encryption.h"
#include "qev/intake.h"
#include "qev/log.h"
#include "qev/options.h"
#include "qev/random.h"
#include "qev/sn_context.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr time_stamp STAMP = 0x0123456789ABCDEFULL;

// community_entry owns tables and cannot be moved, so it lives on the heap.
std::unique_ptr<community_entry> keyed_community(const char* name) {
    auto c = std::make_unique<community_entry>();
    set_community_name(c->community, name);
    header_key_setup(*c);
    return c;
}

// A plain message of p bytes in community `comm`: version 3, ttl 2, PACKET,
// the name field and a body of counting bytes.
bytes plain_message(const community_entry& comm, std::size_t p) {
    bytes m(p);
    m[0] = 3;
    m[1] = 2;
    m[2] = 0;
    m[3] = 3;
    std::memcpy(m.data() + 4, comm.community.data(), COMMUNITY_NAME_SIZE);
    for (std::size_t i = 24; i < p; ++i) m[i] = static_cast<uint8_t>(i * 7 + 1);
    return m;
}

bytes encrypted(const community_entry& comm, const bytes& plain, uint16_t h) {
    bytes wire = plain;
    EXPECT_EQ(0, packet_header_encrypt(wire.data(), h, static_cast<uint16_t>(wire.size()),
                                       *comm.hdr_key_static, *comm.hdr_iv_key_static, STAMP));
    return wire;
}

int decrypt(const community_entry& comm, bytes& wire, time_stamp* stamp) {
    return packet_header_decrypt(wire.data(), static_cast<uint16_t>(wire.size()),
                                 comm.community.data(), *comm.hdr_key_static,
                                 *comm.hdr_iv_key_static, stamp);
}

bool same_keys(const speck_key_schedule& a, const speck_key_schedule& b) {
    return std::memcmp(a.round_keys, b.round_keys, sizeof a.round_keys) == 0 &&
           a.key_bits == b.key_bits;
}

constexpr const char* CHECKSUM_LINE = "packet_header_decrypt dropped a packet with invalid checksum.";

}  // namespace

TEST(HeaderEncryption, RoundTripRestoresMessageNameAndStamp) {
    const auto comm_owner = keyed_community("alpha");
    const community_entry& comm = *comm_owner;
    struct {
        uint16_t p, h;
    } cases[] = {{60, 60}, {60, 30}, {200, 40}, {24, 24}};  // 24: stream part of 8 bytes
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "P=" << c.p << " H=" << c.h);
        const bytes plain = plain_message(comm, c.p);
        bytes wire = encrypted(comm, plain, c.h);
        // The encrypted part changed, the name is not on the wire, the rest
        // travels as it is.
        EXPECT_NE(0, std::memcmp(wire.data(), plain.data(), c.h));
        EXPECT_NE(0, std::memcmp(wire.data() + 4, comm.community.data(), COMMUNITY_NAME_SIZE));
        EXPECT_TRUE(std::equal(wire.begin() + c.h, wire.end(), plain.begin() + c.h));
        EXPECT_FALSE(is_plain_header(wire.data(), wire.size()));

        time_stamp stamp = 0;
        ASSERT_EQ(1, decrypt(comm, wire, &stamp));
        EXPECT_EQ(plain, wire);
        EXPECT_EQ(STAMP, stamp);
    }
}

// Opens an encrypted datagram step by step from the wire layout alone, with
// key schedules made here from the name, so that a peer built from the same
// layout reads what we send: IV block = checksum, masked high stamp half, low
// stamp half; stream part = magic and length, plain bytes 0-3, body.
TEST(HeaderEncryption, WireLayoutOpensByHand) {
    const auto comm_owner = keyed_community("alpha");
    const community_entry& comm = *comm_owner;
    uint8_t k1[16], k2[16];
    hash128(k1, comm.community.data(), COMMUNITY_NAME_SIZE);
    hash128(k2, k1, sizeof k1);
    speck_key_schedule hdr_key, iv_key;
    speck_key_setup(hdr_key, k1);
    speck_key_setup(iv_key, k2);

    auto be32 = [](const uint8_t* p) {
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    };
    struct {
        uint16_t p, h;
    } cases[] = {{24, 24}, {70, 40}, {70, 70}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "P=" << c.p << " H=" << c.h);
        const bytes plain = plain_message(comm, c.p);
        const bytes wire = encrypted(comm, plain, c.h);
        // The checksum covers all P bytes, the unencrypted tail included.
        const uint64_t x = hash64(plain.data(), c.p);

        uint8_t iv_block[16];
        std::memcpy(iv_block, wire.data(), 16);
        speck_block_decrypt(iv_block, iv_key);
        EXPECT_EQ(static_cast<uint32_t>(x >> 32), be32(iv_block));
        EXPECT_EQ(static_cast<uint32_t>(x) ^ static_cast<uint32_t>(STAMP >> 32), be32(iv_block + 4));
        EXPECT_EQ(static_cast<uint32_t>(STAMP), be32(iv_block + 8));

        bytes part(wire.begin() + 16, wire.begin() + c.h);
        speck_stream(part.data(), part.data(), part.size(), wire.data(), hdr_key);
        EXPECT_EQ((static_cast<uint32_t>(HEADER_MAGIC) << 16) + c.h, be32(part.data()));
        EXPECT_TRUE(std::equal(part.begin() + 4, part.begin() + 8, plain.begin()));
        EXPECT_TRUE(std::equal(part.begin() + 8, part.end(), plain.begin() + 24));
    }
}

TEST(HeaderEncryption, ShortMessageIsNotEncrypted) {
    const auto comm_owner = keyed_community("alpha");
    const community_entry& comm = *comm_owner;
    bytes m = plain_message(comm, 24);
    m.resize(23);
    const bytes before = m;
    EXPECT_EQ(-1, packet_header_encrypt(m.data(), 23, 23, *comm.hdr_key_static,
                                        *comm.hdr_iv_key_static, STAMP));
    EXPECT_EQ(before, m);
}

// Any changed byte fails the checksum, and the failed attempt must leave the
// datagram exactly as received because the next community is tried on it.
TEST(HeaderEncryption, TamperedDatagramFailsAndStaysUntouched) {
    const auto comm_owner = keyed_community("alpha");
    const community_entry& comm = *comm_owner;
    const uint16_t p = 80, h = 48;
    const bytes wire = encrypted(comm, plain_message(comm, p), h);
    for (std::size_t pos : {3u, 12u, 20u, 23u, 30u, 47u, 48u, 79u}) {
        SCOPED_TRACE(::testing::Message() << "byte " << pos);
        bytes tampered = wire;
        tampered[pos] ^= 0x40;
        const bytes received = tampered;
        log_capture log;
        time_stamp stamp = 0;
        EXPECT_EQ(0, decrypt(comm, tampered, &stamp));
        EXPECT_EQ(received, tampered);
        // Past the IV block and the length word the probe still passes, so
        // these reach the checksum test and the copy-back guard.
        if (pos >= 20) {
            EXPECT_NE(std::string::npos, log.text().find(CHECKSUM_LINE));
        }
    }
}

TEST(HeaderEncryption, OtherCommunityFailsAtProbeUntouched) {
    const auto alpha_owner = keyed_community("alpha");
    const community_entry& alpha = *alpha_owner;
    const auto beta_owner = keyed_community("beta");
    const community_entry& beta = *beta_owner;
    bytes wire = encrypted(alpha, plain_message(alpha, 64), 64);
    const bytes received = wire;
    log_capture log;
    time_stamp stamp = 0;
    EXPECT_EQ(0, decrypt(beta, wire, &stamp));
    EXPECT_EQ(received, wire);
    EXPECT_EQ("", log.text());  // rejected silently, before any checksum
}

// A length word that decrypts to the magic with a length below a header or
// beyond the datagram is refused at the probe.
TEST(HeaderEncryption, ProbeRejectsImpossibleHeaderLengths) {
    const auto comm_owner = keyed_community("alpha");
    const community_entry& comm = *comm_owner;
    const uint16_t p = 40;
    const bytes wire = encrypted(comm, plain_message(comm, p), 24);
    uint8_t stream[4] = {};
    speck_stream(stream, stream, 4, wire.data(), *comm.hdr_key_static);
    for (uint32_t forged_h : {0u, 10u, 23u, 41u}) {
        SCOPED_TRACE(::testing::Message() << "H=" << forged_h);
        bytes forged = wire;
        const uint32_t w = (static_cast<uint32_t>(HEADER_MAGIC) << 16) | forged_h;
        for (int i = 0; i < 4; ++i)
            forged[16 + i] = static_cast<uint8_t>((w >> (24 - 8 * i)) ^ stream[i]);
        const bytes received = forged;
        log_capture log;
        time_stamp stamp = 0;
        EXPECT_EQ(0, decrypt(comm, forged, &stamp));
        EXPECT_EQ(received, forged);
        EXPECT_EQ("", log.text());
    }
}

TEST(HeaderEncryption, DatagramLargerThanReceiveBufferIsRefused) {
    const auto comm_owner = keyed_community("alpha");
    const community_entry& comm = *comm_owner;
    bytes wire = encrypted(comm, plain_message(comm, 2049), 100);
    const bytes received = wire;
    time_stamp stamp = 0;
    EXPECT_EQ(0, decrypt(comm, wire, &stamp));
    EXPECT_EQ(received, wire);
}

TEST(HeaderKeySetup, KeysFollowTheNameAndPairsAreEqual) {
    const auto a_owner = keyed_community("alpha");
    community_entry& a = *a_owner;
    const auto a2_owner = keyed_community("alpha");
    const community_entry& a2 = *a2_owner;
    const auto b_owner = keyed_community("beta");
    const community_entry& b = *b_owner;
    ASSERT_TRUE(a.hdr_key_static && a.hdr_key_dynamic && a.hdr_iv_key_static &&
                a.hdr_iv_key_dynamic);
    EXPECT_TRUE(same_keys(*a.hdr_key_static, *a.hdr_key_dynamic));
    EXPECT_TRUE(same_keys(*a.hdr_iv_key_static, *a.hdr_iv_key_dynamic));
    EXPECT_FALSE(same_keys(*a.hdr_key_static, *a.hdr_iv_key_static));
    EXPECT_TRUE(same_keys(*a.hdr_key_static, *a2.hdr_key_static));
    EXPECT_TRUE(same_keys(*a.hdr_iv_key_static, *a2.hdr_iv_key_static));
    EXPECT_FALSE(same_keys(*a.hdr_key_static, *b.hdr_key_static));

    // Existing slots are keyed again in place.
    const speck_key_schedule* slot = a.hdr_key_static.get();
    set_community_name(a.community, "beta");
    header_key_setup(a);
    EXPECT_EQ(slot, a.hdr_key_static.get());
    EXPECT_TRUE(same_keys(*a.hdr_key_static, *b.hdr_key_static));
    EXPECT_TRUE(same_keys(*a.hdr_iv_key_dynamic, *b.hdr_iv_key_dynamic));
}

TEST(HeaderKeySetup, FederationKeysFollowRename) {
    sn_context ctx;
    ASSERT_EQ(0, sn_context_init(ctx));
    header_key_setup(*ctx.federation);
    ASSERT_TRUE(ctx.federation && ctx.federation->hdr_key_static);
    EXPECT_TRUE(same_keys(*ctx.federation->hdr_key_static,
                          *keyed_community(ctx.federation->name())->hdr_key_static));
    add_federation_to_communities(ctx);

    ASSERT_EQ(OPTION_ACCEPTED, set_option(ctx, 'F', "backbone"));
    const auto expected_owner = keyed_community("*backbone");
    const community_entry& expected = *expected_owner;
    EXPECT_TRUE(same_keys(*ctx.federation->hdr_key_static, *expected.hdr_key_static));
    EXPECT_TRUE(same_keys(*ctx.federation->hdr_iv_key_dynamic, *expected.hdr_iv_key_dynamic));
    sn_context_term(ctx);
}

TEST(HeaderEncryption, SendersEncryptOnlyInEncryptedCommunities) {
    const auto comm_owner = keyed_community("alpha");
    community_entry& comm = *comm_owner;
    const bytes plain = plain_message(comm, 50);
    for (uint8_t mode : {HEADER_MODE_UNKNOWN, HEADER_MODE_PLAIN, HEADER_MODE_ENCRYPTED}) {
        SCOPED_TRACE(::testing::Message() << "header_mode " << int(mode));
        comm.header_mode = mode;
        bytes s = plain, d = plain;
        encrypt_static(comm, s.data(), s.size(), s.size());
        encrypt_dynamic(comm, d.data(), 30, d.size());
        if (mode != HEADER_MODE_ENCRYPTED) {
            EXPECT_EQ(plain, s);
            EXPECT_EQ(plain, d);
            continue;
        }
        time_stamp stamp = 0;
        EXPECT_EQ(1, decrypt(comm, s, &stamp));
        EXPECT_EQ(1, packet_header_decrypt(d.data(), static_cast<uint16_t>(d.size()),
                                           comm.community.data(), *comm.hdr_key_dynamic,
                                           *comm.hdr_iv_key_dynamic, &stamp));
        EXPECT_EQ(plain, s);
        EXPECT_EQ(plain, d);
    }
}

TEST(HeaderEncryption, PlainOrEncryptedHeaderTest) {
    const auto comm_owner = keyed_community("alpha");
    const community_entry& comm = *comm_owner;
    const bytes normal = plain_message(comm, 24);
    struct {
        const char* what;
        std::size_t at;
        uint8_t value;
        bool plain;
    } cases[] = {
        {"normal header", 0, 3, true},
        {"flag 0x0080 set", 3, 0x80 | 3, false},
        {"msg_type 12", 3, 12, false},
        {"msg_type 11", 3, 11, true},
        {"byte 23 not 0", 23, 'x', false},
        {"version 4", 0, 4, false},
    };
    for (const auto& c : cases) {
        bytes m = normal;
        m[c.at] = c.value;
        EXPECT_EQ(c.plain, is_plain_header(m.data(), m.size())) << c.what;
    }
}

// The decryption's steps for callers that try many keys: four probes at
// once read the same lengths as one by one, and two schedules compare equal
// exactly when they come from the same key.
TEST(HeaderEncryption, BatchedProbeAndKeyComparisonAgreeWithSingleSteps) {
    speck_key_schedule ks[PROBE_LANES];
    const speck_key_schedule* lanes[PROBE_LANES];
    for (int j = 0; j < PROBE_LANES; ++j) {
        uint8_t key[16] = {};
        key[j] = static_cast<uint8_t>(j + 1);
        speck_key_setup(ks[j], key);
        lanes[j] = &ks[j];
    }
    uint8_t buf[64];
    for (std::size_t i = 0; i < sizeof buf; ++i) buf[i] = static_cast<uint8_t>(i * 37 + 5);
    // The third lane's key encrypted this one: its probe gives the length.
    packet_header_encrypt(buf, 40, sizeof buf, ks[2], ks[0], 1234);
    uint32_t lens[PROBE_LANES];
    header_probe4(buf, lanes, lens);
    for (int j = 0; j < PROBE_LANES; ++j) EXPECT_EQ(lens[j], header_probe(buf, ks[j])) << j;
    EXPECT_EQ(lens[2], 40u);

    speck_key_schedule copy;
    uint8_t key[16] = {};
    key[0] = 1;
    speck_key_setup(copy, key);
    EXPECT_TRUE(same_key_schedule(copy, ks[0]));
    key[15] = 1;  // differs only in the second key word
    speck_key_setup(copy, key);
    EXPECT_FALSE(same_key_schedule(copy, ks[0]));
}

// The checksum in its two steps (or with the probe as the first), with a
// companion message hashed in the same pass, against the one-step check and plain hash64 over the messages
// put together; and sealing with a digest taken ahead against encrypting:
// random keys, lengths 0..2100, header lengths, companions and tampering.
TEST(HeaderEncryption, OnePassChecksumAndSealAgreeWithTheSeparatePasses) {
    std::mt19937 rng(0xD1FF);
    auto byte = [&rng] { return static_cast<uint8_t>(rng()); };
    uint8_t scratch[MAX_DATAGRAM];
    uint8_t scratch_old[MAX_DATAGRAM];
    for (int round = 0; round < 3000; ++round) {
        uint8_t key[16];
        uint8_t iv_key[16];
        for (uint8_t& b : key) b = byte();
        for (uint8_t& b : iv_key) b = byte();
        speck_key_schedule hdr;
        speck_key_schedule iv;
        speck_key_setup(hdr, key);
        speck_key_setup(iv, iv_key);
        char name[COMMUNITY_NAME_SIZE] = {};
        for (int i = 0; i < 12; ++i) name[i] = static_cast<char>('a' + rng() % 26);

        const auto p = static_cast<uint16_t>(rng() % 2101);
        const uint16_t h = p >= 24 ? static_cast<uint16_t>(24 + rng() % (p - 23)) : 0;
        SCOPED_TRACE(::testing::Message() << "round " << round << " P=" << p << " H=" << h);
        bytes plain(p);
        for (uint8_t& b : plain) b = byte();
        if (p >= 24) std::memcpy(plain.data() + 4, name, COMMUNITY_NAME_SIZE);
        const time_stamp stamp = (static_cast<time_stamp>(rng()) << 32) | rng();

        // Sealing with the digest taken ahead writes what encrypting writes.
        bytes wire = plain;
        bytes sealed = plain;
        const random_state before = random_get_state();
        const int encrypted = packet_header_encrypt(wire.data(), h, p, hdr, iv, stamp);
        random_set_state(before);
        const int with_digest = packet_header_seal(sealed.data(), h, p, hdr, iv, stamp,
                                                   hash64(plain.data(), p));
        ASSERT_EQ(encrypted, with_digest);
        ASSERT_EQ(wire, sealed);
        if (encrypted != 0) continue;
        if (rng() % 4 == 0) wire[rng() % p] ^= static_cast<uint8_t>(1 + rng() % 255);

        bytes head(rng() % (RELAYED_HEAD_MAX + 1));
        for (uint8_t& b : head) b = byte();
        hash_companion companion{head.data(), static_cast<uint32_t>(head.size()),
                                 static_cast<uint32_t>(rng() % (p + 4))};
        const uint32_t probed = header_probe(wire.data(), hdr);
        time_stamp old_stamp = 0;
        const int old_verdict = packet_header_check(wire.data(), p, probed, name, hdr, iv,
                                                    &old_stamp, scratch_old);
        header_words words;
        time_stamp new_stamp = 0;
        uint64_t digest = 0;
        int new_verdict = 0;
        if (packet_header_open(wire.data(), p, probed, name, hdr, iv, scratch, words))
            new_verdict = packet_header_verify(wire.data(), p, probed, scratch, words, &new_stamp,
                                               &digest, &companion);
        ASSERT_EQ(old_verdict, new_verdict);
        EXPECT_EQ(companion.done, new_verdict == 1 && companion.from <= p);
        // The probe and the opening together find the same length and
        // open the header to the same bytes.
        uint8_t together[MAX_DATAGRAM];
        header_words words_together;
        uint32_t probed_together = 0;
        const bool opened_together = packet_header_probe_open(wire.data(), p, name, hdr, iv, together,
                                                              words_together, probed_together);
        EXPECT_EQ(probed_together, probed);
        EXPECT_EQ(opened_together, header_probe_fits(probed, p));
        if (opened_together) {
            EXPECT_EQ(0, std::memcmp(together, scratch, probed));
            EXPECT_EQ(words_together.checksum, words.checksum);
            EXPECT_EQ(words_together.masked_high, words.masked_high);
            EXPECT_EQ(words_together.stamp_low, words.stamp_low);
        }
        if (!new_verdict) continue;
        EXPECT_EQ(new_stamp, old_stamp);
        EXPECT_EQ(new_stamp, stamp);
        bytes opened = wire;
        packet_header_write_back(opened.data(), scratch, probed);
        EXPECT_EQ(opened, plain);
        EXPECT_EQ(digest, hash64(plain.data(), p));
        if (!companion.done) continue;
        bytes other = head;
        other.insert(other.end(), plain.begin() + companion.from, plain.end());
        EXPECT_EQ(companion.digest, hash64(other.data(), static_cast<uint32_t>(other.size())))
            << "companion from " << companion.from << " head " << head.size();
    }
}
