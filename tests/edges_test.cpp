#include "qev/edges.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "qev/block_cipher.h"
#include "qev/timestamp.h"

namespace {

// Passed as the current time, so that last_seen can be compared with exact values such as T0 + 30.
constexpr int64_t T0 = 1700000000;
// Two different descriptor numbers, so that a record shows whether it took over the one passed
// last. Nothing is opened behind them.
constexpr int SOCK_A = 3;
constexpr int SOCK_B = 4;

// The MACs differ in their last byte alone; 0x02 in front marks a locally administered unicast
// address.
mac_address mac(uint8_t last) {
    return {0x02, 0, 0, 0, 0, last};
}

// The sender is 192.0.2.last_byte at the given port. The low eight bits of the port also go into
// addr[9]: 5000 gives 0x88 and 5001 gives 0x89. Stray bytes there must neither disturb an IPv4
// comparison nor get lost when the socket is stored.
wire_sock sock_at(uint16_t port, uint8_t last_byte = 1, uint8_t transport = SOCK_TRANSPORT_UDP) {
    wire_sock w{};
    w.family = SOCK_FAMILY_IPV4;
    w.transport = transport;
    w.port = port;
    w.addr = {192, 0, 2, last_byte};
    // Bytes beyond an IPv4 address are not part of it.
    w.addr[9] = static_cast<uint8_t>(port);
    return w;
}

// The size is given apart from the text, so that a case can claim a length the text does not have,
// such as "secret" with size 7. The text has to fit the token array; the bytes after it stay zero.
auth_token token(uint16_t scheme, const char* bytes, uint16_t size) {
    auth_token t{};
    t.scheme = scheme;
    t.token_size = size;
    std::memcpy(t.token.data(), bytes, std::strlen(bytes));
    return t;
}

// Put into the answer before a call. A later check for an all-zero answer then proves that the
// call wrote it, not that it was zero from the start.
auth_token garbage() {
    auth_token t{};
    t.scheme = 7;
    t.token_size = 33;
    t.token.fill(0xAA);
    return t;
}

// Stricter than same_endpoint: the transport and the whole address array count, including the
// bytes beyond an IPv4 address. A record that stored only part of a socket fails here.
bool same_sock(const wire_sock& a, const wire_sock& b) {
    return a.family == b.family && a.transport == b.transport && a.port == b.port && a.addr == b.addr;
}

// Every field of two records, so that "nothing else changed" can be checked.
void expect_same_record(const peer_entry& a, const peer_entry& b) {
    EXPECT_EQ(a.mac, b.mac);
    EXPECT_EQ(a.tunnel_ip.net_ip, b.tunnel_ip.net_ip);
    EXPECT_EQ(a.tunnel_ip.net_prefix, b.tunnel_ip.net_prefix);
    EXPECT_EQ(a.desc, b.desc);
    EXPECT_TRUE(same_sock(a.sockaddr, b.sockaddr));
    EXPECT_EQ(a.fd, b.fd);
    EXPECT_TRUE(same_sock(a.announced_sockaddr, b.announced_sockaddr));
    EXPECT_EQ(a.cookie, b.cookie);
    EXPECT_TRUE(a.auth == b.auth);
    EXPECT_EQ(a.purgeable, b.purgeable);
    EXPECT_EQ(a.last_seen, b.last_seen);
    EXPECT_EQ(a.selection_criterion, b.selection_criterion);
    EXPECT_EQ(a.last_time_stamp.load(), b.last_time_stamp.load());
}

// The order matters because a re-keyed record moves to the end of the walk. That makes a takeover
// visible even where the record's fields look right.
std::vector<mac_address> walk_order(const community_entry& comm) {
    std::vector<mac_address> out;
    for (const peer_entry& e : comm.edges) out.push_back(e.mac);
    return out;
}

class EdgesTest : public ::testing::Test {
protected:
    msg_register_super reg(uint8_t mac_last, uint32_t tap_addr, const auth_token& auth = {}) {
        msg_register_super r{};
        r.cookie = ++cookie_;
        r.edge_mac = mac(mac_last);
        r.sock = sock_at(40000 + mac_last, 77);
        r.tap_addr = tap_addr;
        r.tap_prefix = 24;
        std::string d = "edge-" + std::to_string(mac_last) + "-" + std::to_string(cookie_);
        // A longer text is cut at the array's size; after a shorter one the zeros from the
        // initialization remain.
        std::memcpy(r.desc.data(), d.data(), std::min(d.size(), r.desc.size()));
        r.auth = auth;
        return r;
    }

