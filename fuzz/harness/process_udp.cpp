// Arbitrary datagrams to the intake of a populated supernode state.
// Nothing leaves the process: the IPv4 main socket is closed (-1) and the
// IPv6 one, where an input has it, is /dev/null, so every send fails in the
// system call (EBADF, ENOTSOCK) before reaching the network. Senders and
// the world's edges are IPv4 and IPv6 (udp_world.h).
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "harness.h"
#include "qev/auth_keys.h"
#include "qev/curve25519.h"
#include "qev/federation.h"
#include "qev/hash.h"
#include "qev/header_encryption.h"
#include "qev/intake.h"
#include "qev/log.h"
#include "qev/received.h"
#include "qev/relay_view_check.h"
#include "qev/relay_view_feed.h"
#include "qev/reply.h"
#include "qev/sn_context.h"
#include "qev/timestamp.h"
#include "qev/wire.h"
#include "udp_world.h"

namespace {

community_entry* add_community(sn_context& ctx, const char* name, uint8_t header_mode) {
    return ctx.communities.add([&](community_entry& c) {
        set_community_name(c.community, name);
        c.header_mode = header_mode;
        if (header_mode != HEADER_MODE_PLAIN) header_key_setup(c);
    });
}

void add_edge(community_entry& c, uint8_t last_mac_byte, const wire_sock& sock) {
    c.edges.add([&](peer_entry& e) {
        e.mac = {0x02, 0, 0, 0, 0, last_mac_byte};
        e.sockaddr = sock;
        e.tunnel_ip = {0x0a800001u + last_mac_byte, 24};
        e.purgeable = 1;
        e.fd = -1;
    });
}

void add_user(community_entry& c) {
    uint8_t private_key[32];
    hash256(private_key, UDP_USER_KEY_SEED, static_cast<uint32_t>(std::strlen(UDP_USER_KEY_SEED)));
    uint8_t base[32] = {9};
    uint8_t public_key[32];
    x25519(public_key, private_key, base);
    c.users.add([&](user_entry& u) {
        std::memcpy(u.public_key.data(), public_key, sizeof public_key);
        std::strncpy(u.user_name.data(), UDP_USER_NAME, u.user_name.size() - 1);
    });
    relay_view_community_changed(c);
}

std::unique_ptr<sn_context> make_context() {
    auto ctx = std::make_unique<sn_context>();
    make_ready_context(*ctx);
    ctx->main_sock = -1;
    community_entry* plain = add_community(*ctx, "plain", HEADER_MODE_PLAIN);
    add_edge(*plain, 1, udp_world_ipv4(UDP_EDGE_PORT + 1));
    add_edge(*plain, 2, udp_world_ipv4(UDP_EDGE_PORT + 2));
    add_edge(*plain, UDP_IPV6_MAC_BASE + 1, udp_world_ipv6(UDP_IPV6_LOOPBACK, UDP_EDGE_PORT + 1));
    add_edge(*plain, UDP_IPV6_MAC_BASE + 2, udp_world_ipv6(UDP_IPV6_GLOBAL, UDP_EDGE_PORT + 2));
    add_community(*ctx, "unknown", HEADER_MODE_UNKNOWN);
    community_entry* enc = add_community(*ctx, "secret", HEADER_MODE_ENCRYPTED);
    add_edge(*enc, 3, udp_world_ipv4(UDP_EDGE_PORT + 3));
    add_edge(*enc, UDP_IPV6_MAC_BASE + 3, udp_world_ipv6(UDP_IPV6_LOOPBACK, UDP_EDGE_PORT + 3));
    add_user(*add_community(*ctx, UDP_USERS_COMMUNITY, HEADER_MODE_ENCRYPTED));
    compute_own_private_key(*ctx);
    compute_user_secrets(*ctx);
    ctx->key_time = static_cast<uint32_t>(UDP_NOW);
    compute_dynamic_keys(*ctx);
    const uint16_t sn_port = UDP_EDGE_PORT + UDP_SN_PORT_OFFSET;
    for (const wire_sock& sn : {udp_world_ipv4(sn_port), udp_world_ipv6(UDP_IPV6_LOOPBACK, sn_port)}) {
        peer_entry* p = find_or_add_supernode(ctx->federation->edges, sn, mac_address{}, supernode_lookup::may_add).peer;
        if (p) {
            p->last_seen = 1;
            relay_view_supernode_changed(*ctx, *p);
        }
    }
    return ctx;
}

// The sender as the socket it came in on would report it.
struct sender_address {
    sockaddr_storage storage{};
    socklen_t len = 0;
};

sender_address make_sender(uint8_t byte0, uint16_t port) {
    sender_address s;
    const auto from = static_cast<udp_sender_address>((byte0 >> 2) & 3);
    if (from == UDP_FROM_IPV4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&s.storage);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in->sin_port = htons(port);
        s.len = sizeof(sockaddr_in);
        return s;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (from == UDP_FROM_IPV6_LOOPBACK) std::memcpy(&in6->sin6_addr, UDP_IPV6_LOOPBACK, 16);
    if (from == UDP_FROM_IPV6_GLOBAL) std::memcpy(&in6->sin6_addr, UDP_IPV6_GLOBAL, 16);
    if (from == UDP_FROM_IPV4_MAPPED) {
        const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
        std::memcpy(&in6->sin6_addr, mapped, 16);
    }
    s.len = sizeof(sockaddr_in6);
    return s;
}

}  // namespace

