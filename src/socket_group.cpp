// The main sockets of one address family: a lone socket, or a group bound
// with SO_REUSEPORT and spread by the source of each datagram.
#include "qev/socket_group.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>

#include "qev/log.h"
#include "qev/platform.h"

namespace {

// What a socket is bound to: one family's address and the port.
struct bind_target {
    int family = AF_INET;
    uint32_t ip4 = 0;                 // host order
    std::array<uint8_t, 16> ip6{};   // network order
    uint16_t port = 0;
};

int bind_to(int sock, const bind_target& t) {
    if (t.family == AF_INET) return platform_bind_ipv4(sock, t.ip4, t.port);
    uint8_t raw[16];
    std::memcpy(raw, t.ip6.data(), sizeof raw);
    return platform_bind_ipv6(sock, raw, t.port);
}

// A bound socket, or -1 with errno set and the failure logged (unless
// `quiet`). Only a member of a group sets SO_REUSEPORT; a lone socket sets
// no reuse option.
int open_bound(const bind_target& t, bool reuse_port, bool quiet = false) {
    int sock = t.family == AF_INET ? platform_udp_socket() : platform_udp_socket6();
    if (sock < 0) {
        qlog(LOG_ERROR, "Unable to create socket [%s][%d]\n", std::strerror(errno), sock);
        return -1;
    }
    const int one = 1;
    if ((reuse_port && ::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) ||
        bind_to(sock, t) != 0) {
        const int err = errno;
        if (!quiet)
            qlog(LOG_ERROR, "Bind error on local port %u [%s]\n", static_cast<unsigned>(t.port), std::strerror(err));
        platform_close(sock);
        errno = err;
        return -1;
    }
    return sock;
}

int int_option(int sock, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    return ::getsockopt(sock, level, name, &value, &len) == 0 ? value : -1;
}

bool bound_to(int sock, const bind_target& t) {
    if (int_option(sock, SOL_SOCKET, SO_TYPE) != SOCK_DGRAM || int_option(sock, SOL_SOCKET, SO_PROTOCOL) != IPPROTO_UDP)
        return false;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != t.family) return false;
    if (t.family == AF_INET) {
        const auto& sa = reinterpret_cast<const sockaddr_in&>(ss);
        return ntohl(sa.sin_addr.s_addr) == t.ip4 && ntohs(sa.sin_port) == t.port;
    }
    const auto& sa = reinterpret_cast<const sockaddr_in6&>(ss);
    return std::memcmp(&sa.sin6_addr, t.ip6.data(), 16) == 0 && ntohs(sa.sin6_port) == t.port &&
           int_option(sock, IPPROTO_IPV6, IPV6_V6ONLY) == 1;
}

// The hash that picks a member: each 32-bit word of the source address
// (as the program loads it: the bytes in network order read as one number)
// folded in with a multiply, the port XORed in, then the finaliser of
// MurmurHash3, whose low bits depend on every input bit, so that the
// remainder by any count spreads.
constexpr uint32_t WORD_MULTIPLIER = 0x9e3779b1u;
constexpr uint32_t FINAL_MULTIPLIER_1 = 0x85ebca6bu;
constexpr uint32_t FINAL_MULTIPLIER_2 = 0xc2b2ae35u;
constexpr uint32_t SHIFT_1 = 16;
constexpr uint32_t SHIFT_2 = 13;
constexpr uint32_t SHIFT_3 = 16;

uint32_t pick_hash(const uint32_t* words, std::size_t word_count, uint16_t port) {
    uint32_t h = 0;
    for (std::size_t i = 0; i < word_count; ++i) h = (h ^ words[i]) * WORD_MULTIPLIER;
    h ^= port;
    h ^= h >> SHIFT_1;
    h *= FINAL_MULTIPLIER_1;
    h ^= h >> SHIFT_2;
    h *= FINAL_MULTIPLIER_2;
    h ^= h >> SHIFT_3;
    return h;
}

