// A network of the test's own: the calling process (and every process it
// starts from then on) moves into a new network namespace in which only
// the loopback interface exists and is up. Tests that send hostile traffic,
// or that let the supernode federate with addresses taken from datagrams,
// call this first, so that nothing the supernode is tricked into sending can
// leave the machine.
#pragma once

#include <string>

// true once the process is in a namespace of its own with `lo` up; false
// (with the reason in `why`) when the system does not allow it.
bool enter_private_network(std::string& why);

// For the first line of such a test: skips the test where no private
// network can be had, rather than running it on the machine's network.
#define QEV_REQUIRE_PRIVATE_NETWORK()                                        \
    do {                                                                     \
        std::string qev_why_;                                                \
        if (!enter_private_network(qev_why_)) GTEST_SKIP() << qev_why_;      \
    } while (0)

// For fixtures whose members open sockets or start supernodes: declared as
// the first member, it moves the process into the private network before
// the others are made; the fixture's SetUp skips when it could not.
struct private_network_member {
    std::string why;
    bool entered = enter_private_network(why);
};
