// --snapshot-file against the running binary: an orderly stop leaves the
// state in the file, the next start takes it back and removes the file, and
// the edges notice nothing -- their rows, the supernode's MAC, its uptime
// and its key time stay, and a registration captured before the restart
// cannot be replayed after it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "federation_support.h"
#include "private_network.h"
#include "test_edge.h"

using namespace std::chrono_literals;

namespace {

const std::string FEDERATION = "*snapfed";

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

class SnapshotFile : public ::testing::Test {
protected:
    temp_dir dir;
    const std::string snapshot = dir.path + "/state.snap";
    std::string list_path;
    // The one supernode, started again on the same ports.
    std::unique_ptr<test_supernode> sn = std::make_unique<test_supernode>();
    udp_client mgmt;
    const user_identity alice = make_user("alice", private_key_from("alice"), FEDERATION);
    const user_identity bob = make_user("bob", private_key_from("bob"), FEDERATION);

    void TearDown() override {
        if (sn) show_output_on_failure(sn->proc);
    }

    void write_list(const std::vector<const user_identity*>& users) {
        std::string text = "lobby\noffice\n";
        for (const user_identity* u : users) text += user_line(*u) + "\n";
        list_path = dir.write("community.list", text);
    }

    bool start() {
        return sn->start({"-F", FEDERATION.substr(1), "-c", list_path, "--snapshot-file", snapshot});
    }

    // An orderly stop, then a start on the same ports.
    void restart() {
        sn->proc.signal(SIGTERM);
        ASSERT_EQ(sn->proc.wait_exit(10s), 0) << sn->log();
        ASSERT_NE(sn->log().find("snapshot of "), std::string::npos) << sn->log();
        struct stat st {};
        ASSERT_EQ(::stat(snapshot.c_str(), &st), 0) << "no snapshot left by the stop";
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        auto next = std::make_unique<test_supernode>();
        next->port = sn->port;
        next->mgmt_port = sn->mgmt_port;
        sn = std::move(next);
        ASSERT_TRUE(start()) << sn->log();
    }

    // Registers `e` as `u`; the dynamic key the answer reveals, which `e`
    // then uses.
    block_bytes join(test_edge& e, const user_identity& u, uint8_t seed) {
        e.authenticate_as(u);
        const auth_token token = user_token(u, challenge_of(seed));
        auto r = e.register_super({.cookie = 0xC0DE00u + seed, .tap_addr = ipv4(10, 30, 0, seed), .tap_prefix = 24,
                                   .auth = token});
        if (!r || r->hdr.msg_type != MSG_TYPE_REGISTER_SUPER_ACK) {
            ADD_FAILURE() << u.name << ": no ACK";
            return {};
        }
        const user_answer answer = decode_user_answer(u, token, r->ack.auth);
        EXPECT_EQ(answer.problem, "") << u.name;
        set_dynamic_key(*e.keys, answer.dyn_key);
        return answer.dyn_key;
    }

    std::vector<mgmt_row> rows(const std::string& command) {
        sn->log();  // keeps the log pipe drained
        auto r = mgmt_read(mgmt, sn->mgmt_port, command);
        if (!r) ADD_FAILURE() << "no answer to " << command;
        return r.value_or(std::vector<mgmt_row>{});
    }

    uint64_t drops_of(const std::string& reason) {
        for (const mgmt_row& r : rows("drops"))
            if (row_value(r, "reason") == reason) return std::stoull(row_value(r, "count"));
        return 0;
    }

