// A community with users against the running binary: registration with a
// public key and a challenge, the authentication trailer both ways, the
// dynamic key handed over in the answer and required for all other traffic,
// and the refusals (wrong trailer, unknown key, wrong scheme).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "qev/auth.h"
#include "qev/auth_keys.h"
#include "qev/hash.h"
#include "test_edge.h"

using namespace std::chrono_literals;

namespace {

const std::string FEDERATION = "*usersfed";

std::array<char, 20> name_field(const std::string& name) {
    std::array<char, 20> f{};
    std::memcpy(f.data(), name.data(), std::min<std::size_t>(name.size(), 19));
    return f;
}

class Users : public ::testing::Test {
protected:
    temp_dir dir;
    test_supernode sn;
    const user_identity alice = make_user("alice", private_key_from("alice"), FEDERATION);
    const user_identity bob = make_user("bob", private_key_from("bob"), FEDERATION);
    const user_identity carol = make_user("carol", private_key_from("carol"), FEDERATION);
    const user_identity dave = make_user("dave", private_key_from("dave"), FEDERATION);
    // The supernode sets its key time while it loads the list.
    int64_t clock_before_start = 0;
    int64_t clock_after_start = 0;

    void SetUp() override {
        // The text form must read back as the key, or the supernode would
        // know other users than these.
        for (const user_identity* u : {&alice, &bob}) {
            key_bytes decoded{};
            ascii_to_bin(decoded.data(), u->public_text.c_str());
            ASSERT_EQ(decoded, u->public_key) << u->name;
        }
        const std::string path =
            dir.write("community.list", "office\n" + user_line(alice) + "\n" + user_line(bob) + "\n");
        clock_before_start = std::time(nullptr);
        ASSERT_TRUE(sn.start({"-F", FEDERATION.substr(1), "-c", path})) << sn.log();
        clock_after_start = std::time(nullptr);
        for (const user_identity* u : {&alice, &bob})
            ASSERT_TRUE(sn.wait_for_count("added user '" + u->name + "' with public key '" + u->public_text +
                                              "' to community 'office'",
                                          1))
                << "community list not loaded";
        ASSERT_TRUE(sn.wait_for_count("calculated shared secrets for edge authentication", 1));
    }
    void TearDown() override { show_output_on_failure(sn.proc); }

    // Registers `e` as `u` and checks the answer: static keys, the user's
    // trailer, a token that reveals the dynamic key, which `e` then uses.
    void join(test_edge& e, const user_identity& u, uint8_t host) {
        e.authenticate_as(u);
        const auth_token token = user_token(u, challenge_of(host));
        auto r = e.register_super(
            {.cookie = 0xC0DE00u + host, .tap_addr = ipv4(10, 20, 0, host), .tap_prefix = 16, .auth = token});
        ASSERT_TRUE(r.has_value()) << u.name << ": no decryptable answer; undecryptable: " << e.undecryptable;
        ASSERT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK) << u.name;
        EXPECT_EQ(r->key_used, 1);
        EXPECT_EQ(r->hdr.flags, FLAG_FROM_SUPERNODE | FLAG_SOCKET);
        EXPECT_EQ(community_of(r->hdr), "office");
        EXPECT_EQ(r->ack.cookie, 0xC0DE00u + host);
        EXPECT_EQ(r->ack.key_time, 0u);
        ASSERT_TRUE(r->has_trailer);
        EXPECT_TRUE(r->trailer_ok) << u.name << ": the ACK's trailer is not the user's hash of it";
        const user_answer answer = decode_user_answer(u, token, r->ack.auth);
        ASSERT_EQ(answer.problem, "") << u.name;
        set_dynamic_key(*e.keys, answer.dyn_key);
        dyn_keys.push_back(answer.dyn_key);
    }

    std::vector<block_bytes> dyn_keys;

    // Writes the list with these users of office and has the supernode
    // reload it.
    void reload_with(std::initializer_list<const user_identity*> users) {
        std::string list = "office\n";
        for (const user_identity* u : users) list += user_line(*u) + "\n";
        dir.write("community.list", list);
        udp_client asker;
        ASSERT_TRUE(asker.send_to(sn.mgmt_port, "reload_communities\n"));
        EXPECT_EQ(asker.receive_text(5s), "OK.\n");
    }
};

}  // namespace

