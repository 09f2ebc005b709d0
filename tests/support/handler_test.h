// A fixture for tests that hand datagrams to the supernode's handlers and
// read what they send with loopback sockets: the state with its defaults and
// the federation among the communities, and its main socket on an ephemeral
// port of 127.0.0.1, so that every reply leaves from a real address.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "loopback_endpoint.h"
#include "qev/sn_context.h"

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

    sn_context ctx;
};