    mac_address own_mac(test_edge& e) {
        EXPECT_TRUE(e.query_peer(mac_address{}));
        auto m = e.receive_type(MSG_TYPE_PEER_INFO);
        if (!m) ADD_FAILURE() << "no PONG";
        return m ? m->peer_info.src_mac : mac_address{};
    }
};

TEST_F(SnapshotFile, ARestartKeepsWhatTheEdgesWouldNotice) {
    write_list({&alice});
    ASSERT_TRUE(start()) << sn->log();
    test_edge one(sn->port, "lobby", make_mac(0x02, 0, 0, 0x51, 0, 1));
    test_edge two(sn->port, "lobby", make_mac(0x02, 0, 0, 0x51, 0, 2));
    test_edge user(sn->port, "office", make_mac(0x02, 0, 0, 0x51, 0, 3));
    for (test_edge* e : {&one, &two}) {
        auto r = e->register_super({.tap_addr = ipv4(10, 31, 0, e->mac[5]), .tap_prefix = 24, .desc = "lobby edge"});
        ASSERT_TRUE(r && r->hdr.msg_type == MSG_TYPE_REGISTER_SUPER_ACK);
    }
    join(user, alice, 1);
    // A registration of a known edge, whose stamp its record then holds, as
    // it went out (header-encrypted with that stamp). A first registration
    // finds no record to check its stamp against.
    const block_bytes key_before = join(user, alice, 5);
    const std::vector<uint8_t> captured = user.last_sent;
    const mac_address mac_before = own_mac(one);
    const std::vector<mgmt_row> edges_before = rows("edges");
    const std::string started_before = row_value(rows("info").at(0), "start_time");
    ASSERT_EQ(edges_before.size(), 3u);

    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_TRUE(sn->wait_for_count("restored 2 communities, 3 edges, 0 supernodes from snapshot in ", 1)) << sn->log();
    EXPECT_FALSE(file_exists(snapshot)) << "the snapshot outlived its restore";

    // The rows as they were, in the same order, before anyone spoke again.
    const std::vector<mgmt_row> edges_after = rows("edges");
    ASSERT_EQ(edges_after.size(), edges_before.size());
    for (std::size_t i = 0; i < edges_before.size(); ++i) {
        for (const char* key : {"community", "macaddr", "sockaddr", "proto", "ip4addr", "desc", "last_seen"})
            EXPECT_EQ(row_value(edges_after[i], key), row_value(edges_before[i], key)) << "row " << i << " " << key;
    }
    EXPECT_EQ(row_value(rows("info").at(0), "start_time"), started_before);
    EXPECT_EQ(own_mac(one), mac_before);
    EXPECT_FALSE(user.receive_type(MSG_TYPE_RE_REGISTER_SUPER, 300ms).has_value()) << "the key time moved";

    // Frames flow without a new registration.
    auto got = probe(one, two, "after the restart");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(payload_text(*got), "after the restart");

    // The replayed registration is refused for its stamp, which the
    // restored record had accepted already.
    const uint64_t rejected = drops_of("rejected_stamp");
    ASSERT_TRUE(user.send_raw(captured));
    EXPECT_FALSE(user.receive_type(MSG_TYPE_REGISTER_SUPER_ACK, 1s).has_value()) << "a replay was answered";
    EXPECT_EQ(drops_of("rejected_stamp"), rejected + 1);
    // A fresh one is answered, with the dynamic key of the same key time.
    EXPECT_EQ(join(user, alice, 2), key_before) << "the key time moved across the restart";
}

TEST_F(SnapshotFile, AUserRemovedMeanwhileHasLostAccess) {
    write_list({&alice, &bob});
    ASSERT_TRUE(start()) << sn->log();
    test_edge a(sn->port, "office", make_mac(0x02, 0, 0, 0x52, 0, 1));
    test_edge b(sn->port, "office", make_mac(0x02, 0, 0, 0x52, 0, 2));
    const block_bytes key_before = join(a, alice, 1);
    join(b, bob, 2);
    write_list({&alice});
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_TRUE(sn->wait_for_count("restored 2 communities, 1 edges, 0 supernodes from snapshot in ", 1))
        << sn->log();

    const auth_token token = user_token(bob, challenge_of(3));
    auto r = b.register_super({.cookie = 3, .tap_addr = ipv4(10, 30, 0, 2), .tap_prefix = 24, .auth = token});
    EXPECT_FALSE(r && r->hdr.msg_type == MSG_TYPE_REGISTER_SUPER_ACK) << "bob was let in again";
    // The key time moved, so that what bob knew opens nothing: alice was
    // told to register again, and does so under the new key.
    EXPECT_TRUE(a.receive_type(MSG_TYPE_RE_REGISTER_SUPER).has_value());
    EXPECT_NE(join(a, alice, 4), key_before);
}

TEST_F(SnapshotFile, ADamagedFileIsRefusedAndRemoved) {
    write_list({});
    dir.write("state.snap", "not a snapshot at all, but long enough to have a head of forty bytes");
    ASSERT_TRUE(start()) << sn->log();
    EXPECT_TRUE(sn->wait_for_count("snapshot refused: bad magic; starting empty", 1)) << sn->log();
    EXPECT_FALSE(file_exists(snapshot));
    EXPECT_TRUE(rows("edges").empty());
}

}  // namespace

