// This supernode's own addresses: the bound one of each main socket (or,
// bound to any address, loopback and the interfaces) with its port, and the
// external ones that federated supernodes report.
#include "qev/own_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "qev/log.h"

namespace {

// Answers whether a socket address leads back to this supernode. The fill functions record the
// bound address and port for one address family each and, when bound to any address, the interface
// list too; own_addresses_note_external adds IPv4 endpoints as they are reported. is_own_address
// compares a given address with that state, which the caller keeps in one own_addresses object.
// IPv4 addresses are held as host-order numbers, IPv6 ones as 16 raw bytes.
constexpr uint32_t LOOPBACK_NET = 0x7F000000u;  // 127.0.0.0/8
constexpr uint32_t LOOPBACK_MASK = 0xFF000000u;

// Hands every interface address of one family (AF_INET, AF_INET6) to
// `take`; false when the list cannot be read.
template <class Take>
bool for_each_interface_address(int family, Take take) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    // An entry can come without an address, so ifa_addr may be null. `take` gets a reference into
    // the list, which ends with freeifaddrs, so it must copy what it keeps.
    for (const ifaddrs* a = list; a; a = a->ifa_next)
        if (a->ifa_addr && a->ifa_addr->sa_family == family) take(*a->ifa_addr);
    freeifaddrs(list);
    return true;
}

}  // namespace

bool wire_sock_ipv4(const wire_sock& sock, uint32_t& ip) {
    if (sock.family != SOCK_FAMILY_IPV4) return false;
    ip = (uint32_t{sock.addr[0]} << 24) | (uint32_t{sock.addr[1]} << 16) | (uint32_t{sock.addr[2]} << 8) |
         sock.addr[3];
    return true;
}

// Starts the IPv4 side over: earlier interface addresses go, while external ones and the IPv6
// fields stay. A bind_ip of 0 means any address.
void own_addresses_set_bound(own_addresses& own, uint32_t bind_ip, uint16_t port) {
    own.port = port;
    own.wildcard = bind_ip == 0;
    own.bound_ip = bind_ip;
    own.interface_ips.fill(0);
    own.interface_count = 0;
}

// Returns false both for a duplicate and for a full list; a caller that must tell them apart
// checks the size first.
bool own_addresses_add_interface(own_addresses& own, uint32_t ip) {
    for (std::size_t i = 0; i < own.interface_count; ++i)
        if (own.interface_ips[i] == ip) return false;
    if (own.interface_count >= own.interface_ips.size()) return false;
    own.interface_ips[own.interface_count++] = ip;
    return true;
}

// Returns how many interface addresses were added, 0 for a specific bind address, or -1 when the
// list cannot be read; the port and wildcard flag are set even then.
int own_addresses_fill(own_addresses& own, uint32_t bind_ip, uint16_t port) {
    own_addresses_set_bound(own, bind_ip, port);
    if (!own.wildcard) {
        qlog(LOG_INFO, "own address for the federation: %u.%u.%u.%u:%u", bind_ip >> 24, (bind_ip >> 16) & 0xFFu,
             (bind_ip >> 8) & 0xFFu, bind_ip & 0xFFu, static_cast<unsigned>(port));
        return 0;
    }
    int taken = 0;
    bool full = false;
    const bool read = for_each_interface_address(AF_INET, [&](const sockaddr& addr) {
        sockaddr_in sin;
        std::memcpy(&sin, &addr, sizeof sin);
        const uint32_t ip = ntohl(sin.sin_addr.s_addr);
        if ((ip & LOOPBACK_MASK) == LOOPBACK_NET) return;  // covered as a whole
        if (own.interface_count >= own.interface_ips.size()) {
            full = true;
            return;
        }
        if (own_addresses_add_interface(own, ip)) ++taken;
    });
    if (!read) {
        qlog(LOG_WARNING, "cannot read the interface addresses (%s); only 127.0.0.0/8 counts as own",
             std::strerror(errno));
        return -1;
    }
    if (full)
        qlog(LOG_WARNING, "more than %zu interface addresses; the others are not known as own",
             own.interface_ips.size());
    qlog(LOG_INFO, "own addresses for the federation: 127.0.0.0/8 and %d interface address%s, port %u", taken,
         taken == 1 ? "" : "es", static_cast<unsigned>(port));
    return taken;
}

