// This supernode's own addresses: the bound one, loopback and the
// interfaces with a wildcard bind, and the external ones reported to it.
#include "qev/own_addresses.h"
#include "wire_values.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// An empty set must refuse even the all-zero sender, which a bare comparison against zeroed fields
// would accept.
TEST(OwnAddresses, NothingIsOwnBeforeTheSocketIsBound) {
    const own_addresses own{};
    EXPECT_FALSE(is_own_address(own, sender_sock(127, 0, 0, 1, 7654)));
    EXPECT_FALSE(is_own_address(own, sender_sock(0, 0, 0, 0, 0)));
}

TEST(OwnAddresses, BoundAddressCountsWithItsPortOnly) {
    own_addresses own{};
    own_addresses_set_bound(own, host_ip(192, 0, 2, 1), 7654);
    EXPECT_TRUE(is_own_address(own, sender_sock(192, 0, 2, 1, 7654)));
    // Address and port must both match. This sender differs only in the port, the next one only in
    // the last octet.
    EXPECT_FALSE(is_own_address(own, sender_sock(192, 0, 2, 1, 7655)));
    EXPECT_FALSE(is_own_address(own, sender_sock(192, 0, 2, 2, 7654)));
    EXPECT_FALSE(is_own_address(own, sender_sock(127, 0, 0, 1, 7654))) << "not bound to loopback";

    // Transport and the bytes past an IPv4 address do not matter.
    wire_sock odd = sender_sock(192, 0, 2, 1, 7654);
    odd.transport = SOCK_TRANSPORT_UDP;
    odd.addr[9] = 0x55;
    EXPECT_TRUE(is_own_address(own, odd));
    // The copy keeps the matching port and first four bytes, so the family alone can cause the
    // refusal.
    wire_sock v6 = odd;
    v6.family = SOCK_FAMILY_IPV6;
    EXPECT_FALSE(is_own_address(own, v6));
}

TEST(OwnAddresses, WildcardBindCoversLoopbackAndTheInterfaces) {
    own_addresses own{};
    // Address 0 is the wildcard. Loopback then counts without being added, while interface
    // addresses have to be added one by one.
    own_addresses_set_bound(own, 0, 7654);
    EXPECT_TRUE(own_addresses_add_interface(own, host_ip(198, 51, 100, 7)));
    EXPECT_FALSE(own_addresses_add_interface(own, host_ip(198, 51, 100, 7))) << "kept once";
    for (const wire_sock& s : {sender_sock(127, 0, 0, 1, 7654), sender_sock(127, 0, 0, 2, 7654), sender_sock(127, 255, 255, 254, 7654),
                               sender_sock(198, 51, 100, 7, 7654)})
        EXPECT_TRUE(is_own_address(own, s)) << int(s.addr[0]) << "." << int(s.addr[3]);
    // Near misses: a wrong port, the first octet past the loopback block, and the neighbour of the
    // listed interface.
    for (const wire_sock& s : {sender_sock(127, 0, 0, 1, 7655), sender_sock(128, 0, 0, 1, 7654), sender_sock(198, 51, 100, 8, 7654)})
        EXPECT_FALSE(is_own_address(own, s)) << int(s.addr[0]) << "." << int(s.addr[3]);
}

TEST(OwnAddresses, InterfaceListIsBounded) {
    own_addresses own{};
    own_addresses_set_bound(own, 0, 1);
    for (uint32_t i = 0; i < OWN_INTERFACE_ADDRESSES_MAX; ++i)
        EXPECT_TRUE(own_addresses_add_interface(own, host_ip(10, 0, 0, 0) + i));
    EXPECT_FALSE(own_addresses_add_interface(own, host_ip(10, 0, 1, 0)));
    EXPECT_EQ(own.interface_count, OWN_INTERFACE_ADDRESSES_MAX);
}

