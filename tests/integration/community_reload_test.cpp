// A reload of a large community list against the running binary: the
// communities that stay keep every registration, so their edges go on
// relaying without registering again.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "federation_support.h"
#include "test_edge.h"

using namespace std::chrono_literals;

namespace {

constexpr int LISTED = 1000;
constexpr int WITH_EDGES = 20;  // the first communities, two edges each

std::string room(int i) {
    std::string digits = std::to_string(i);
    return "room-" + std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
}

std::string list_of(int count) {
    std::string list;
    for (int i = 0; i < count; ++i) list += room(i) + "\n";
    return list;
}

// The edges rows without the request's tag.
std::vector<mgmt_row> edge_rows(udp_client& mgmt, uint16_t port) {
    auto rows = mgmt_read(mgmt, port, "edges");
    EXPECT_TRUE(rows.has_value());
    if (!rows) return {};
    for (mgmt_row& r : *rows) r.erase("_tag");
    return *rows;
}

TEST(ListReload, OneCommunityMoreInAThousandCostsNoRegistration) {
    temp_dir dir;
    const std::string path = dir.write("community.list", list_of(LISTED));
    test_supernode sn;
    ASSERT_TRUE(sn.start({"-c", path})) << sn.log();
    ASSERT_TRUE(sn.wait_for_count("loaded " + std::to_string(LISTED) + " fixed-name communities", 1));

    std::vector<std::unique_ptr<test_edge>> edges;
    for (int i = 0; i < WITH_EDGES; ++i) {
        for (uint8_t k = 0; k < 2; ++k) {
            auto& e = edges.emplace_back(std::make_unique<test_edge>(
                sn.port, room(i), make_mac(0x02, 0x11, 0, static_cast<uint8_t>(i), 0, k)));
            auto r = e->register_super({.desc = "edge-" + std::to_string(k)});
            ASSERT_TRUE(r.has_value()) << room(i);
            ASSERT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK) << room(i);
        }
    }
    udp_client mgmt;
    const std::vector<mgmt_row> before = edge_rows(mgmt, sn.mgmt_port);
    ASSERT_EQ(before.size(), edges.size());

    dir.write("community.list", list_of(LISTED + 1));
    udp_client asker;
    ASSERT_TRUE(asker.send_to(sn.mgmt_port, "reload_communities\n"));
    ASSERT_EQ(asker.receive_text(10s), "OK.\n");
    EXPECT_EQ(sn.count("loaded " + std::to_string(LISTED + 1) + " fixed-name communities"), 1u);

    EXPECT_EQ(edge_rows(mgmt, sn.mgmt_port), before) << "every edge's row, in its order";
    // They relay as before, without registering again; the new community
    // takes registrations.
    for (int i = 0; i < WITH_EDGES; ++i) {
        SCOPED_TRACE(room(i));
        auto got = probe(*edges[2 * i], *edges[2 * i + 1], "after the reload");
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(payload_text(*got), "after the reload");
    }
    test_edge newcomer(sn.port, room(LISTED), make_mac(0x02, 0x11, 0, 0xFF, 0, 0));
    auto r = newcomer.register_super();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);

    sn.proc.signal(SIGTERM);
    EXPECT_EQ(sn.proc.wait_exit(10s), 0);
}

}  // namespace
