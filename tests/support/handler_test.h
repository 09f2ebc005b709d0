// A fixture for tests that hand datagrams to the supernode's handlers and
// read what they send with loopback sockets: the state with its defaults and
// the federation among the communities, and its main socket on an ephemeral
// port of 127.0.0.1, so that every reply leaves from a real address.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "loopback_endpoint.h"
#include "qev/sn_context.h"
#include "qev/wire.h"

class handler_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A record in `t` (the edges of a community, or the federation's
    // supernodes) for the peer at `where`: reached through the main socket,
    // last heard at `last_seen`, purgeable, and with the time stamp history
    // of a peer just registered.
    peer_entry& add_peer_at(peer_table& t, const mac_address& mac, const loopback_endpoint& where,
                            int64_t last_seen);

    // A datagram that the supernode sent into the federation, if it is a
    // REGISTER_SUPER under the federation's static pair: its body.
    std::optional<msg_register_super> federation_registration(std::vector<uint8_t> datagram);
    // The REGISTER_SUPERs among what `at` has waiting (the rest is read and
    // passed over).
    std::vector<msg_register_super> registrations_at(loopback_endpoint& at);

    sn_context ctx;
};
