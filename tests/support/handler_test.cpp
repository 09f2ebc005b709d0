#include "handler_test.h"

#include <netinet/in.h>

#include "qev/federation.h"
#include "qev/header_encryption.h"
#include "qev/platform.h"
#include "qev/timestamp.h"
#include "view_check.h"

void handler_test::SetUp() {
    make_ready_context(ctx);
    ctx.main_sock = platform_udp_socket();
    ASSERT_GE(ctx.main_sock, 0);
    ASSERT_EQ(platform_bind_ipv4(ctx.main_sock, INADDR_LOOPBACK, 0), 0);
}

void handler_test::TearDown() {
    // Whatever the test made its handlers change, the relay view follows.
    EXPECT_VIEW_MATCHES(ctx);
    sn_context_term(ctx);
}

peer_entry& handler_test::add_peer_at(peer_table& t, const mac_address& mac, const loopback_endpoint& where,
                                      int64_t last_seen) {
    return *t.add([&](peer_entry& p) {
        p.mac = mac;
        p.sockaddr = where.wire();
        p.fd = ctx.main_sock;
        p.last_seen = last_seen;
        p.last_time_stamp = initial_peer_time_stamp();
        p.purgeable = 1;
    });
}

std::optional<msg_register_super> handler_test::federation_registration(std::vector<uint8_t> d) {
    const community_entry& fed = *ctx.federation;
    time_stamp stamp = 0;
    if (d.size() < COMMON_HEADER_SIZE ||
        packet_header_decrypt(d.data(), static_cast<uint16_t>(d.size()), fed.community.data(), *fed.hdr_key_static,
                              *fed.hdr_iv_key_static, &stamp) != 1)
        return std::nullopt;
    std::size_t rem = d.size();
    std::size_t idx = 0;
    common_header hdr;
    if (decode_common(hdr, d.data(), rem, idx) != 0 || hdr.msg_type != MSG_TYPE_REGISTER_SUPER) return std::nullopt;
    msg_register_super reg;
    decode_register_super(reg, hdr, d.data(), rem, idx);
    return reg;
}

std::vector<msg_register_super> handler_test::registrations_at(loopback_endpoint& at) {
    std::vector<msg_register_super> out;
    for (auto& d : at.drain())
        if (auto reg = federation_registration(d)) out.push_back(*reg);
    return out;
}
