// The snapshot's format: what a restart carries over comes back as it was,
// and a snapshot with any fault is refused whole, leaving the fresh state
// as the start made it.
#include "qev/state_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "communities.h"
#include "log_capture.h"
#include "qev/auto_ip.h"
#include "qev/federation.h"
#include "qev/options.h"
#include "qev/own_addresses.h"
#include "qev/relay_view_feed.h"
#include "qev/snapshot_format.h"
#include "qev/remote_edges.h"
#include "snapshot_support.h"
#include "test_edge.h"

namespace {

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class SnapshotRoundTrip : public snapshot_test {
protected:
    void SetUp() override {
        make_started_state(before, dir, "alpha\nb.*\n");
        make_started_state(after, dir, "alpha\nb.*\n");
        before.key_time = 12345;
        before.start_time = NOW - 3600;
        community_entry& alpha = *before.communities.find("alpha");
        alpha.header_mode = HEADER_MODE_ENCRYPTED;
        relay_view_community_changed(alpha);
        community_entry& bravo = add_community(before, "bravo", {.header_mode = HEADER_MODE_PLAIN, .purgeable = 1});
        assign_community_subnet(before, bravo);
        for (uint8_t i = 1; i <= 3; ++i) add_snapshot_edge(before, alpha, i, static_cast<uint16_t>(40000 + i), NOW - i);
        peer_entry& announced = add_snapshot_edge(before, bravo, 9, 40009, NOW - 9);
        announced.announced_sockaddr = loopback_sock(50009);
        relay_view_peer_moved(bravo.edges, announced, announced.sockaddr);
        sockaddr_in sn_addr{};
        sn_addr.sin_family = AF_INET;
        sn_addr.sin_port = htons(41000);
        sn_addr.sin_addr.s_addr = htonl(0x7f000001u);
        add_association(alpha, make_mac(0x02, 0x77, 0, 0, 0, 1), NOW - 20, &sn_addr);
        add_snapshot_supernode(before, 1, 41000, NOW - 2);
        peer_entry& dormant = add_snapshot_supernode(before, 2, 41001, NOW - 4);
        dormant.dormant = 1;
        relay_view_supernode_changed(before, dormant);
        own_addresses_note_external(before.own, loopback_sock(45000), NOW - 30);
    }

    // The same records, field by field, in the same order.
    void expect_same_edges(const peer_table& was, const peer_table& now) {
        ASSERT_EQ(was.size(), now.size());
        auto it = now.begin();
        for (const peer_entry& e : was) {
            const peer_entry& r = *it++;
            EXPECT_EQ(r.mac, e.mac);
            EXPECT_EQ(std::memcmp(&r.sockaddr, &e.sockaddr, sizeof e.sockaddr), 0);
            EXPECT_EQ(std::memcmp(&r.announced_sockaddr, &e.announced_sockaddr, sizeof e.sockaddr), 0);
            EXPECT_TRUE(r.auth == e.auth);
            EXPECT_EQ(r.tunnel_ip.net_ip, e.tunnel_ip.net_ip);
            EXPECT_EQ(r.tunnel_ip.net_prefix, e.tunnel_ip.net_prefix);
            EXPECT_EQ(r.desc, e.desc);
            EXPECT_EQ(r.cookie, e.cookie);
            EXPECT_EQ(r.last_seen, e.last_seen);
            EXPECT_EQ(r.purgeable, e.purgeable);
            EXPECT_EQ(r.dormant, e.dormant);
            EXPECT_EQ(r.fd, after.main_sock);
            EXPECT_EQ(peer_replay_cell(now, const_cast<peer_entry&>(r)).load(),
                      peer_replay_cell(was, const_cast<peer_entry&>(e)).load());
        }
    }
};

TEST_F(SnapshotRoundTrip, BringsBackEveryRecordAsItWas) {
    // A stamp the view accepted after the record was made is the one kept.
    community_entry& alpha = *before.communities.find("alpha");
    peer_replay_cell(alpha.edges, *alpha.edges.begin()) = 0x6553f10012345670ULL;
    const time_stamp generator = time_stamp_generator_state();

    ASSERT_TRUE(restore(take())) << log;
    EXPECT_NE(log.find("restored 2 communities, 4 edges, 2 supernodes from snapshot in "), std::string::npos) << log;

    EXPECT_EQ(after.key_time, 12345u);
    EXPECT_EQ(after.start_time, NOW - 3600);
    EXPECT_EQ(after.own_mac, before.own_mac);
    EXPECT_TRUE(after.own_auth == before.own_auth);
    EXPECT_GE(time_stamp_generator_state(), generator);
    ASSERT_EQ(after.own.external_count, 1u);
    EXPECT_EQ(after.own.external[0].port, 45000);
    EXPECT_EQ(after.own.external[0].last_reported, NOW - 30);

    for (const char* name : {"alpha", "bravo"}) {
        SCOPED_TRACE(name);
        const community_entry* was = before.communities.find(name);
        const community_entry* now = after.communities.find(name);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->purgeable, was->purgeable);
        EXPECT_EQ(now->header_mode, was->header_mode);
        EXPECT_EQ(now->subnet.net_ip, was->subnet.net_ip);
        EXPECT_EQ(now->subnet.net_prefix, was->subnet.net_prefix);
        expect_same_edges(was->edges, now->edges);
    }
    const community_entry& restored_alpha = *after.communities.find("alpha");
    ASSERT_EQ(restored_alpha.remote_edges.size(), 1u);
    EXPECT_EQ(restored_alpha.remote_edges.begin()->last_seen, NOW - 20);
    EXPECT_EQ(after.communities.hooks().remote.total, 1u);
    EXPECT_EQ(after.communities.hooks().edge_total, 4u);
    expect_same_edges(before.federation->edges, after.federation->edges);
    EXPECT_EQ(after.federation->edges.find(make_mac(0x02, 0x55, 0, 0, 0, 1).data(), 6)->selection_criterion, 7);
}