TEST_F(Users, RegistrationHandsOverTheDynamicKeyOfTheKeyTime) {
    test_edge a(sn.port, "office", make_mac(0x02, 0, 0, 0x0F, 0, 0x0A));
    test_edge b(sn.port, "office", make_mac(0x02, 0, 0, 0x0F, 0, 0x0B));
    ASSERT_NO_FATAL_FAILURE(join(a, alice, 1));
    ASSERT_NO_FATAL_FAILURE(join(b, bob, 2));
    ASSERT_EQ(dyn_keys.size(), 2u);
    EXPECT_EQ(dyn_keys[0], dyn_keys[1]) << "users of one community must learn the same key";

    // The key is the one of the community for the key time set at loading,
    // a second between starting the binary and its start-up message.
    const auto office = name_field("office");
    const auto fed = name_field(FEDERATION);
    bool matched = false;
    for (int64_t t = clock_before_start - 1; t <= clock_after_start + 1 && !matched; ++t) {
        block_bytes k{};
        derive_dynamic_key(k.data(), static_cast<uint32_t>(t), office.data(), fed.data());
        matched = k == dyn_keys[0];
    }
    EXPECT_TRUE(matched) << "the dynamic key belongs to no key time around the start";

    // A re-registration is authenticated again and answered the same way.
    const auth_token token = user_token(alice, challenge_of(9));
    auto again = a.register_super({.cookie = 99, .tap_addr = ipv4(10, 20, 0, 1), .tap_prefix = 16, .auth = token});
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(again->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
    EXPECT_TRUE(again->trailer_ok);
    const user_answer answer = decode_user_answer(alice, token, again->ack.auth);
    EXPECT_EQ(answer.problem, "");
    EXPECT_EQ(answer.dyn_key, dyn_keys[0]);
}

TEST_F(Users, OnlyTrafficUnderTheDynamicKeyIsRelayed) {
    test_edge a(sn.port, "office", make_mac(0x02, 0, 0, 0x0F, 1, 0x0A));
    test_edge b(sn.port, "office", make_mac(0x02, 0, 0, 0x0F, 1, 0x0B));
    ASSERT_NO_FATAL_FAILURE(join(a, alice, 11));
    ASSERT_NO_FATAL_FAILURE(join(b, bob, 12));

    for (std::size_t n : {std::size_t{40}, std::size_t{5}}) {
        SCOPED_TRACE("payload " + std::to_string(n));
        std::vector<uint8_t> payload(n);
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(0xA0 + i);
        ASSERT_TRUE(a.send_packet(b.mac, payload));
        auto m = b.receive();
        ASSERT_TRUE(m.has_value()) << "nothing decryptable relayed; undecryptable: " << b.undecryptable;
        EXPECT_EQ(m->key_used, 2) << "relayed under the static keys";
        EXPECT_FALSE(m->has_trailer);
        EXPECT_EQ(m->hdr.msg_type, MSG_TYPE_PACKET);
        EXPECT_EQ(m->hdr.flags, FLAG_FROM_SUPERNODE | FLAG_SOCKET);
        EXPECT_EQ(community_of(m->hdr), "office");
        EXPECT_EQ(m->packet.src_mac, a.mac);
        EXPECT_EQ(m->packet.sock.port, a.port());
        EXPECT_EQ(m->payload, payload);
        // The encrypted part reaches 16 bytes into the payload (all of a
        // shorter one); the rest travels as it is.
        ASSERT_EQ(m->wire.size(), m->raw.size());
        const std::size_t covered = std::min<std::size_t>(16, n);
        const auto start = m->wire.begin() + static_cast<std::ptrdiff_t>(m->body_end);
        EXPECT_FALSE(std::equal(start, start + static_cast<std::ptrdiff_t>(covered), payload.begin()));
        EXPECT_TRUE(std::equal(start + static_cast<std::ptrdiff_t>(covered), m->wire.end(),
                               payload.begin() + static_cast<std::ptrdiff_t>(covered)));
    }

    struct refused_case {
        const char* what;
        header_pair pair;
        std::string line;
    } cases[] = {
        {"static keys", header_pair::static_pair,
         "WARNING: dropped packet encrypted with static key where expecting dynamic key"},
        {"plain header", header_pair::plain,
         "dropped a packet with unencrypted header addressed to community 'office' which uses encrypted headers"},
    };
    int probes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t before = sn.count(c.line);
        ASSERT_TRUE(a.send_packet(b.mac, {1, 2, 3, 4}, {.pair = c.pair}));
        EXPECT_TRUE(sn.wait_for_count(c.line, before + 1)) << c.line;
        const std::string text = "probe-" + std::to_string(++probes);
        auto got = probe(a, b, text);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(payload_text(*got), text) << "the refused packet was relayed";
    }
}