void feed_process_udp(const uint8_t* data, std::size_t size) {
    static std::unique_ptr<sn_context> ctx;
    static unsigned runs = 0;
    // Stands for the IPv6 main socket: a descriptor that takes no datagram.
    static const int no_network6 = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    traceLevel = -1;
    // A fresh state now and then keeps what inputs create (communities,
    // edges) from growing without bound.
    if (!ctx || ++runs % 5000 == 0) {
        if (ctx) {
            ctx->main_sock6 = -1;  // the harness's, not the state's to close
            sn_context_term(*ctx);
        }
        ctx = make_context();
    }
    if (size < 2) return;
    // An IPv6 sender came in on the IPv6 main socket, so the supernode has
    // one; an IPv4 sender meets a supernode with or without.
    const bool from_ipv6 = ((data[0] >> 2) & 3) != UDP_FROM_IPV4;
    ctx->listen6 = from_ipv6 || (data[1] & UDP_LISTEN6);
    ctx->main_sock6 = ctx->listen6 ? no_network6 : -1;
    const sender_address sender =
        make_sender(data[0], static_cast<uint16_t>(UDP_EDGE_PORT + (data[0] % 4) +
                                                    (data[1] & UDP_FROM_SUPERNODE ? UDP_SN_PORT_OFFSET : 0)));
    const uint8_t options = data[1];
    data += 2;
    size -= 2;
    // Room for the trailer the harness may append.
    if (size > MAX_DATAGRAM - AUTH_TRAILER_SIZE) size = MAX_DATAGRAM - AUTH_TRAILER_SIZE;
    uint8_t buf[MAX_DATAGRAM + 1];
    std::memcpy(buf, data, size);
    // The handlers behind trial decryption are reached only by datagrams
    // encrypted with a community's keys; the last bit asked for wins.
    community_entry* keyed = nullptr;
    if (options & UDP_ENCRYPT_SECRET) keyed = ctx->communities.find("secret", 6);
    if (options & UDP_ENCRYPT_USERS)
        keyed = ctx->communities.find(UDP_USERS_COMMUNITY, std::strlen(UDP_USERS_COMMUNITY));
    if (options & UDP_ENCRYPT_FEDERATION) keyed = ctx->federation;
    if (keyed && keyed->hdr_key_static && size >= COMMON_HEADER_SIZE)
        packet_header_encrypt(buf, static_cast<uint16_t>(size), static_cast<uint16_t>(size),
                              *keyed->hdr_key_static, *keyed->hdr_iv_key_static, make_time_stamp());
    if (options & UDP_USER_TRAILER) {
        community_entry* users = ctx->communities.find(UDP_USERS_COMMUNITY, std::strlen(UDP_USERS_COMMUNITY));
        if (users) {
            for (user_entry& u : users->users)
                if (u.secret_cipher) append_auth_trailer(buf, size, *u.secret_cipher);
        }
    }
    process_udp(*ctx, reinterpret_cast<const sockaddr*>(&sender.storage), sender.len, from_ipv6 ? ctx->main_sock6 : -1,
                buf, size, UDP_NOW);
    // Whatever the datagram changed, the relay view must have followed (as
    // at the end of a loop pass, where the probe list is rebuilt).
    relay_view_pass(*ctx);
    if (relay_view_mismatches(*ctx) != 0) {
        traceLevel = LOG_DEBUG;  // what differs, on stderr, before the crash
        log_output = stderr;
        relay_view_mismatches(*ctx);
        std::abort();
    }
}
