#include "snapshot_support.h"

#include <netinet/in.h>

#include <cstring>

#include "log_capture.h"
#include "qev/community_list.h"
#include "qev/federation.h"
#include "qev/options.h"
#include "qev/platform.h"
#include "qev/relay_view_feed.h"
#include "qev/snapshot_format.h"
#include "qev/state_snapshot.h"
#include "test_edge.h"
#include "view_check.h"

std::vector<snapshot_record_bytes> snapshot_records(const std::vector<uint8_t>& snapshot) {
    std::vector<snapshot_record_bytes> out;
    snap_reader r{snapshot.data(), snapshot.size(), SNAPSHOT_HEAD_SIZE};
    while (r.ok && r.at < snapshot.size()) {
        snapshot_record_bytes rec;
        rec.type = r.u8();
        const uint32_t n = r.u32();
        if (!r.ok || n > snapshot.size() - r.at) break;
        rec.payload.assign(snapshot.begin() + static_cast<std::ptrdiff_t>(r.at),
                           snapshot.begin() + static_cast<std::ptrdiff_t>(r.at + n));
        r.take(n);
        out.push_back(std::move(rec));
    }
    return out;
}

std::vector<uint8_t> snapshot_of_records(const std::vector<snapshot_record_bytes>& records) {
    std::vector<uint8_t> out(SNAPSHOT_HEAD_SIZE);
    snap_writer w{out};
    for (const snapshot_record_bytes& rec : records) {
        w.u8(rec.type);
        w.u32(static_cast<uint32_t>(rec.payload.size()));
        w.bytes(rec.payload.data(), rec.payload.size());
    }
    snapshot_seal(out, 0);
    return out;
}

void make_started_state(sn_context& ctx, const temp_dir& dir, const std::string& list, const std::string& federation) {
    log_capture quiet(LOG_ERROR);
    make_ready_context(ctx);
    if (!federation.empty()) set_option(ctx, 'F', federation.c_str());
    if (!list.empty()) {
        ctx.community_list_path = dir.write("communities.list", list);
        ASSERT_EQ(load_community_list(ctx), 0);
    }
    ctx.main_sock = platform_udp_socket();
    ASSERT_GE(ctx.main_sock, 0);
    ASSERT_EQ(platform_bind_ipv4(ctx.main_sock, INADDR_LOOPBACK, 0), 0);
}

peer_entry& add_snapshot_edge(sn_context& ctx, community_entry& comm, uint8_t last_mac_byte, uint16_t port,
                              int64_t last_seen) {
    return *comm.edges.add([&](peer_entry& e) {
        e.mac = make_mac(0x02, 0, 0, 0, comm.name()[0], last_mac_byte);
        e.sockaddr = loopback_sock(port);
        e.fd = ctx.main_sock;
        e.last_seen = last_seen;
        e.purgeable = 1;
        e.tunnel_ip = ipv4_net{comm.subnet.net_ip + last_mac_byte, comm.subnet.net_prefix};
        e.auth = make_token(AUTH_FIXED_TOKEN, "token-" + std::to_string(last_mac_byte));
        e.cookie = 0x1000u + last_mac_byte;
        std::snprintf(e.desc.data(), e.desc.size(), "edge %u", last_mac_byte);
        e.announced_sockaddr.family = SOCK_FAMILY_NONE;
        e.last_time_stamp = (static_cast<time_stamp>(last_seen) << 32) + (time_stamp{last_mac_byte} << 12);
    });
}

peer_entry& add_snapshot_supernode(sn_context& ctx, uint8_t last_mac_byte, uint16_t port, int64_t last_seen) {
    peer_entry& sn = *ctx.federation->edges.add([&](peer_entry& e) {
        e.mac = make_mac(0x02, 0x55, 0, 0, 0, last_mac_byte);
        e.sockaddr = loopback_sock(port);
        e.fd = ctx.main_sock;
        e.last_seen = last_seen;
        e.purgeable = 1;
        e.cookie = 0xC0000000u + last_mac_byte;
        e.selection_criterion = 7;
        e.last_time_stamp = static_cast<time_stamp>(last_seen) << 32;
    });
    relay_view_supernode_changed(ctx, sn);
    return sn;
}

void snapshot_test::TearDown() {
    EXPECT_VIEW_MATCHES(before);
    EXPECT_VIEW_MATCHES(after);
    sn_context_term(before);
    sn_context_term(after);
}

bool snapshot_test::restore(const std::vector<uint8_t>& snap, int64_t now) {
    log_capture capture(LOG_NORMAL);
    const bool ok = snapshot_restore(after, snap.data(), snap.size(), now);
    log = capture.text();
    return ok;
}

std::vector<uint8_t> snapshot_test::take(int64_t now) {
    std::vector<uint8_t> out;
    snapshot_encode(before, now, out);
    return out;
}