TEST(OwnAddresses, FillReadsTheHostsInterfaces) {
    // Every IPv4 address the host has, outside 127.0.0.0/8 which counts as a
    // whole, is own with the main port after a wildcard fill.
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    std::vector<wire_sock> expected;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface may have no address at all, so the null check has to come before the family
        // is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        sockaddr_in sin;
        std::memcpy(&sin, a->ifa_addr, sizeof sin);
        wire_sock w{};
        w.family = SOCK_FAMILY_IPV4;
        w.port = 7654;
        // sin_addr is already in network order, so copying its bytes puts the first octet in
        // addr[0]. The port is kept as a plain number.
        std::memcpy(w.addr.data(), &sin.sin_addr, 4);
        expected.push_back(w);
    }
    // The expected entries are copies, so the list can be freed before they are compared.
    freeifaddrs(list);

    own_addresses own{};
    // The number of interfaces depends on the host, so only a negative result counts as failure
    // here.
    EXPECT_GE(own_addresses_fill(own, 0, 7654), 0);
    EXPECT_TRUE(own.wildcard);
    for (const wire_sock& w : expected) EXPECT_TRUE(is_own_address(own, w)) << int(w.addr[0]);

    // A specific bind reads nothing else.
    EXPECT_EQ(own_addresses_fill(own, host_ip(127, 0, 0, 1), 7654), 0);
    // The same struct was just filled for a wildcard bind, so this also checks that a refill drops
    // the earlier interfaces.
    EXPECT_EQ(own.interface_count, 0u);
    EXPECT_TRUE(is_own_address(own, sender_sock(127, 0, 0, 1, 7654)));
    EXPECT_FALSE(is_own_address(own, sender_sock(127, 0, 0, 2, 7654)));
}

TEST(OwnAddresses, ExternalAddressesAreKeptInAFixedSet) {
    own_addresses own{};
    own_addresses_set_bound(own, host_ip(10, 1, 1, 1), 7654);
    EXPECT_TRUE(own_addresses_note_external(own, sender_sock(203, 0, 113, 5, 40000), 100));
    // False means nothing was added, yet the report still moves the entry's time from 100 to 101.
    EXPECT_FALSE(own_addresses_note_external(own, sender_sock(203, 0, 113, 5, 40000), 101)) << "known already";
    EXPECT_TRUE(is_own_address(own, sender_sock(203, 0, 113, 5, 40000))) << "with the port reported, not the bound one";
    EXPECT_FALSE(is_own_address(own, sender_sock(203, 0, 113, 5, 7654)));

    // Nothing that is not an IPv4 address with a port is taken.
    wire_sock v6 = sender_sock(1, 2, 3, 4, 5);
    v6.family = SOCK_FAMILY_IPV6;
    // Each of these three reports has one defect: the family, a zero address or a zero port.
    EXPECT_FALSE(own_addresses_note_external(own, v6, 102));
    EXPECT_FALSE(own_addresses_note_external(own, sender_sock(0, 0, 0, 0, 7654), 102));
    EXPECT_FALSE(own_addresses_note_external(own, sender_sock(203, 0, 113, 6, 0), 102));
    EXPECT_EQ(own.external_count, 1u);

    // Full: the one reported least recently gives way. 203.0.113.5 was
    // reported at 101, the others later.
    for (uint8_t i = 0; i + 1u < OWN_EXTERNAL_ADDRESSES_MAX; ++i)
        EXPECT_TRUE(own_addresses_note_external(own, sender_sock(198, 51, 100, i, 1000), 200 + i));
    // One address was present and the loop added one less than the maximum, so the set is exactly
    // full and nothing has been evicted yet.
    EXPECT_EQ(own.external_count, OWN_EXTERNAL_ADDRESSES_MAX);
    EXPECT_FALSE(own_addresses_note_external(own, sender_sock(198, 51, 100, 0, 1000), 300)) << "refreshed";
    // True also when the set is full: the newcomer replaces the oldest entry and the count stays
    // the same.
    EXPECT_TRUE(own_addresses_note_external(own, sender_sock(192, 0, 2, 99, 1000), 301));
    EXPECT_EQ(own.external_count, OWN_EXTERNAL_ADDRESSES_MAX);
    EXPECT_FALSE(is_own_address(own, sender_sock(203, 0, 113, 5, 40000)));
    EXPECT_TRUE(is_own_address(own, sender_sock(192, 0, 2, 99, 1000)));
    EXPECT_TRUE(is_own_address(own, sender_sock(198, 51, 100, 0, 1000)));
    // The next to go is the one reported at 201.
    EXPECT_TRUE(own_addresses_note_external(own, sender_sock(192, 0, 2, 100, 1000), 302));
    EXPECT_FALSE(is_own_address(own, sender_sock(198, 51, 100, 1, 1000)));
    EXPECT_TRUE(is_own_address(own, sender_sock(198, 51, 100, 2, 1000)));

    // A new bound address keeps what was reported.
    own_addresses_set_bound(own, 0, 7654);
    EXPECT_TRUE(is_own_address(own, sender_sock(192, 0, 2, 99, 1000)));
}

}  // namespace