    // FLAG_SOCKET in flags says that r.sock counts as an announced address; without it the
    // registration announces none, although reg() fills r.sock in.
    int update(const msg_register_super& r, const wire_sock& from, uint16_t flags = 0, int sock = SOCK_A,
               bool no_create = false, int64_t now = T0) {
        common_header cmn{};
        cmn.flags = flags;
        answer = garbage();
        return update_edge(ctx, cmn, r, comm, from, sock, answer, no_create, now);
    }

    // Null when no record has this MAC. The pointer leads to the live record, so a test that needs
    // the state before a call has to copy it.
    peer_entry* find(uint8_t mac_last) { return comm.edges.find(mac(mac_last).data(), 6); }

    // The public key is 32 times the byte that user_token() puts in the same place, so
    // user_token(0x11) names the user made by add_user(0x11). The secret runs in steps of three,
    // 0x11, 0x14, 0x17 and so on, which lets a swapped or shifted byte show.
    void add_user(uint8_t key_byte) {
        comm.users.add([&](user_entry& u) {
            u.public_key.fill(key_byte);
            for (std::size_t i = 0; i < u.shared_secret.size(); ++i)
                u.shared_secret[i] = static_cast<uint8_t>(key_byte + 3 * i);
            // The key schedule is derived from the secret, so the secret has to be filled in
            // first.
            u.secret_cipher = std::make_unique<speck_key_schedule>();
            speck_key_setup(*u.secret_cipher, u.shared_secret.data());
        });
    }

    // The first 32 bytes are the user's public key, the last 16 the challenge: 0xC0 + 32 up to
    // 0xC0 + 47, that is 0xE0 to 0xEF.
    auth_token user_token(uint8_t key_byte) {
        auth_token t{};
        t.scheme = AUTH_USER_PASSWORD;
        t.token_size = 48;
        std::memset(t.token.data(), key_byte, 32);
        for (std::size_t i = 32; i < 48; ++i) t.token[i] = static_cast<uint8_t>(0xC0 + i);
        return t;
    }

