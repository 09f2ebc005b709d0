// Trial decryption over the packed header keys: whatever changes a
// community's keys, its header mode or the table's order or membership is
// seen by the very next walk.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <vector>

#include "communities.h"
#include "handler_test.h"
#include "view_check.h"
#include "temp_dir.h"
#include "qev/auth_keys.h"
#include "qev/community_list.h"
#include "qev/header_encryption.h"
#include "qev/intake.h"
#include "qev/main_loop.h"
#include "qev/options.h"
#include "qev/purge.h"
#include "qev/trial_decryption.h"
#include "qev/wire.h"

namespace {

class TrialDecryption : public handler_test {
protected:
    void SetUp() override {
        handler_test::SetUp();
        sender.sin_family = AF_INET;
        sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }

    // A message of type 9 in `community` with `body` bytes after its
    // header, in plain form.
    static std::vector<uint8_t> message(const char* community, std::size_t body = 0) {
        std::vector<uint8_t> buf(COMMON_HEADER_SIZE + body, 0x5a);
        common_header h{};
        h.ttl = 2;
        h.msg_type = 9;
        set_community_name(h.community, community);
        std::size_t at = 0;
        encode_common(buf.data(), at, h);
        return buf;
    }
    // The same, encrypted with `comm`'s dynamic pair.
    static std::vector<uint8_t> under_dynamic(const community_entry& comm) {
        std::vector<uint8_t> buf = message(comm.name(), 40);
        const auto len = static_cast<uint16_t>(buf.size());
        packet_header_encrypt(buf.data(), len, len, *comm.hdr_key_dynamic,
                              *comm.hdr_iv_key_dynamic, make_time_stamp());
        return buf;
    }

    // attach_encrypted on `d` as sent from `port`; `in` is what it left.
    int attach(std::vector<uint8_t> d, uint16_t port) {
        datagram = std::move(d);
        sender.sin_port = htons(port);
        in = intake_begin(reinterpret_cast<const sockaddr*>(&sender), sizeof sender, -1,
                          datagram.data(), datagram.size(), 1700000000);
        return attach_encrypted(ctx, in);
    }
    // Whether the trailer hash was taken.
    bool hashed() const { return in.trailer_check != decltype(in.trailer_check){}; }

    sockaddr_in sender{};
    std::vector<uint8_t> datagram;
    intake in;
};

// A community with users reads the trailer hash after its dynamic pair
// fitted only where the walk passed a static pair before it: so the hash
// tells which communities the walk put before it, after a reorder and after
// a community locked to plain headers left the walk.
TEST_F(TrialDecryption, TheWalkFollowsReordersAndPlainLocks) {
    community_entry& x = add_community(ctx, "xray", {.keys = header_keys::from_name});
    community_entry& u = add_community(ctx, "users", {.header_mode = HEADER_MODE_ENCRYPTED,
                                                      .keys = header_keys::dynamic_apart});
    u.users.add([](user_entry& e) { e.public_key[0] = 1; });
    view_follow_community(u);
    auto reorder = [&](uint64_t hits_x, uint64_t hits_u) {
        x.decrypt_hits = hits_x;
        u.decrypt_hits = hits_u;
        reorder_communities(ctx);
    };
    struct step {
        const char* after;
        bool hashed;
    };
    auto expect_walk = [&](const step& s, uint16_t port) {
        SCOPED_TRACE(s.after);
        ASSERT_EQ(attach(under_dynamic(u), port), 0);
        EXPECT_EQ(in.comm, &u);
        EXPECT_EQ(in.key_used, KEY_USED_DYNAMIC);
        EXPECT_EQ(hashed(), s.hashed);
    };

    expect_walk({"federation, xray, users", true}, 41000);
    reorder(0, 5);
    expect_walk({"users first", false}, 41001);
    reorder(9, 3);
    expect_walk({"xray, users, federation", true}, 41002);

    std::vector<uint8_t> plain = message("xray");
    sender.sin_port = htons(41003);
    process_udp(ctx, reinterpret_cast<const sockaddr*>(&sender), sizeof sender, -1, plain.data(),
                plain.size(), 1700000000);
    ASSERT_EQ(x.header_mode, HEADER_MODE_PLAIN);
    expect_walk({"xray locked to plain headers", false}, 41004);
    // The sender is remembered now: the community is tried at once, and the
    // hash still tells the walk's order.
    expect_walk({"remembered sender", false}, 41004);
}

// A reload, new dynamic keys and a renamed federation: the next datagram of
// the new keys or the new community is found, from a sender not remembered.
TEST_F(TrialDecryption, NewKeysAndCommunitiesAreFoundAtOnce) {
    temp_dir dir;
    ctx.community_list_path = dir.write("communities", "alpha\n");
    ASSERT_EQ(load_community_list(ctx), 0);
    community_entry* alpha = ctx.communities.find("alpha", 5);
    ASSERT_TRUE(alpha);
    ASSERT_EQ(attach(under_dynamic(*alpha), 42000), 0);
    EXPECT_EQ(in.comm, alpha);

    dir.write("communities", "bravo\n* user " + std::string(43, 'k') + "\n");
    ASSERT_EQ(load_community_list(ctx), 0);
    community_entry* bravo = ctx.communities.find("bravo", 5);
    ASSERT_TRUE(bravo);
    ASSERT_EQ(attach(under_dynamic(*bravo), 42001), 0) << "after a reload";
    EXPECT_EQ(in.comm, bravo);

    // A list that no longer names it removes it: the walk must not reach
    // the record it removed.
    const std::vector<uint8_t> of_bravo = under_dynamic(*bravo);
    ASSERT_EQ(attach(of_bravo, 42002), 0);
    dir.write("communities", "charlie\n");
    ASSERT_EQ(load_community_list(ctx), 0);
    EXPECT_EQ(attach(of_bravo, 42003), -1) << "after a reload that removed it";
    dir.write("communities", "bravo\n* user " + std::string(43, 'k') + "\n");
    ASSERT_EQ(load_community_list(ctx), 0);
    bravo = ctx.communities.find("bravo", 5);

    ++ctx.key_time;
    compute_dynamic_keys(ctx);
    ASSERT_EQ(attach(under_dynamic(*bravo), 42004), 0) << "after new dynamic keys";
    EXPECT_EQ(in.comm, bravo);
    EXPECT_EQ(in.key_used, KEY_USED_DYNAMIC);

    ASSERT_EQ(set_option(ctx, 'F', "renamed"), OPTION_ACCEPTED);
    ASSERT_EQ(attach(under_dynamic(*ctx.federation), 42005), 0) << "after a rename";
    EXPECT_EQ(in.comm, ctx.federation);
}

// A purged community's keys are gone from the walk with it (a walk that
// still reached its record would read freed memory).
TEST_F(TrialDecryption, PurgedCommunityLeavesTheWalk) {
    community_entry& gone = add_community(
        ctx, "gone", {.header_mode = HEADER_MODE_ENCRYPTED, .keys = header_keys::from_name,
                      .purgeable = 1});
    const std::vector<uint8_t> d = under_dynamic(gone);
    ASSERT_EQ(attach(d, 43000), 0);
    purge_expired_communities(ctx, 0);
    ASSERT_EQ(ctx.communities.find("gone", 4), nullptr);
    EXPECT_EQ(attach(d, 43001), -1);
    EXPECT_EQ(ctx.counters.drops[static_cast<std::size_t>(drop_reason::no_matching_keys)], 1u);
}

}  // namespace
