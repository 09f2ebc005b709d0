// Feeds arbitrary datagrams to the intake of a populated supernode state.
// The first input byte picks the sender, the second may ask for header
// encryption; the rest is the datagram.
// Nothing leaves the process: the main socket is closed (-1), so every send
// fails before reaching the network.
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "qev/federation.h"
#include "qev/header_encryption.h"
#include "qev/intake.h"
#include "qev/log.h"
#include "qev/sn_context.h"
#include "qev/timestamp.h"
#include "qev/wire.h"

namespace {

community_entry* add_community(sn_context& ctx, const char* name, uint8_t header_mode) {
    return ctx.communities.add([&](community_entry& c) {
        set_community_name(c.community, name);
        c.header_mode = header_mode;
        if (header_mode != HEADER_MODE_PLAIN) header_key_setup(c);
    });
}

void add_edge(community_entry& c, uint8_t last_mac_byte, uint16_t port) {
    c.edges.add([&](peer_entry& e) {
        e.mac = {0x02, 0, 0, 0, 0, last_mac_byte};
        e.sockaddr.family = SOCK_FAMILY_IPV4;
        e.sockaddr.port = port;
        e.sockaddr.addr = {127, 0, 0, 1};
        e.tunnel_ip = {0x0a800001u + last_mac_byte, 24};
        e.purgeable = 1;
        e.fd = -1;
    });
}

std::unique_ptr<sn_context> make_context() {
    auto ctx = std::make_unique<sn_context>();
    sn_context_init(*ctx);
    header_key_setup(*ctx->federation);
    add_federation_to_communities(*ctx);
    ctx->main_sock = -1;
    community_entry* plain = add_community(*ctx, "plain", HEADER_MODE_PLAIN);
    add_edge(*plain, 1, 40001);
    add_edge(*plain, 2, 40002);
    add_community(*ctx, "unknown", HEADER_MODE_UNKNOWN);
    community_entry* enc = add_community(*ctx, "secret", HEADER_MODE_ENCRYPTED);
    add_edge(*enc, 3, 40003);
    wire_sock sn{};
    sn.family = SOCK_FAMILY_IPV4;
    sn.port = 40100;
    sn.addr = {127, 0, 0, 1};
    if (peer_entry* p = find_or_add_supernode(ctx->federation->edges, sn, mac_address{}, supernode_lookup::may_add).peer)
        p->last_seen = 1;
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::unique_ptr<sn_context> ctx;
    static unsigned runs = 0;
    traceLevel = -1;
    // A fresh state now and then keeps what inputs create (communities,
    // edges) from growing without bound.
    if (!ctx || ++runs % 5000 == 0) {
        if (ctx) sn_context_term(*ctx);
        ctx = make_context();
    }
    if (size < 2) return 0;
    // The first two bytes pick the sender's port, so that inputs can come
    // from known edges and the known supernode.
    sockaddr_in sender{};
    sender.sin_family = AF_INET;
    sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sender.sin_port = htons(static_cast<uint16_t>(40000 + (data[0] % 4) + (data[1] & 0x80 ? 100 : 0)));
    const uint8_t options = data[1];
    data += 2;
    size -= 2;
    if (size > MAX_DATAGRAM) size = MAX_DATAGRAM;
    uint8_t buf[MAX_DATAGRAM + 1];
    std::memcpy(buf, data, size);
    // Bits of the second byte ask for the datagram to be header-encrypted
    // with the keys of an encrypted community or of the federation first, so
    // that the handlers behind trial decryption are reached too.
    community_entry* keyed = nullptr;
    if (options & 0x40) keyed = ctx->communities.find("secret", 6);
    if (options & 0x20) keyed = ctx->federation;
    if (keyed && keyed->hdr_key_static && size >= COMMON_HEADER_SIZE)
        packet_header_encrypt(buf, static_cast<uint16_t>(size), static_cast<uint16_t>(size),
                              *keyed->hdr_key_static, *keyed->hdr_iv_key_static, make_time_stamp());
    process_udp(*ctx, reinterpret_cast<const sockaddr*>(&sender), sizeof sender, -1, buf, size,
                1700000000);
    return 0;
}
