#include "member.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "qev/header_encryption.h"
#include "soak.h"
#include "test_edge.h"

namespace {

// Encrypts the whole of `d` under `pair` with a stamp of `stamps`.
std::vector<uint8_t> sealed(const federation_keys& pair, std::vector<uint8_t> d, stamp_source& stamps) {
    const auto len = static_cast<uint16_t>(d.size());
    packet_header_encrypt(d.data(), len, len, pair.hdr, pair.iv, stamps.next());
    return d;
}

}  // namespace

uint64_t stamp_source::next() {
    // The layout of the product's stamps: seconds in the high half, then
    // microseconds, then a counter that steps by 0x10; bit 0 stays clear.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto sec = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000;
    const uint64_t clock = (static_cast<uint64_t>(sec) << 32) + (static_cast<uint64_t>(ms * 1000) << 12);
    uint64_t prev = last.load();
    uint64_t stamp = 0;
    do {
        stamp = clock > prev ? clock : prev + 0x10;
    } while (!last.compare_exchange_weak(prev, stamp));
    return stamp;
}

std::vector<uint8_t> federation_join(const federation_keys& federation, const mac_address& mac, uint32_t cookie,
                                     stamp_source& stamps) {
    msg_register_super m{};
    m.cookie = cookie;
    m.edge_mac = mac;
    // A token as long as the supernode's own, so that the join is as large
    // as a real supernode's: the supernode answers a join with a
    // REGISTER_SUPER of its own only when that is no larger than the join.
    m.auth = make_token(AUTH_FIXED_TOKEN, "played-member-16");
    const common_header h = make_header(federation.name, MSG_TYPE_REGISTER_SUPER, FLAG_FROM_SUPERNODE);
    return sealed(federation, encoded([&](uint8_t* b, std::size_t& i) { encode_register_super(b, i, h, m); }),
                  stamps);
}

played_supernode::~played_supernode() {
    if (fd >= 0) ::close(fd);
}

bool played_supernode::open(uint32_t address, const mac_address& own_mac, const std::string& federation_name,
                            uint16_t supernode_port) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return false;
    enlarge_receive_buffer(fd, 8 << 20);
    port = ntohs(sa.sin_port);
    mac = own_mac;
    federation = static_pair_of(federation_name);
    sn_port = supernode_port;
    return true;
}

bool played_supernode::send(const std::vector<uint8_t>& d) const {
    return send_to_loopback(fd, sn_port, d);
}

bool played_supernode::send_join() {
    return send(federation_join(federation, mac, 0x4D454D00u + port, stamps));
}

std::size_t played_supernode::serve(int timeout_ms, std::size_t budget) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return 0;
    std::size_t n = 0;
    std::vector<uint8_t> buf(MAX_DATAGRAM);
    while (n < budget) {
        const ssize_t got = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got < 0) break;
        ++n;
        received.fetch_add(1, std::memory_order_relaxed);
        std::vector<uint8_t> d(buf.begin(), buf.begin() + got);
        const auto m = unseal(federation, d);
        if (!m || m->hdr.msg_type != MSG_TYPE_REGISTER_SUPER || community_of(m->hdr) != federation.name) continue;
        msg_register_super_ack ack{};
        ack.cookie = m->reg_super.cookie;
        ack.src_mac = mac;
        ack.reg_lifetime = 15;
        ack.sock = loopback_sock(sn_port);
        ack.key_time = m->reg_super.key_time;
        if (send(sealed(federation, build_register_super_ack(federation.name, FLAG_FROM_SUPERNODE | FLAG_SOCKET, ack, {}),
                        stamps)))
            registrations_answered.fetch_add(1, std::memory_order_relaxed);
    }
    return n;
}

std::vector<uint8_t> played_supernode::forwarded_registration(const std::string& community, const mac_address& edge,
                                                              const wire_sock& edge_sock) const {
    msg_register_super m{};
    m.cookie = 0x46574400u;
    m.edge_mac = edge;
    m.sock = edge_sock;
    m.auth = make_token(AUTH_FIXED_TOKEN, "forwarded");
    return build_register_super(community, FLAG_FROM_SUPERNODE | FLAG_SOCKET, m);
}

std::vector<uint8_t> played_supernode::peer_info(const std::string& community, const mac_address& asker,
                                                 const mac_address& peer, const wire_sock& peer_sock) const {
    msg_peer_info m{};
    m.src_mac = asker;
    m.peer_mac = peer;
    m.sock = peer_sock;
    const common_header h = make_header(community, MSG_TYPE_PEER_INFO, FLAG_FROM_SUPERNODE);
    return encoded([&](uint8_t* b, std::size_t& i) { encode_peer_info(b, i, h, m); });
}