// The same hash as a classic BPF reuseport program. The kernel runs it with
// the packet's data at the UDP payload, so every load is relative to the
// network header (SKF_NET_OFF): the IPv4 source at 12 and the UDP header
// after the header length the packet gives, the IPv6 source at 8 and the
// UDP header at 40 (a datagram with extension headers is hashed on some of
// them instead of its port: still the same member for the same sender).
// Not the kernel's receive hash (SKF_AD_RXHASH): unconnected senders
// on one host all came out on one member with it. The return value, the
// hash's remainder by the group's count, indexes the group's members in the
// order they were bound, so a socket that joins later is never picked.
constexpr std::size_t PROGRAM_MAX = 64;
struct bpf_program_text {
    sock_filter code[PROGRAM_MAX];
    unsigned short length = 0;
    void add(uint16_t op, uint32_t k) { code[length++] = BPF_STMT(op, k); }
};

constexpr uint32_t HASH_SLOT = 0;  // scratch memory M[0] holds the hash

void add_xor_shift(bpf_program_text& p, uint32_t shift) {
    p.add(BPF_ST, HASH_SLOT);
    p.add(BPF_ALU | BPF_RSH | BPF_K, shift);
    p.add(BPF_LDX | BPF_MEM, HASH_SLOT);
    p.add(BPF_ALU | BPF_XOR | BPF_X, 0);
}

bpf_program_text pick_program(int family, std::size_t count) {
    constexpr uint32_t net = static_cast<uint32_t>(SKF_NET_OFF);
    bpf_program_text p;
    p.add(BPF_LD | BPF_IMM, 0);
    p.add(BPF_ST, HASH_SLOT);
    const uint32_t first_word = family == AF_INET ? 12 : 8;
    const uint32_t words = family == AF_INET ? 1 : 4;
    for (uint32_t w = 0; w < words; ++w) {
        p.add(BPF_LD | BPF_W | BPF_ABS, net + first_word + 4 * w);
        p.add(BPF_LDX | BPF_MEM, HASH_SLOT);
        p.add(BPF_ALU | BPF_XOR | BPF_X, 0);
        p.add(BPF_ALU | BPF_MUL | BPF_K, WORD_MULTIPLIER);
        p.add(BPF_ST, HASH_SLOT);
    }
    if (family == AF_INET) {
        // X = the IPv4 header's length, then the source port after it.
        p.add(BPF_LD | BPF_B | BPF_ABS, net);
        p.add(BPF_ALU | BPF_AND | BPF_K, 0x0f);
        p.add(BPF_ALU | BPF_LSH | BPF_K, 2);
        p.add(BPF_MISC | BPF_TAX, 0);
        p.add(BPF_LD | BPF_H | BPF_IND, net);
    } else {
        p.add(BPF_LD | BPF_H | BPF_ABS, net + 40);
    }
    p.add(BPF_LDX | BPF_MEM, HASH_SLOT);
    p.add(BPF_ALU | BPF_XOR | BPF_X, 0);
    add_xor_shift(p, SHIFT_1);
    p.add(BPF_ALU | BPF_MUL | BPF_K, FINAL_MULTIPLIER_1);
    add_xor_shift(p, SHIFT_2);
    p.add(BPF_ALU | BPF_MUL | BPF_K, FINAL_MULTIPLIER_2);
    add_xor_shift(p, SHIFT_3);
    p.add(BPF_ALU | BPF_MOD | BPF_K, static_cast<uint32_t>(count));
    p.add(BPF_RET | BPF_A, 0);
    return p;
}

int attach_pick_program(int sock, int family, std::size_t count) {
    bpf_program_text p = pick_program(family, count);
    sock_fprog prog{p.length, p.code};
    return ::setsockopt(sock, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog);
}

void close_surplus(socket_group& g) {
    for (std::size_t i = 0; i < g.surplus_count; ++i) {
        platform_close(g.surplus[i]);
        g.surplus[i] = -1;
    }
    g.surplus_count = 0;
}