namespace {

// Two supernodes naming each other with -l; the first keeps its state in a
// snapshot file, its MAC drawn at random. Federation traffic takes addresses
// from datagrams, so they run in a network of their own.
class SnapshotFederation : public ::testing::Test {
protected:
    private_network_member net;
    temp_dir dir;
    const std::string snapshot = dir.path + "/state.snap";
    std::unique_ptr<test_supernode> a = std::make_unique<test_supernode>();
    test_supernode b;
    const mac_address b_mac = make_mac(0x02, 0x5e, 0, 0, 0, 0x0b);
    udp_client mgmt;

    void SetUp() override {
        if (!net.entered) GTEST_SKIP() << net.why;
    }
    void TearDown() override {
        if (a) show_output_on_failure(a->proc);
        show_output_on_failure(b.proc);
    }
    bool start_a() {
        return a->start({"-F", "snapfed", "-l", "127.0.0.1:" + std::to_string(b.port), "--snapshot-file", snapshot});
    }
    // The MAC of the one supernode that `of` lists, once it lists one with
    // a MAC; empty after the time-out.
    std::string peer_mac(test_supernode& of, std::chrono::seconds limit = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            a->log();
            b.log();
            if (auto rows = mgmt_read(mgmt, of.mgmt_port, "edges")) {
                std::vector<std::string> macs;
                for (const mgmt_row& r : *rows)
                    if (row_value(r, "community") == "-/-") macs.push_back(row_value(r, "macaddr"));
                if (macs.size() == 1 && !macs[0].empty()) return macs[0];
            }
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return "";
    }
};

TEST_F(SnapshotFederation, AFederatedSupernodeNoticesNothing) {
    ASSERT_TRUE(b.start({"-F", "snapfed", "-m", mac_text(b_mac), "-l", "127.0.0.1:" + std::to_string(a->port)}))
        << b.log();
    ASSERT_TRUE(start_a()) << a->log();
    const std::string a_mac = peer_mac(b);
    ASSERT_FALSE(a_mac.empty()) << "the federation did not form";
    ASSERT_EQ(peer_mac(*a), mac_text(b_mac));

    a->proc.signal(SIGTERM);
    ASSERT_EQ(a->proc.wait_exit(10s), 0) << a->log();
    auto next = std::make_unique<test_supernode>();
    next->port = a->port;
    next->mgmt_port = a->mgmt_port;
    a = std::move(next);
    ASSERT_TRUE(start_a()) << a->log();
    EXPECT_TRUE(a->wait_for_count("restored 0 communities, 0 edges, 1 supernodes from snapshot in ", 1)) << a->log();
    // In use at once, without a new registration: listed with its MAC.
    EXPECT_EQ(peer_mac(*a, 0s), mac_text(b_mac));

    // Traffic from the restarted supernode reaches the other one, which
    // still knows it by the MAC it had.
    test_edge e(a->port, "room", make_mac(0x02, 0, 0, 0x53, 0, 1));
    auto r = e.register_super({.tap_addr = ipv4(10, 32, 0, 1), .tap_prefix = 24});
    ASSERT_TRUE(r && r->hdr.msg_type == MSG_TYPE_REGISTER_SUPER_ACK);
    ASSERT_TRUE(b.wait_for_count("Rx REGISTER_SUPER for " + mac_text(e.mac) + " [" +
                                     sock_text(loopback_sock(a->port)) + "]",
                                 1))
        << b.log();
    EXPECT_EQ(peer_mac(b, 0s), a_mac) << "the other supernode saw a new MAC";
    EXPECT_EQ(r->ack.src_mac, mac_from_text(a_mac.c_str()));
}

}  // namespace