// The supernodes come back after the associations that name them: each
// association names the restored record at its address, and is used on
// the table's path and in the workers' view alike.
TEST_F(SnapshotRoundTrip, AnAssociationNamesItsSupernodesRestoredRecord) {
    // Its address as the intake reports a sender, as the association has it.
    peer_entry& named = *before.federation->edges.find(make_mac(0x02, 0x55, 0, 0, 0, 1).data(), 6);
    const wire_sock was = named.sockaddr;
    named.sockaddr.transport = 0;
    relay_view_peer_moved(before.federation->edges, named, was);
    ASSERT_TRUE(restore(take())) << log;
    const community_entry& alpha = *after.communities.find("alpha");
    ASSERT_EQ(alpha.remote_edges.size(), 1u);
    const remote_edge_entry& r = *alpha.remote_edges.begin();
    const peer_entry* sn = after.federation->edges.find(make_mac(0x02, 0x55, 0, 0, 0, 1).data(), 6);
    ASSERT_NE(sn, nullptr);
    EXPECT_EQ(r.sn_generation, supernode_generation(*sn));
    EXPECT_TRUE(remote_edge_usable(after, r, NOW));
    const rv_association* a = relay_view_find_association(*alpha.remote_edges.hooks().view, r.mac);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(relay_view_association_usable(after.federation->edges.hooks().view, *a, NOW));
}

TEST_F(SnapshotRoundTrip, KeepsTheMacThatMFixes) {
    set_option(after, 'm', "02:11:22:33:44:55");
    const mac_address fixed = after.own_mac;
    ASSERT_TRUE(restore(take())) << log;
    EXPECT_EQ(after.own_mac, fixed);
}

// A small snapshot: one community with one edge, one supernode.
class SnapshotSmall : public snapshot_test {
protected:
    void SetUp() override {
        make_started_state(before, dir, "alpha\n");
        make_started_state(after, dir, "alpha\n");
        add_snapshot_edge(before, *before.communities.find("alpha"), 1, 40001, NOW - 1);
        add_snapshot_supernode(before, 1, 41000, NOW - 2);
        key_time = after.key_time;
        mac = after.own_mac;
    }

    // Refused with its one line, and nothing of it taken.
    void expect_refused_whole(const std::vector<uint8_t>& snap, int64_t now = NOW + 5) {
        EXPECT_FALSE(restore(snap, now));
        EXPECT_EQ(occurrences(log, "snapshot refused: "), 1u) << log;
        EXPECT_EQ(occurrences(log, "; starting empty"), 1u) << log;
        EXPECT_EQ(log.find("restored "), std::string::npos) << log;
        EXPECT_EQ(after.communities.find("alpha")->edges.size(), 0u);
        EXPECT_EQ(after.communities.size(), 2u);
        EXPECT_EQ(after.federation->edges.size(), 0u);
        EXPECT_EQ(after.key_time, key_time);
        EXPECT_EQ(after.own_mac, mac);
        EXPECT_EQ(after.start_time, 0);
    }

    uint32_t key_time = 0;
    mac_address mac{};
};

TEST_F(SnapshotSmall, EveryByteFlippedIsRefusedWhole) {
    const std::vector<uint8_t> whole = take();
    ASSERT_GT(whole.size(), SNAPSHOT_HEAD_SIZE);
    for (std::size_t at = 0; at < whole.size(); ++at) {
        SCOPED_TRACE("byte " + std::to_string(at));
        std::vector<uint8_t> damaged = whole;
        damaged[at] ^= 0x5a;
        expect_refused_whole(damaged);
        if (HasFailure()) break;
    }
}