TEST_F(Users, BadRegistrationsAreRefused) {
    // A wrong trailer gets no answer at all; the same edge with the right one
    // is accepted, so nothing else was wrong.
    {
        test_edge e(sn.port, "office", make_mac(0x02, 0, 0, 0x0F, 2, 1));
        e.authenticate_as(alice);
        const register_super_opts o{.tap_addr = ipv4(10, 20, 2, 1), .tap_prefix = 16,
                                    .auth = user_token(alice, challenge_of(21)), .wrong_trailer = true};
        ASSERT_TRUE(e.send_register_super(o));
        EXPECT_TRUE(sn.wait_for_count("Rx REGISTER_SUPER with wrong hash", 1));
        EXPECT_TRUE(e.receive_all(300ms).empty());
        EXPECT_EQ(sn.count("created edge  " + mac_text(e.mac)), 0u);
        register_super_opts right = o;
        right.wrong_trailer = false;
        auto r = e.register_super(right);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
    }

    // Refusals come as a NAK under the static keys whose trailer is the value
    // the supernode checked: for an unknown key the plain hash of the
    // registration, for a known user the registration's own trailer.
    struct nak_case {
        const char* what;
        const user_identity& user;
        uint16_t scheme;
        bool user_known;
        const char* line;
    } cases[] = {
        {"unknown key", carol, AUTH_USER_PASSWORD, false, "Rx REGISTER_SUPER from unknown user"},
        {"known key, other scheme", bob, AUTH_FIXED_TOKEN, true, "authentication failed"},
    };
    uint8_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        test_edge e(sn.port, "office", make_mac(0x02, 0, 0, 0x0F, 3, n));
        e.authenticate_as(c.user);
        auth_token token = user_token(c.user, challenge_of(static_cast<uint8_t>(30 + n)));
        token.scheme = c.scheme;
        std::size_t lines = sn.count(c.line);
        auto r = e.register_super({.cookie = 0xBAD0u + n, .tap_addr = ipv4(10, 20, 3, n), .tap_prefix = 16,
                                   .auth = token});
        ASSERT_TRUE(r.has_value()) << "no decryptable answer; undecryptable: " << e.undecryptable;
        EXPECT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_NAK);
        EXPECT_EQ(r->key_used, 1);
        EXPECT_EQ(r->hdr.flags, FLAG_FROM_SUPERNODE | FLAG_SOCKET);
        EXPECT_EQ(community_of(r->hdr), "office");
        EXPECT_EQ(r->nak.cookie, 0xBAD0u + n);
        EXPECT_EQ(r->nak.edge_mac, e.mac);
        EXPECT_EQ(r->nak.auth, auth_token{});
        EXPECT_EQ(r->raw.size(), 38u);
        ASSERT_TRUE(r->has_trailer);
        const std::vector<uint8_t>& sent = e.last_sent;
        ASSERT_GT(sent.size(), 16u);
        block_bytes expected{};
        if (c.user_known) {
            std::memcpy(expected.data(), sent.data() + sent.size() - 16, 16);
        } else {
            hash128(expected.data(), sent.data(), static_cast<uint32_t>(sent.size() - 16));
        }
        EXPECT_EQ(r->trailer, expected);
        EXPECT_TRUE(sn.wait_for_count(c.line, lines + 1)) << c.line;
        EXPECT_TRUE(sn.wait_for_count("Tx REGISTER_SUPER_NAK for " + mac_text(e.mac), 1));
        EXPECT_EQ(sn.count("created edge  " + mac_text(e.mac)), 0u);
    }
}

