#include "edges.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Receivers take bursts of broadcast copies; ask for a deep queue (the
// kernel caps it at rmem_max).
constexpr int EDGE_RCVBUF = 4 << 20;

}  // namespace

// Returns the descriptor, or -1 with the socket closed again. port is written only on success.
int open_edge_socket(const run_settings& s, uint16_t& port) {
    const int family = s.ipv6 ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage local{};
    socklen_t local_len = 0;
    if (s.ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        local_len = sizeof(sockaddr_in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&local);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        local_len = sizeof(sockaddr_in);
    }
    // The result of the call is ignored: a smaller queue may cost frames but does not stop the
    // run.
    const int rcvbuf = EDGE_RCVBUF;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // The bind leaves the port at zero, so the kernel picks one and getsockname reads it back.
    // check_arrival later compares it with the sender socket named in relayed frames. Being
    // connected, the socket takes datagrams from the server alone and can use plain send and recv.
    socklen_t len = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), local_len) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&s.server), s.server_len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        ::close(fd);
        return -1;
    }
    // sin_port and sin6_port lie at the same offset.
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    return fd;
}

// Edge 601 is the receiver of pair 300 (0x012c) and gets 02:71:65:01:2c:01.
mac_address edge_mac(int index) {
    const int pair = index / 2;
    return {0x02, 0x71, 0x65, static_cast<uint8_t>(pair >> 8), static_cast<uint8_t>(pair),
            static_cast<uint8_t>(index % 2)};
}

// The inverse of edge_mac. A pair outside the run gives -1, so a result of 0 or more can index the
// edge table.
int edge_index_of(const mac_address& mac, int pairs) {
    if (mac[0] != 0x02 || mac[1] != 0x71 || mac[2] != 0x65 || mac[5] > 1) return -1;
    const int pair = (mac[3] << 8) | mac[4];
    return pair < pairs ? 2 * pair + mac[5] : -1;
}

bool open_edges(edge_set& set, const run_settings& s) {
    set.community = community_field(s.community.c_str());
    set.keys = keys_from_name(set.community);
    set.ipv6 = s.ipv6;
    set.encrypted = s.encrypted;
    set.broadcast = s.broadcast;
    set.pairs = s.pairs;
    set.edges.resize(static_cast<std::size_t>(2 * s.pairs));
    for (int i = 0; i < 2 * s.pairs; ++i) {
        sim_edge& e = set.edges[static_cast<std::size_t>(i)];
        e.fd = open_edge_socket(s, e.port);
        if (e.fd < 0) {
            std::fprintf(stderr, "edgepairs: cannot open the socket of edge %d: %s\n", i, std::strerror(errno));
            return false;
        }
        e.mac = edge_mac(i);
        e.flows.assign(set.broadcast ? static_cast<std::size_t>(s.pairs) : 1, flow_count{});
    }
    return true;
}

void close_edges(edge_set& set) {
    for (sim_edge& e : set.edges)
        if (e.fd >= 0) ::close(e.fd);
    set.edges.clear();
}

void seal_outgoing(const edge_set& set, uint8_t* buf, std::size_t header_len, std::size_t len) {
    if (!set.encrypted) return;
    static std::mutex lock;
    // The stamp is drawn while the lock is held, so stamps are made in the order in which headers
    // are encrypted.
    std::lock_guard<std::mutex> hold(lock);
    seal_header(buf, header_len, len, set.keys, make_time_stamp());
}