namespace {

bool all_zero(const std::array<uint8_t, 16>& a) {
    for (uint8_t b : a)
        if (b != 0) return false;
    return true;
}

const std::array<uint8_t, 16> IPV6_LOOPBACK = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

bool is_own_address6(const own_addresses& own, const wire_sock& sock) {
    if (own.port6 == 0 || sock.port != own.port6) return false;
    if (!own.wildcard6) return sock.addr == own.bound_ip6;
    if (sock.addr == IPV6_LOOPBACK) return true;
    for (std::size_t i = 0; i < own.interface_count6; ++i)
        if (own.interface_ips6[i] == sock.addr) return true;
    return false;
}

}  // namespace

// Touches only the IPv6 fields, so its order relative to own_addresses_fill does not matter.
int own_addresses_fill6(own_addresses& own, const std::array<uint8_t, 16>& bind_ip6, uint16_t port) {
    own.port6 = port;
    own.wildcard6 = all_zero(bind_ip6);
    own.bound_ip6 = bind_ip6;
    own.interface_count6 = 0;
    if (!own.wildcard6) return 0;
    int taken = 0;
    const bool read = for_each_interface_address(AF_INET6, [&](const sockaddr& addr) {
        if (own.interface_count6 >= own.interface_ips6.size()) return;
        sockaddr_in6 sin6;
        // The parameter has the shorter generic type, but an AF_INET6 entry is a whole
        // sockaddr_in6, so that size is copied.
        std::memcpy(&sin6, &addr, sizeof sin6);
        std::array<uint8_t, 16> ip{};
        std::memcpy(ip.data(), &sin6.sin6_addr, 16);
        // is_own_address6 accepts ::1 without the list, so it need not use up a slot.
        if (ip == IPV6_LOOPBACK) return;
        own.interface_ips6[own.interface_count6++] = ip;
        ++taken;
    });
    if (!read) {
        qlog(LOG_WARNING, "cannot read the interface addresses (%s); only ::1 counts as own IPv6 address",
             std::strerror(errno));
        return -1;
    }
    qlog(LOG_INFO, "own IPv6 addresses for the federation: ::1 and %d interface address%s, port %u", taken,
         taken == 1 ? "" : "es", static_cast<unsigned>(port));
    return taken;
}

// Returns true only when a new endpoint is stored. A repeated report just refreshes its time,
// which protects it from replacement.
bool own_addresses_note_external(own_addresses& own, const wire_sock& sock, int64_t now) {
    uint32_t ip = 0;
    if (!wire_sock_ipv4(sock, ip) || ip == 0 || sock.port == 0) return false;
    for (std::size_t i = 0; i < own.external_count; ++i) {
        own_external_address& e = own.external[i];
        if (e.ip == ip && e.port == sock.port) {
            e.last_reported = now;
            return false;
        }
    }
    std::size_t slot = own.external_count;
    if (slot < own.external.size()) {
        ++own.external_count;
    } else {
        // The list is full, so the entry reported longest ago gives way. Strict comparison lets
        // the lowest index win a tie: times 50, 20, 20 pick slot 1.
        slot = 0;
        for (std::size_t i = 1; i < own.external.size(); ++i)
            if (own.external[i].last_reported < own.external[slot].last_reported) slot = i;
    }
    own.external[slot] = {ip, sock.port, now};
    return true;
}

bool is_reported_external_address(const own_addresses& own, const wire_sock& sock) {
    uint32_t ip = 0;
    if (!wire_sock_ipv4(sock, ip)) return false;
    for (std::size_t i = 0; i < own.external_count; ++i)
        if (own.external[i].ip == ip && own.external[i].port == sock.port) return true;
    return false;
}

bool is_bound_address(const own_addresses& own, const wire_sock& sock) {
    if (sock.family == SOCK_FAMILY_IPV6) return is_own_address6(own, sock);
    uint32_t ip = 0;
    if (!wire_sock_ipv4(sock, ip)) return false;
    if (own.port == 0 || sock.port != own.port) return false;
    if (!own.wildcard) return ip == own.bound_ip;
    if ((ip & LOOPBACK_MASK) == LOOPBACK_NET) return true;
    for (std::size_t i = 0; i < own.interface_count; ++i)
        if (own.interface_ips[i] == ip) return true;
    return false;
}

bool is_own_address(const own_addresses& own, const wire_sock& sock) {
    return is_bound_address(own, sock) || is_reported_external_address(own, sock);
}
