// The two ends of the management port for unit tests: the socket the
// supernode answers from and a requester, both on ephemeral ports of
// 127.0.0.1. Loopback delivery completes inside sendto, so draining right
// after a call sees every datagram it sent.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

struct mgmt_pair {
    int server = -1;
    int client = -1;
    sockaddr_in client_addr{};

    mgmt_pair();
    ~mgmt_pair();
    mgmt_pair(const mgmt_pair&) = delete;
    mgmt_pair& operator=(const mgmt_pair&) = delete;

    const sockaddr* requester() const { return reinterpret_cast<const sockaddr*>(&client_addr); }
    // Every datagram waiting at the requester, in order, without blocking.
    std::vector<std::string> drain();
};
