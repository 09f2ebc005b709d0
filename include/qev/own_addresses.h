// The addresses at which this supernode itself can be reached: where its
// main sockets (IPv4, and IPv6 with --listen6) are bound and what federated
// supernodes report seeing it as (IPv4 only).
// No supernode record may name a bound one: a supernode that takes itself
// for a federated one sends itself registrations, relays every registration
// back to itself and knocks its own edges off. A reported one only keeps
// entries of supernode lists out (federation.h says why no more).
//
// Filled once the main socket is bound (start-up). Fixed size, so that
// nothing a datagram says can make it grow.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "qev/wire_types.h"

// Addresses of the host's interfaces kept for a wildcard bind, per family.
constexpr std::size_t OWN_INTERFACE_ADDRESSES_MAX = 64;
// External addresses that federated supernodes reported in their ACKs.
constexpr std::size_t OWN_EXTERNAL_ADDRESSES_MAX = 8;

struct own_external_address {
    uint32_t ip = 0;  // host order
    uint16_t port = 0;
    int64_t last_reported = 0;
};

struct own_addresses {
    // The main socket's port; 0 until the socket is bound.
    uint16_t port = 0;
    // Bound to 0.0.0.0: every address of 127.0.0.0/8 and of the interfaces.
    bool wildcard = false;
    uint32_t bound_ip = 0;  // host order; the one address when not wildcard
    std::array<uint32_t, OWN_INTERFACE_ADDRESSES_MAX> interface_ips{};
    std::size_t interface_count = 0;
    std::array<own_external_address, OWN_EXTERNAL_ADDRESSES_MAX> external{};
    std::size_t external_count = 0;
    // The IPv6 main socket, when there is one: its port (0: none), and its
    // address or, bound to ::, ::1 and the interfaces' IPv6 addresses.
    uint16_t port6 = 0;
    bool wildcard6 = false;
    std::array<uint8_t, 16> bound_ip6{};
    std::array<std::array<uint8_t, 16>, OWN_INTERFACE_ADDRESSES_MAX> interface_ips6{};
    std::size_t interface_count6 = 0;
};

// Starts afresh with the bound address (host order, 0 for any) and port;
// no interface addresses yet, the external ones are kept.
void own_addresses_set_bound(own_addresses& own, uint32_t bind_ip, uint16_t port);
// Adds one interface address (host order); false when already there or full.
bool own_addresses_add_interface(own_addresses& own, uint32_t ip);
// own_addresses_set_bound, then with a wildcard bind every IPv4 address of
// the host's interfaces (getifaddrs). Returns how many interface addresses
// it took, -1 when they could not be read (logged).
int own_addresses_fill(own_addresses& own, uint32_t bind_ip, uint16_t port);

// The same for the IPv6 main socket: its address (all zero for any) and port.
int own_addresses_fill6(own_addresses& own, const std::array<uint8_t, 16>& bind_ip6, uint16_t port);

// Remembers an external address that a federated supernode reported (an
// IPv4 address with a port; anything else is ignored). When all places are
// taken, the one reported least recently gives way. true when it was not
// known before.
bool own_addresses_note_external(own_addresses& own, const wire_sock& sock, int64_t now);

// Whether sock (IPv4: its address and port, whatever its transport and
// further address bytes; IPv6: its 16 bytes and port) is one of this
// supernode's own addresses: bound or reported.
bool is_own_address(const own_addresses& own, const wire_sock& sock);
// Only where the main sockets are bound: what this host itself says, which
// no datagram can change.
bool is_bound_address(const own_addresses& own, const wire_sock& sock);
// Only what federated supernodes reported (IPv4). Any member can report
// anything here, an honest supernode's address too: it is used to keep
// listed entries that name us out, never to judge a record that answered
// our cookie.
bool is_reported_external_address(const own_addresses& own, const wire_sock& sock);

// The IPv4 address of sock in host order; false when sock is not IPv4.
bool wire_sock_ipv4(const wire_sock& sock, uint32_t& ip);
