// Intake of main-port datagrams: length check, plain/encrypted decision,
// community lookup and locking, common header, supernode check, hop limit.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "communities.h"
#include "log_capture.h"
#include "qev/federation.h"
#include "qev/header_encryption.h"
#include "qev/intake.h"
#include "qev/sn_context.h"
#include "qev/wire.h"

namespace {

class IntakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        sn_context_init(ctx);
        header_key_setup(*ctx.federation);
        add_federation_to_communities(ctx);
        sender.sin_family = AF_INET;
        sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sender.sin_port = htons(40000);
    }
    void TearDown() override { sn_context_term(ctx); }

    community_entry* add_community(const char* name, uint8_t mode) {
        return &::add_community(ctx, name, {.header_mode = mode, .keys = header_keys::from_name});
    }

    // A plain datagram: common header and `body_len` zero bytes of body.
    std::vector<uint8_t> plain(const char* community, uint8_t type, uint8_t ttl = 2,
                               uint16_t flags = 0, std::size_t body_len = 0) {
        std::vector<uint8_t> buf(COMMON_HEADER_SIZE + body_len);
        common_header h{};
        h.ttl = ttl;
        h.msg_type = type;
        h.flags = flags;
        std::strncpy(h.community.data(), community, 19);
        std::size_t idx = 0;
        encode_common(buf.data(), idx, h);
        return buf;
    }

    int feed(std::vector<uint8_t> d) {
        return process_udp(ctx, reinterpret_cast<const sockaddr*>(&sender), sizeof sender, -1,
                           d.data(), d.size(), 1700000000);
    }

    sn_context ctx;
    sockaddr_in sender{};
};

TEST_F(IntakeTest, DropsAndUnhandledTypesAreCountedByReason) {
    add_community("plainc", HEADER_MODE_PLAIN);
    add_community("locked", HEADER_MODE_ENCRYPTED);
    using R = drop_reason;
    struct drop_case {
        std::vector<uint8_t> datagram;
        int result;
        const char* log;
        drop_reason reason;
    } cases[] = {
        {std::vector<uint8_t>(23, 3), -1, "dropped a packet too short to be valid", R::short_datagram},
        // A bare 24-byte plain header of a type nothing handles.
        {plain("plainc", 9), 0, "WARNING: unable to handle packet type 9: ignored", R::unknown_type},
        {plain("plainc", 0), 0, "WARNING: unable to handle packet type 0: ignored", R::unknown_type},
        {plain("plainc", 2, 0), 0, "WARNING: expired TTL", R::expired_ttl},
        // Type 12 or a flag from 0x0080 up make the header look encrypted,
        // and no community's keys fit.
        {plain("plainc", 12), -1, "seemingly encrypted header for which no matching community",
         R::no_matching_keys},
        {plain("plainc", 3, 2, 0x0080), -1, "seemingly encrypted header for which no matching community",
         R::no_matching_keys},
        // Only a REGISTER_SUPER of the federation may come from a supernode
        // that is not known yet.
        {plain("plainc", MSG_TYPE_PACKET, 2, FLAG_FROM_SUPERNODE), -1,
         "dropped incoming data from unknown supernode", R::unknown_supernode},
        {plain("plainc", MSG_TYPE_REGISTER_SUPER, 2, FLAG_FROM_SUPERNODE | FLAG_SOCKET), -1,
         "dropped incoming data from unknown supernode", R::unknown_supernode},
        {plain("nosuch", MSG_TYPE_REGISTER_SUPER, 2, FLAG_FROM_SUPERNODE), -1,
         "dropped incoming data from unknown supernode", R::unknown_supernode},
        // The checks of the types' rows.
        {plain("nosuch", MSG_TYPE_PACKET), -1, "PACKET with unknown community nosuch", R::unknown_community},
        {plain("plainc", MSG_TYPE_REGISTER_SUPER_ACK), -1,
         "dropped REGISTER_SUPER_ACK, should not come from an edge or regular community", R::wrong_community},
        {plain("plainc", MSG_TYPE_REGISTER_SUPER_NAK), -1,
         "dropped REGISTER_SUPER_NAK not sent by a federated supernode", R::wrong_sender},
        {plain("locked", MSG_TYPE_PACKET), -1, "dropped a packet with unencrypted header addressed to community",
         R::plain_header_refused},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.log);
        log_capture log;
        const drop_counters before = ctx.counters.drops;
        EXPECT_EQ(feed(c.datagram), c.result);
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        drop_counters expected = before;
        ++expected[static_cast<std::size_t>(c.reason)];
        EXPECT_EQ(ctx.counters.drops, expected) << "only " << drop_reason_name(c.reason) << " counts";
    }
}

TEST_F(IntakeTest, PlainHeaderLocksUnknownCommunityAndIsRefusedByEncryptedOne) {
    community_entry* open = add_community("open", HEADER_MODE_UNKNOWN);
    community_entry* locked = add_community("locked", HEADER_MODE_ENCRYPTED);
    ASSERT_TRUE(open->hdr_key_static);
    {
        log_capture log;
        feed(plain("open", 9));
        EXPECT_TRUE(log.contains("locked community 'open' to unencrypted headers"));
    }
    EXPECT_EQ(open->header_mode, HEADER_MODE_PLAIN);
    EXPECT_FALSE(open->hdr_key_static);
    EXPECT_FALSE(open->hdr_key_dynamic);
    {
        log_capture log;
        EXPECT_EQ(feed(plain("locked", MSG_TYPE_PACKET)), -1);
        EXPECT_TRUE(log.contains("dropped a packet with unencrypted header addressed to community "
                                 "'locked' which uses encrypted headers"));
        EXPECT_EQ(locked->header_mode, HEADER_MODE_ENCRYPTED);
    }
    // A second plain datagram does not lock again.
    log_capture log;
    feed(plain("open", 9));
    EXPECT_FALSE(log.contains("locked community"));
    EXPECT_EQ(open->decrypt_hits, 0u);
}

TEST_F(IntakeTest, PlainTestOnHeaderBytes) {
    auto ok = plain("x", MSG_TYPE_PACKET);
    EXPECT_TRUE(is_plain_header(ok.data(), ok.size()));
    EXPECT_FALSE(is_plain_header(ok.data(), 23));
    struct mutation {
        std::size_t offset;
        uint8_t value;
    } mutations[] = {{0, 4}, {23, 'x'}, {3, 12}, {2, 0x80}, {3, 0x8b}};
    for (auto m : mutations) {
        auto d = ok;
        d[m.offset] = m.value;
        EXPECT_FALSE(is_plain_header(d.data(), d.size())) << m.offset;
    }
    auto with_flags = plain("x", MSG_TYPE_PACKET, 2, FLAG_FROM_SUPERNODE | FLAG_SOCKET);
    EXPECT_TRUE(is_plain_header(with_flags.data(), with_flags.size()));
}

}  // namespace