    sn_context ctx;
    community_entry comm;
    auth_token answer{};
    uint32_t cookie_ = 100;
};

// Serves both as a registration without authentication and as the answer expected when there is
// nothing to hand over.
const auth_token ZERO{};

TEST_F(EdgesTest, NewEdgeGetsARecordFromItsRegistration) {
    struct {
        uint16_t flags;
        bool announced;
    } cases[] = {{0, false}, {FLAG_SOCKET, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        comm.edges.clear();
        auto r = reg(1, 0x0A000005, token(AUTH_FIXED_TOKEN, "secret", 6));
        const wire_sock from = sock_at(5000);
        time_stamp before = make_time_stamp();
        ASSERT_EQ(update(r, from, c.flags), EDGE_NEW);
        time_stamp after = make_time_stamp();

        const peer_entry* e = find(1);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(comm.edges.size(), 1u);
        EXPECT_EQ(e->tunnel_ip.net_ip, 0x0A000005u);
        EXPECT_EQ(e->tunnel_ip.net_prefix, 24);
        EXPECT_EQ(e->desc, r.desc);
        EXPECT_TRUE(same_sock(e->sockaddr, from));
        EXPECT_EQ(e->fd, SOCK_A);
        if (c.announced) {
            EXPECT_TRUE(same_sock(e->announced_sockaddr, r.sock));
        } else {
            EXPECT_EQ(e->announced_sockaddr.family, SOCK_FAMILY_NONE);
        }
        EXPECT_EQ(e->cookie, r.cookie);
        EXPECT_TRUE(e->auth == r.auth);
        EXPECT_EQ(e->purgeable, 1);
        EXPECT_EQ(e->last_seen, T0);
        EXPECT_GE(e->last_time_stamp.load(), before - 16 * TIME_STAMP_SECOND);
        EXPECT_LE(e->last_time_stamp.load(), after - 16 * TIME_STAMP_SECOND);
        EXPECT_TRUE(answer == ZERO);
    }
}

TEST_F(EdgesTest, NoCreateAnswersButStoresNothing) {
    // The code is EDGE_NEW just as when a record is made, so after a call with no_create it does
    // not prove that a record exists.
    EXPECT_EQ(update(reg(1, 0), sock_at(5000), 0, SOCK_A, true), EDGE_NEW);
    EXPECT_TRUE(answer == ZERO);
    EXPECT_TRUE(comm.edges.empty());
}

TEST_F(EdgesTest, KnownEdgeReRegistering) {
    // What must happen to the address announced at the first registration: it stays, it is
    // withdrawn, or the one in the new registration replaces it.
    enum class announced { kept, none, from_reg };
    struct {
        const char* name;
        wire_sock from;
        uint16_t flags;
        int expected;
        announced ann;
    } cases[] = {
        {"same socket", sock_at(5000), FLAG_SOCKET, EDGE_SAME_SOCKET, announced::kept},
        {"only transport differs", sock_at(5000, 1, SOCK_TRANSPORT_TCP), 0, EDGE_SAME_SOCKET, announced::kept},
        {"new port", sock_at(5001), 0, EDGE_MOVED, announced::none},
        {"new address, announcing", sock_at(5000, 2), FLAG_SOCKET, EDGE_MOVED, announced::from_reg},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        comm.edges.clear();
        auto first = reg(1, 0x0A000005);
        ASSERT_EQ(update(first, sock_at(5000), FLAG_SOCKET, SOCK_A, false, T0), EDGE_NEW);
        const peer_entry before = *find(1);

        // A different address and description: neither is taken over.
        auto again = reg(1, 0x0A000009);
        again.sock = sock_at(41000, 88);
        // SOCK_B is passed in all cases, but it is stored only on a move. With the same address
        // and port the record keeps SOCK_A, even when the transport differs.
        EXPECT_EQ(update(again, c.from, c.flags, SOCK_B, false, T0 + 30), c.expected);
        EXPECT_TRUE(answer == ZERO);
        ASSERT_EQ(comm.edges.size(), 1u);
        const peer_entry& after = *find(1);

        // Starts from the old record and changes just what this registration may touch, so that
        // the comparison below catches any other change, such as a new tunnel address or
        // description.
        peer_entry expected = before;
        expected.cookie = again.cookie;
        expected.last_seen = T0 + 30;
        if (c.expected == EDGE_MOVED) {
            expected.sockaddr = c.from;
            expected.fd = SOCK_B;
            if (c.ann == announced::none) {
                // Only the family says "none"; the rest is of no meaning.
                EXPECT_EQ(after.announced_sockaddr.family, SOCK_FAMILY_NONE);
                expected.announced_sockaddr = after.announced_sockaddr;
            }
            if (c.ann == announced::from_reg) expected.announced_sockaddr = again.sock;
        }
        expect_same_record(after, expected);
    }
}

// With an unknown MAC the record is looked up by tunnel address and given the new MAC, so the
// number of edges stays at two. Whether that counts as a move depends on the sender's address and
// port, as for a known MAC.
TEST_F(EdgesTest, UnknownMacWithAnExistingAddressTakesOverThatRecord) {
    struct {
        wire_sock from;
        int expected;
    } cases[] = {{sock_at(5000), EDGE_SAME_SOCKET}, {sock_at(6000), EDGE_MOVED}};
    for (const auto& c : cases) {
        comm.edges.clear();
        ASSERT_EQ(update(reg(1, 0x0A000005), sock_at(5000)), EDGE_NEW);
        ASSERT_EQ(update(reg(2, 0x0A000006), sock_at(5002)), EDGE_NEW);
        const peer_entry old = *find(1);

        EXPECT_EQ(update(reg(3, 0x0A000005), c.from, 0, SOCK_A, false, T0 + 5), c.expected);
        EXPECT_EQ(comm.edges.size(), 2u);
        EXPECT_EQ(find(1), nullptr);
        const peer_entry* e = find(3);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->tunnel_ip.net_ip, 0x0A000005u);
        EXPECT_EQ(e->desc, old.desc);
        EXPECT_EQ(e->last_seen, T0 + 5);
        // Re-keyed records go to the end of the walk.
        EXPECT_EQ(walk_order(comm), (std::vector<mac_address>{mac(2), mac(3)}));
    }
}

// Tunnel address 0 means none. If two zeros counted as a match, the second edge would take over
// the first one's record and the walk would show one edge instead of three.
TEST_F(EdgesTest, EdgesWithoutAddressNeverTakeEachOtherOver) {
    ASSERT_EQ(update(reg(1, 0), sock_at(5001)), EDGE_NEW);
    ASSERT_EQ(update(reg(2, 0), sock_at(5002)), EDGE_NEW);
    EXPECT_EQ(update(reg(3, 0), sock_at(5003)), EDGE_NEW);
    EXPECT_EQ(walk_order(comm), (std::vector<mac_address>{mac(1), mac(2), mac(3)}));
    EXPECT_EQ(find(1)->sockaddr.port, 5001);
    EXPECT_EQ(find(2)->sockaddr.port, 5002);
}

TEST_F(EdgesTest, RejectedTakeoverLeavesTheRecordWhereItWas) {
    const auto good = token(AUTH_FIXED_TOKEN, "owner", 5);
    ASSERT_EQ(update(reg(1, 0x0A000005, good), sock_at(5001)), EDGE_NEW);
    ASSERT_EQ(update(reg(2, 0x0A000006), sock_at(5002)), EDGE_NEW);
    const peer_entry before = *find(1);

    EXPECT_EQ(update(reg(3, 0x0A000005, token(AUTH_FIXED_TOKEN, "thief", 5)), sock_at(6000), 0, SOCK_B, false,
                     T0 + 10),
              EDGE_REJECTED);
    EXPECT_EQ(find(3), nullptr);
    ASSERT_NE(find(1), nullptr);
    expect_same_record(*find(1), before);
    // Shows that the token is checked before the record is re-keyed. Re-keying first and undoing
    // it on refusal would leave the order 2, 1.
    EXPECT_EQ(walk_order(comm), (std::vector<mac_address>{mac(1), mac(2)}));

    // The owner's token moves it.
    EXPECT_EQ(update(reg(3, 0x0A000005, good), sock_at(5001)), EDGE_SAME_SOCKET);
    EXPECT_EQ(find(1), nullptr);
    EXPECT_NE(find(3), nullptr);
}

// The comparison covers scheme, size and bytes, so one extra unit in token_size is enough for a
// refusal.
TEST_F(EdgesTest, FixedTokenMustMatchExactly) {
    const auto stored = token(AUTH_FIXED_TOKEN, "secret", 6);
    struct {
        const char* name;
        auth_token presented;
        uint8_t spoofing_check_off;
        int expected;
    } cases[] = {
        {"same token", stored, 0, EDGE_SAME_SOCKET},
        {"other token", token(AUTH_FIXED_TOKEN, "sekret", 6), 0, EDGE_REJECTED},
        {"only token_size differs", token(AUTH_FIXED_TOKEN, "secret", 7), 0, EDGE_REJECTED},
        {"no token", ZERO, 0, EDGE_REJECTED},
        {"user token", token(AUTH_USER_PASSWORD, "secret", 6), 0, EDGE_REJECTED},
        {"-M, other token", token(AUTH_FIXED_TOKEN, "sekret", 6), 1, EDGE_SAME_SOCKET},
        {"-M, no token", ZERO, 1, EDGE_SAME_SOCKET},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        comm.edges.clear();
        // Has to be set before the first registration, because the record then stores the scheme
        // AUTH_NONE, and that is what lets another token pass later.
        ctx.spoofing_check_off = c.spoofing_check_off;
        ASSERT_EQ(update(reg(1, 0x0A000005, stored), sock_at(5000), 0, SOCK_A, false, T0), EDGE_NEW);
        const peer_entry before = *find(1);
        if (c.spoofing_check_off) {
            // Stored as no authentication, the token itself kept.
            EXPECT_EQ(before.auth.scheme, AUTH_NONE);
            EXPECT_EQ(before.auth.token_size, 6);
            EXPECT_EQ(before.auth.token, stored.token);
        }

        EXPECT_EQ(update(reg(1, 0x0A000005, c.presented), sock_at(5000), 0, SOCK_A, false, T0 + 20), c.expected);
        if (c.expected == EDGE_REJECTED) {
            // This includes last_seen: a wrong token must not keep someone else's record fresh.
            expect_same_record(*find(1), before);
        } else {
            EXPECT_EQ(find(1)->last_seen, T0 + 20);
            EXPECT_TRUE(answer == ZERO);
        }
    }
}

// A community with users takes nothing but a token naming one of them. One without users takes no
// token or a fixed one, and refuses a user token. Scheme 3 is refused in both.
TEST_F(EdgesTest, SchemeRulesForNewEdges) {
    struct {
        bool users;
        auth_token presented;
        int expected;
    } cases[] = {
        {false, ZERO, 0},
        {false, token(AUTH_FIXED_TOKEN, "x", 1), 0},
        {false, user_token(0x11), -1},
        {false, token(3, "", 0), -1},
        {true, ZERO, -1},
        {true, token(AUTH_FIXED_TOKEN, "x", 1), -1},
        {true, user_token(0x11), 0},
        {true, user_token(0x22), -1},  // not one of the users
        {true, token(3, "", 0), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "users " << c.users << " scheme " << c.presented.scheme);
        comm.users.clear();
        comm.edges.clear();
        if (c.users) add_user(0x11);
        answer = garbage();
        EXPECT_EQ(authenticate_new_edge(c.presented, answer, comm), c.expected);
        if (c.expected == 0 && c.presented.scheme != AUTH_USER_PASSWORD) {
            EXPECT_TRUE(answer == ZERO);
        }
        // update_edge refuses the same ones and creates nothing for them.
        EXPECT_EQ(update(reg(1, 0, c.presented), sock_at(5000)), c.expected == 0 ? EDGE_NEW : EDGE_REJECTED);
        EXPECT_EQ(comm.edges.size(), c.expected == 0 ? 1u : 0u);
    }
}

// The stored scheme decides. With none stored anything passes; a fixed token needs its equal; a
// user scheme needs a user token naming a present user; a stored scheme 3 refuses even its own
// copy.
TEST_F(EdgesTest, SchemeRulesForKnownEdges) {
    add_user(0x11);
    const auto fixed = token(AUTH_FIXED_TOKEN, "abc", 3);
    struct {
        auth_token stored;
        auth_token presented;
        bool accepted;
    } cases[] = {
        {ZERO, user_token(0x99), true},
        {ZERO, token(3, "", 0), true},
        {fixed, fixed, true},
        {fixed, ZERO, false},
        {user_token(0x77), user_token(0x11), true},  // stored key plays no part
        {user_token(0x11), user_token(0x22), false},
        {user_token(0x11), fixed, false},
        {token(3, "", 0), token(3, "", 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stored.scheme << " / " << c.presented.scheme);
        // Asked once without and once with a place for the answer, since the verdict must not
        // depend on whether the caller wants one.
        EXPECT_EQ(authenticate_known_edge(c.stored, c.presented, nullptr, comm) == 0, c.accepted);
        answer = garbage();
        EXPECT_EQ(authenticate_known_edge(c.stored, c.presented, &answer, comm) == 0, c.accepted);
        if (c.accepted && c.presented.scheme != AUTH_USER_PASSWORD) {
            EXPECT_TRUE(answer == ZERO);
        }
    }
    // Without users nobody logs in as one.
    comm.users.clear();
    EXPECT_NE(authenticate_known_edge(user_token(0x11), user_token(0x11), nullptr, comm), 0);
}

// The answer has three blocks of 16 bytes. The first is the challenge encrypted with the shared
// secret, the second comes back as presented, and the third is the encrypted XOR of the dynamic
// key, the shared secret and the decrypted challenge.
TEST_F(EdgesTest, UserAnswerHandsOverTheDynamicKey) {
    add_user(0x11);
    for (std::size_t i = 0; i < comm.dyn_key.size(); ++i) comm.dyn_key[i] = static_cast<uint8_t>(0x50 + i);
    auth_token presented = user_token(0x11);
    presented.token_size = 40;  // carried over as presented

    // Check the way an edge holding the shared secret reads the answer.
    const user_entry& user = *comm.users.begin();
    for (int known = 0; known < 2; ++known) {
        SCOPED_TRACE(known ? "known edge" : "new edge");
        answer = garbage();
        if (known) {
            // The token also stands in for the stored one, which is enough because a stored user
            // key plays no part in the verdict.
            ASSERT_EQ(authenticate_known_edge(presented, presented, &answer, comm), 0);
        } else {
            ASSERT_EQ(authenticate_new_edge(presented, answer, comm), 0);
        }
        EXPECT_EQ(answer.scheme, AUTH_USER_PASSWORD);
        EXPECT_EQ(answer.token_size, 40);
        EXPECT_EQ(0, std::memcmp(answer.token.data() + 16, presented.token.data() + 16, 16));

        // Decrypting the first block must give back the challenge, which shows the edge that the
        // answer came from a holder of the shared secret.
        uint8_t block[16];
        std::memcpy(block, answer.token.data(), 16);
        speck_block_decrypt(block, *user.secret_cipher);
        EXPECT_EQ(0, std::memcmp(block, presented.token.data() + 32, 16));

        // The challenge is decrypted, although it was never encrypted, because that is how the
        // mask is made. XOR with the mask and the secret leaves the dynamic key: 0x50 at index 0,
        // 0x51 at index 1.
        uint8_t challenge[16];
        std::memcpy(challenge, presented.token.data() + 32, 16);
        speck_block_decrypt(challenge, *user.secret_cipher);
        std::memcpy(block, answer.token.data() + 32, 16);
        speck_block_decrypt(block, *user.secret_cipher);
        for (std::size_t i = 0; i < 16; ++i)
            EXPECT_EQ(block[i] ^ challenge[i] ^ user.shared_secret[i], comm.dyn_key[i]) << i;
    }
}

TEST_F(EdgesTest, LogLinesNameTheEdgeAndItsSenderAtTheirLevels) {
    // The expected texts begin at the bracket that closes the log prefix and end with the newline,
    // so the message is compared whole and the prefix is left out.
    const std::string created = "] created edge  02:00:00:00:00:01 ==> 192.0.2.1:5000\n";
    const std::string unchanged = "] edge unchanged 02:00:00:00:00:01 ==> 192.0.2.1:5000\n";
    const std::string updated = "] updated edge  02:00:00:00:00:01 ==> 192.0.2.1:5001\n";
    const std::string refused = "] authentication failed\n";
    const std::string lookup = "] update_edge for 02:00:00:00:00:01 [192.0.2.1:5000]\n";
    struct {
        int level;
        std::vector<std::string> present, absent;
    } cases[] = {
        {LOG_DEBUG, {lookup, created, unchanged, updated, refused}, {}},
        {LOG_INFO, {created, updated, refused}, {lookup, unchanged}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        comm.edges.clear();
        log_capture log(c.level);
        const auto fixed = token(AUTH_FIXED_TOKEN, "secret", 6);
        // The four calls create, repeat, move and refuse. Each needs the record left by the one
        // before, so their order is fixed.
        ASSERT_EQ(update(reg(1, 0x0A000005, fixed), sock_at(5000)), EDGE_NEW);
        ASSERT_EQ(update(reg(1, 0x0A000005, fixed), sock_at(5000)), EDGE_SAME_SOCKET);
        ASSERT_EQ(update(reg(1, 0x0A000005, fixed), sock_at(5001)), EDGE_MOVED);
        ASSERT_EQ(update(reg(1, 0x0A000005, ZERO), sock_at(5001)), EDGE_REJECTED);
        const std::string text = log.text();
        for (const auto& line : c.present) EXPECT_NE(text.find(line), std::string::npos) << line << text;
        for (const auto& line : c.absent) EXPECT_EQ(text.find(line), std::string::npos) << line << text;
    }
}

TEST(SameEndpoint, ComparesOnlyTheAddressOfItsFamily) {
    wire_sock a = sock_at(7654);
    wire_sock b = a;
    b.addr[12] = 9;  // beyond the IPv4 address
    b.transport = SOCK_TRANSPORT_TCP;
    EXPECT_TRUE(same_endpoint(a, b));
    // The same two addresses read as IPv6: byte 12 now belongs to the address, so the difference
    // that was ignored a moment ago counts.
    a.family = b.family = SOCK_FAMILY_IPV6;
    EXPECT_FALSE(same_endpoint(a, b));
    b = a;
    b.port = 7655;
    EXPECT_FALSE(same_endpoint(a, b));
}

}  // namespace
