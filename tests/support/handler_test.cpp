/*
 * SetUp builds the state in dependent steps: defaults first, then the federation's header keys,
 * then its entry among the communities, and last the main socket. Peers added later refer to that
 * socket, so SetUp must have succeeded before add_peer_at is used.
 */
#include "handler_test.h"

#include <netinet/in.h>

#include "qev/federation.h"
#include "qev/header_encryption.h"
#include "qev/platform.h"
#include "qev/timestamp.h"

void handler_test::SetUp() {
    sn_context_init(ctx);
    header_key_setup(*ctx.federation);
    add_federation_to_communities(ctx);
    ctx.main_sock = platform_udp_socket();
    ASSERT_GE(ctx.main_sock, 0);
    // Port 0 lets the kernel choose a free port, so tests running in parallel do not collide.
    ASSERT_EQ(platform_bind_ipv4(ctx.main_sock, INADDR_LOOPBACK, 0), 0);
}

void handler_test::TearDown() {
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