void close_all(socket_group& g) {
    for (std::size_t i = 0; i < g.count; ++i) {
        platform_close(g.fds[i]);
        g.fds[i] = -1;
    }
    g.count = 0;
    g.adopted = 0;
    close_surplus(g);
    platform_close(g.lock);
    g.lock = -1;
}

// Every step logs its own failure; the group is left closed, errno kept.
int fail(socket_group& g) {
    const int err = errno;
    close_all(g);
    errno = err;
    return -1;
}

int take_lock(socket_group& g, const bind_target& t) {
    uint8_t addr[16];
    const uint32_t ip4 = htonl(t.ip4);
    std::memcpy(addr, t.family == AF_INET ? static_cast<const void*>(&ip4) : t.ip6.data(),
                t.family == AF_INET ? 4 : 16);
    g.lock = instance_lock_take(t.family, addr, t.port);
    if (g.lock < 0) {
        const int err = errno;
        qlog(LOG_ERROR, "Bind error on local port %u [%s]\n", static_cast<unsigned>(t.port), std::strerror(err));
        errno = err;
        return -1;
    }
    return 0;
}

int attach_or_fail(socket_group& g, const bind_target& t) {
    if (attach_pick_program(g.fds[0], t.family, g.count) != 0) {
        qlog(LOG_ERROR, "unable to attach the socket selector to the sockets of port %u [%s]",
             static_cast<unsigned>(t.port), std::strerror(errno));
        return fail(g);
    }
    return 0;
}

// The group from the sockets the process before left: they keep their
// places, those beyond the count are set aside, what is missing is bound.
// A lone socket left alone is a lone socket as ever: no lock, no program.
int adopt_group(socket_group& g, std::size_t count, const bind_target& t, std::span<const int> adopted) {
    const std::size_t kept = count < adopted.size() ? count : adopted.size();
    bool shared = count > 1 || adopted.size() > 1;
    for (std::size_t i = 0; i < adopted.size(); ++i) {
        shared = shared || int_option(adopted[i], SOL_SOCKET, SO_REUSEPORT) == 1;
        if (i < kept)
            g.fds[g.count++] = adopted[i];
        else
            g.surplus[g.surplus_count++] = adopted[i];
    }
    g.adopted = kept;
    if (!shared) return 0;
    if (take_lock(g, t) != 0) return fail(g);
    const int one = 1;
    for (std::size_t i = 0; i < kept; ++i)
        if (::setsockopt(g.fds[i], SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
            qlog(LOG_ERROR, "unable to share port %u with new sockets [%s]", static_cast<unsigned>(t.port),
                 std::strerror(errno));
            return fail(g);
        }
    while (g.count < count) {
        const int sock = open_bound(t, true, true);
        if (sock < 0) {
            // The kernel lets only sockets of the same user into a group:
            // the ones handed over came from another one.
            qlog(LOG_WARNING, "the sockets of port %u handed over take no new one [%s]; running with %zu of %zu",
                 static_cast<unsigned>(t.port), std::strerror(errno), g.count, count);
            break;
        }
        g.fds[g.count++] = sock;
    }
    return attach_or_fail(g, t);
}

int open_group(socket_group& g, std::size_t count, const bind_target& t, std::span<const int> adopted) {
    close_all(g);
    if (count > SOCKET_GROUP_MAX || adopted.size() > SOCKET_GROUP_MAX) {
        for (int fd : adopted) platform_close(fd);
        errno = EINVAL;
        return -1;
    }
    if (!adopted.empty()) return adopt_group(g, count < 1 ? 1 : count, t, adopted);
    if (count <= 1) {
        const int sock = open_bound(t, false);
        if (sock < 0) return -1;
        g.fds[0] = sock;
        g.count = 1;
        return 0;
    }
    if (take_lock(g, t) != 0) return -1;
    // Whatever would refuse a lone socket refuses the group too, as without
    // workers: a socket without the option, or a group of ours on an
    // address that overlaps this one (the wildcard and a single address),
    // which the kernel would let share the port with us.
    const int probe = open_bound(t, false);
    if (probe < 0) return fail(g);
    platform_close(probe);
    for (std::size_t i = 0; i < count; ++i) {
        g.fds[i] = open_bound(t, true);
        if (g.fds[i] < 0) return fail(g);
        g.count = i + 1;
    }
    return attach_or_fail(g, t);
}

bind_target target4(uint32_t ip_host_order, uint16_t port) {
    bind_target t;
    t.ip4 = ip_host_order;
    t.port = port;
    return t;
}

bind_target target6(const std::array<uint8_t, 16>& addr, uint16_t port) {
    bind_target t;
    t.family = AF_INET6;
    t.ip6 = addr;
    t.port = port;
    return t;
}

}  // namespace