TEST_F(SnapshotSmall, EveryTruncationIsRefusedWhole) {
    const std::vector<uint8_t> whole = take();
    for (std::size_t len = 0; len < whole.size(); ++len) {
        SCOPED_TRACE("length " + std::to_string(len));
        expect_refused_whole(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(len)));
        if (HasFailure()) break;
    }
}

// Faults that a checksum does not catch: a writer of another kind, another
// configuration, a record that breaks the format's rules.
struct fault_case {
    const char* name;
    const char* reason;
    // Edits the records (the checksum is made afresh after), or the sealed
    // bytes when `sealed` is set.
    std::function<void(std::vector<snapshot_record_bytes>&)> edit;
    std::function<void(std::vector<uint8_t>&)> sealed = nullptr;
    std::function<void(sn_context&)> configure = nullptr;
    int64_t age = 5;
};

std::size_t first_of(const std::vector<snapshot_record_bytes>& recs, uint8_t type) {
    for (std::size_t i = 0; i < recs.size(); ++i)
        if (recs[i].type == type) return i;
    return recs.size();
}

const fault_case FAULTS[] = {
    {"magic", "bad magic", nullptr, [](std::vector<uint8_t>& b) { b[0] = 'X'; }},
    {"version", "unknown version 2", nullptr, [](std::vector<uint8_t>& b) { b[8] = 2; }},
    {"length past the end", "length past the end", nullptr, [](std::vector<uint8_t>& b) { ++b[16]; }},
    {"bytes after the end", "bytes after the end", nullptr, [](std::vector<uint8_t>& b) { b.push_back(0); }},
    {"record past the end", "record length past the end",
     [](std::vector<snapshot_record_bytes>& r) { r.push_back({SNAP_EXTERNAL, {}}); },
     [](std::vector<uint8_t>& b) {
         // The empty record appended last claims one byte more than the body holds.
         b[b.size() - 4] = 1;
         snapshot_seal(b, 0);
     }},
    {"unknown record", "unknown record type 99", [](std::vector<snapshot_record_bytes>& r) { r.push_back({99, {1}}); }},
    {"state missing", "state record missing",
     [](std::vector<snapshot_record_bytes>& r) { r.erase(r.begin()); }},
    {"state repeated", "state record repeated",
     [](std::vector<snapshot_record_bytes>& r) { r.push_back(r.front()); }},
    {"duplicate community", "duplicate community 'alpha'",
     [](std::vector<snapshot_record_bytes>& r) { r.push_back(r[first_of(r, SNAP_COMMUNITY)]); }},
    {"duplicate edge", "duplicate edge",
     [](std::vector<snapshot_record_bytes>& r) {
         const std::size_t e = first_of(r, SNAP_EDGE);
         r.insert(r.begin() + static_cast<std::ptrdiff_t>(e), r[e]);
     }},
    {"duplicate supernode", "duplicate supernode",
     [](std::vector<snapshot_record_bytes>& r) { r.push_back(r[first_of(r, SNAP_SUPERNODE)]); }},
    {"edge without community", "edge before any community",
     [](std::vector<snapshot_record_bytes>& r) {
         const std::size_t e = first_of(r, SNAP_EDGE);
         r.insert(r.begin() + 1, r[e]);
     }},
    {"address family", "invalid address family",
     // The edge's address: after MAC, flags, socket and supernode bytes.
     [](std::vector<snapshot_record_bytes>& r) { r[first_of(r, SNAP_EDGE)].payload[10] = 7; }},
    {"socket family", "invalid address family of a socket",
     [](std::vector<snapshot_record_bytes>& r) { r[first_of(r, SNAP_EDGE)].payload[7] = 5; }},
    {"socket of another family", "address family differs from its socket's",
     [](std::vector<snapshot_record_bytes>& r) { r[first_of(r, SNAP_EDGE)].payload[7] = SNAP_SOCKET_IPV6; }},
    {"record length", "peer record of wrong length",
     [](std::vector<snapshot_record_bytes>& r) { r[first_of(r, SNAP_EDGE)].payload.push_back(0); }},
    {"header mode", "bad header mode",
     [](std::vector<snapshot_record_bytes>& r) { r[first_of(r, SNAP_COMMUNITY)].payload[21] = 3; }},
    {"edge bound", "more edges than --max-edges", nullptr, nullptr,
     [](sn_context& c) { c.limits.max_edges = 0; }},
    {"supernode bound", "more supernodes than --max-supernodes",
     [](std::vector<snapshot_record_bytes>& r) {
         for (uint8_t i = 0; i < 17; ++i) {
             snapshot_record_bytes sn = r[first_of(r, SNAP_SUPERNODE)];
             sn.payload[5] = static_cast<uint8_t>(0x80 + i);  // another MAC
             sn.payload[13] = static_cast<uint8_t>(0x80 + i);  // another port
             r.push_back(sn);
         }
     },
     nullptr, [](sn_context& c) { c.limits.max_supernodes = 1; }},
    {"too old", "older than an edge's lifetime (61 s)", nullptr, nullptr, nullptr, 61},
    {"federation", "federation name differs", nullptr, nullptr,
     [](sn_context& c) { set_option(c, 'F', "Elsewhere"); }},
    {"auto ip range", "-a range differs", nullptr, nullptr,
     [](sn_context& c) { set_option(c, 'a', "192.168.0.0-192.168.255.0/24"); }},
};

