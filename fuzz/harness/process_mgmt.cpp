// Feeds arbitrary datagrams to the management port's handler over a
// populated supernode state. Nothing leaves the process: the management and
// main sockets are closed (-1), so every reply send fails. The run flag is a
// plain atomic, so an authorised stop only clears it; no community list file
// is configured, so reloads only report that.
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "harness.h"
#include "qev/federation.h"
#include "qev/log.h"
#include "qev/management_replies.h"
#include "qev/sn_context.h"
#include "qev/sn_management.h"

namespace {

std::atomic<int> run_flag{1};

community_entry* add_community(sn_context& ctx, const char* name, uint8_t purgeable) {
    return ctx.communities.add([&](community_entry& c) {
        set_community_name(c.community, name);
        c.purgeable = purgeable;
        c.subnet = {0x0a000000u, 24};
    });
}

// Fields as the network may leave them: full-length names and descriptions
// without terminators, characters that JSON must escape.
void add_edge(community_entry& c, uint8_t last_mac_byte, const char* desc, int fd, int64_t last_seen) {
    c.edges.add([&](peer_entry& e) {
        e.mac = {0x02, 0, 0, 0, 0, last_mac_byte};
        e.sockaddr.family = last_mac_byte & 1 ? SOCK_FAMILY_IPV6 : SOCK_FAMILY_IPV4;
        e.sockaddr.port = static_cast<uint16_t>(40000 + last_mac_byte);
        e.sockaddr.addr = {127, 0, 0, 1};
        e.tunnel_ip = {0x0a000000u + last_mac_byte, 24};
        std::memcpy(e.desc.data(), desc, strnlen(desc, DESC_SIZE));
        e.purgeable = 1;
        e.fd = fd;
        e.last_seen = last_seen;
    });
}

std::unique_ptr<sn_context> make_context() {
    auto ctx = std::make_unique<sn_context>();
    make_ready_context(*ctx);
    ctx->main_sock = -1;
    ctx->management_sock = -1;
    ctx->keep_running = &run_flag;
    ctx->start_time = 1699990000;
    ctx->community_list_path.clear();
    community_entry* full = add_community(*ctx, "nineteen-characters", 1);
    full->community[COMMUNITY_NAME_SIZE - 1] = 'X';  // no terminator left
    add_edge(*full, 1, "sixteen-chars-xx", -1, 0);
    community_entry* odd = add_community(*ctx, "q\"u\\o\x01\x1f", 0);
    add_edge(*odd, 2, "a\nb\"c\\", 7, 1699999999);
    wire_sock sn{};
    sn.family = SOCK_FAMILY_IPV4;
    sn.port = 40100;
    sn.addr = {127, 0, 0, 1};
    find_or_add_supernode(ctx->federation->edges, sn, mac_address{}, supernode_lookup::may_add);
    // Every input is served, whatever came before it in the same second.
    mgmt_replies_of(*ctx).budgets.requests_per_second = UINT32_MAX;
    return ctx;
}

}  // namespace

void feed_process_mgmt(const uint8_t* data, std::size_t size) {
    static std::unique_ptr<sn_context> ctx = make_context();
    traceLevel = -1;
    run_flag = 1;
    sockaddr_in sender{};
    sender.sin_family = AF_INET;
    sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sender.sin_port = htons(40200);
    process_mgmt(*ctx, reinterpret_cast<const sockaddr*>(&sender), sizeof sender, data, size, 1700000000);
    // A reply left in slices is finished the way the main loop does it.
    while (mgmt_continue_replies(*ctx, 1700000000)) mgmt_begin_pass(*ctx, false);
    }