int open_udp_socket(uint16_t port, uint32_t ip_host_order) {
    return open_bound(target4(ip_host_order, port), false);
}

int open_udp_socket6(uint16_t port, const std::array<uint8_t, 16>& addr) {
    return open_bound(target6(addr, port), false);
}

bool socket_bound_to4(int fd, uint32_t ip_host_order, uint16_t port) {
    return bound_to(fd, target4(ip_host_order, port));
}

bool socket_bound_to6(int fd, const std::array<uint8_t, 16>& addr, uint16_t port) {
    return bound_to(fd, target6(addr, port));
}

int socket_group_open4(socket_group& g, std::size_t count, uint32_t ip_host_order, uint16_t port,
                       std::span<const int> adopted) {
    return open_group(g, count, target4(ip_host_order, port), adopted);
}

int socket_group_open6(socket_group& g, std::size_t count, const std::array<uint8_t, 16>& addr, uint16_t port,
                       std::span<const int> adopted) {
    return open_group(g, count, target6(addr, port), adopted);
}

bool socket_group_shrink(socket_group& g, std::size_t count) {
    if (count < 1 || count >= g.count) return true;
    while (g.count > count) {
        g.surplus[g.surplus_count++] = g.fds[--g.count];
        g.fds[g.count] = -1;
    }
    if (g.adopted > count) g.adopted = count;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int family = ::getsockname(g.fds[0], reinterpret_cast<sockaddr*>(&ss), &len) == 0 ? ss.ss_family : AF_INET;
    if (attach_pick_program(g.fds[0], family, g.count) == 0) return true;
    qlog(LOG_ERROR, "unable to attach the socket selector to %zu main sockets [%s]", g.count, std::strerror(errno));
    return false;
}

void socket_group_close_surplus(socket_group& g) {
    close_surplus(g);
}

void socket_group_close(socket_group& g) {
    close_all(g);
}

int instance_lock_take(int family, const uint8_t* addr, uint16_t port) {
    char addr_text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(family, addr, addr_text, sizeof addr_text)) return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // An abstract name: the first byte of the path is zero, and no file is
    // made that could outlive the process or differ between a sandboxed
    // service and a supernode started by hand.
    const int len = std::snprintf(sa.sun_path + 1, sizeof sa.sun_path - 1, "qev-supernode-udp%c-%s-%u",
                                  family == AF_INET ? '4' : '6', addr_text, static_cast<unsigned>(port));
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof sa.sun_path - 1) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    const auto sa_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(len));
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&sa), sa_len) != 0) {
        const int err = errno;
        platform_close(sock);
        errno = err;
        return -1;
    }
    return sock;
}

std::size_t socket_group_pick4(uint32_t source_host_order, uint16_t source_port, std::size_t count) {
    return count == 0 ? 0 : pick_hash(&source_host_order, 1, source_port) % count;
}

std::size_t socket_group_pick6(const std::array<uint8_t, 16>& source, uint16_t source_port, std::size_t count) {
    uint32_t words[4];
    for (std::size_t w = 0; w < 4; ++w)
        words[w] = static_cast<uint32_t>(source[4 * w]) << 24 | static_cast<uint32_t>(source[4 * w + 1]) << 16 |
                   static_cast<uint32_t>(source[4 * w + 2]) << 8 | source[4 * w + 3];
    return count == 0 ? 0 : pick_hash(words, 4, source_port) % count;
}