void PrintTo(const fault_case& c, std::ostream* os) {
    *os << c.name;
}

class SnapshotFault : public SnapshotSmall, public ::testing::WithParamInterface<fault_case> {};

TEST_P(SnapshotFault, IsRefusedWithItsReason) {
    const fault_case& c = GetParam();
    if (c.configure) c.configure(after);
    key_time = after.key_time;
    std::vector<snapshot_record_bytes> recs = snapshot_records(take());
    if (c.edit) c.edit(recs);
    std::vector<uint8_t> snap = snapshot_of_records(recs);
    if (c.sealed) c.sealed(snap);
    expect_refused_whole(snap, NOW + c.age);
    EXPECT_NE(log.find(std::string("snapshot refused: ") + c.reason + "; starting empty"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Faults, SnapshotFault, ::testing::ValuesIn(FAULTS),
                         [](const ::testing::TestParamInfo<fault_case>& i) {
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST_F(SnapshotSmall, AWholeOneIsTakenAtTheEdgeOfItsAge) {
    ASSERT_TRUE(restore(take(), NOW + 60)) << log;
    EXPECT_EQ(after.communities.find("alpha")->edges.size(), 1u);
}

}  // namespace

namespace {

// The memfd the service manager keeps: sealed against any change, and
// restored from as a file would be.
TEST_F(SnapshotSmall, ASealedMemfdRestoresLikeAFile) {
    before.clock_seconds = [] { return NOW; };
    const int fd = snapshot_to_memfd(before);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GET_SEALS), F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    EXPECT_LT(write(fd, "x", 1), 0);
    log_capture capture(LOG_NORMAL);
    EXPECT_TRUE(snapshot_restore_fd(after, fd, NOW + 1)) << capture.text();
    close(fd);
    EXPECT_EQ(after.communities.find("alpha")->edges.size(), 1u);
    EXPECT_EQ(after.federation->edges.size(), 1u);
}

TEST_F(SnapshotSmall, TheFileIsWrittenPrivateAndRemovedOnceRead) {
    before.clock_seconds = [] { return NOW; };
    const std::string path = dir.path + "/state.snap";
    ASSERT_TRUE(snapshot_write_file(before, path));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(stat((path + ".tmp").c_str(), &st), 0);
    EXPECT_TRUE(snapshot_restore_file(after, path, NOW + 1));
    EXPECT_NE(stat(path.c_str(), &st), 0) << "the snapshot outlived its restore";
    EXPECT_FALSE(snapshot_restore_file(after, path, NOW + 1));
}

}  // namespace

namespace {

// A record the reader would refuse is left out by the writer, so that one
// odd record never costs all the others.
TEST_F(SnapshotSmall, AnAssociationWithoutAnAddressIsLeftOutNotFatal) {
    add_association(*before.communities.find("alpha"), make_mac(0x02, 0x77, 0, 0, 0, 2), NOW);
    ASSERT_TRUE(restore(take())) << log;
    EXPECT_EQ(after.communities.find("alpha")->edges.size(), 1u);
    EXPECT_EQ(after.communities.find("alpha")->remote_edges.size(), 0u);
}

}  // namespace

namespace {

// Start-up gives every supernode record the first IPv4 main socket, whatever
// the family of its address; the snapshot takes the address's family.
TEST_F(SnapshotSmall, ASupernodeOfIPv6OnTheIPv4SocketIsTaken) {
    peer_entry& sn = *before.federation->edges.begin();
    const wire_sock was = sn.sockaddr;
    sn.sockaddr = ipv6_loopback_sock(41000);
    relay_view_peer_moved(before.federation->edges, sn, was);
    after.listen6 = true;  // else the address is one no record may name
    ASSERT_TRUE(restore(take())) << log;
    ASSERT_EQ(after.federation->edges.size(), 1u);
    EXPECT_EQ(after.federation->edges.begin()->sockaddr.family, SOCK_FAMILY_IPV6);
}

}  // namespace