// A user added by a reload registers at once and learns the key the others
// hold: the key time stays, and so do their registrations.
TEST_F(Users, ANewUserJoinsUnderTheKeyTimeInForce) {
    test_edge a(sn.port, "office", make_mac(0x02, 0, 0, 0x0F, 4, 0x0A));
    test_edge b(sn.port, "office", make_mac(0x02, 0, 0, 0x0F, 4, 0x0B));
    ASSERT_NO_FATAL_FAILURE(join(a, alice, 41));
    ASSERT_NO_FATAL_FAILURE(join(b, bob, 42));
    ASSERT_NO_FATAL_FAILURE(reload_with({&alice, &bob, &carol}));

    test_edge c(sn.port, "office", make_mac(0x02, 0, 0, 0x0F, 4, 0x0C));
    ASSERT_NO_FATAL_FAILURE(join(c, carol, 43));
    EXPECT_EQ(dyn_keys[2], dyn_keys[0]) << "the new user's key is another key time's";
    EXPECT_EQ(sn.count("send RE_REGISTER_SUPER"), 0u);
    // Nobody registered again, and frames go between the old and the new.
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&c, &a}}) {
        auto got = probe(*from, *to, "after the reload");
        ASSERT_TRUE(got.has_value()) << "undecryptable: " << to->undecryptable;
        EXPECT_EQ(payload_text(*got), "after the reload");
    }
}

// A user removed by a reload loses access at once: its edge's record goes,
// the key time moves so that the dynamic key it learned opens nothing, and
// the users that stay are told to register again for the new key.
TEST_F(Users, ARemovedUserLosesAccessAtOnce) {
    test_edge a(sn.port, "office", make_mac(0x02, 0, 0, 0x0F, 5, 0x0A));
    test_edge b(sn.port, "office", make_mac(0x02, 0, 0, 0x0F, 5, 0x0B));
    test_edge d(sn.port, "office", make_mac(0x02, 0, 0, 0x0F, 5, 0x0D));
    ASSERT_NO_FATAL_FAILURE(join(a, alice, 51));
    ASSERT_NO_FATAL_FAILURE(join(b, bob, 52));
    ASSERT_NO_FATAL_FAILURE(reload_with({&alice, &bob, &dave}));
    ASSERT_NO_FATAL_FAILURE(join(d, dave, 53));
    ASSERT_NO_FATAL_FAILURE(reload_with({&alice, &dave}));

    for (test_edge* e : {&a, &b, &d}) {
        auto told = e->receive_type(MSG_TYPE_RE_REGISTER_SUPER);
        EXPECT_TRUE(told.has_value()) << mac_text(e->mac) << " was not told to register again";
    }
    EXPECT_EQ(sn.count("send RE_REGISTER_SUPER"), 3u);
    ASSERT_NO_FATAL_FAILURE(join(a, alice, 54));
    ASSERT_NO_FATAL_FAILURE(join(d, dave, 55));
    EXPECT_NE(dyn_keys[3], dyn_keys[0]) << "the key time did not move";
    EXPECT_EQ(dyn_keys[3], dyn_keys[4]);

    // bob's frame under the key he holds is relayed to nobody, and his
    // registration is refused.
    ASSERT_TRUE(b.send_packet(a.mac, {1, 2, 3}));
    auto got = probe(d, a, "after bob");
    ASSERT_TRUE(got.has_value()) << "undecryptable: " << a.undecryptable;
    EXPECT_EQ(payload_text(*got), "after bob") << "the removed user's frame was relayed";
    b.authenticate_as(bob);
    auto r = b.register_super({.cookie = 56, .tap_addr = ipv4(10, 20, 0, 56), .tap_prefix = 16,
                               .auth = user_token(bob, challenge_of(56))});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_NAK);
}
