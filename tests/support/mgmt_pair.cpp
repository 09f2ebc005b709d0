/*
 * Opens two UDP sockets on loopback, and keeps the requester's address so that a test can pass it
 * as the sender of a request and then drain the answers.
 */
#include "mgmt_pair.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "qev/platform.h"

mgmt_pair::mgmt_pair() : server(platform_udp_socket()), client(platform_udp_socket()) {
    EXPECT_EQ(platform_bind_ipv4(server, INADDR_LOOPBACK, 0), 0);
    EXPECT_EQ(platform_bind_ipv4(client, INADDR_LOOPBACK, 0), 0);
    socklen_t len = sizeof client_addr;
    // The bind asked for port 0, so the port actually chosen has to be read back.
    EXPECT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&client_addr), &len), 0);
}

mgmt_pair::~mgmt_pair() {
    platform_close(server);
    platform_close(client);
}

std::vector<std::string> mgmt_pair::drain() {
    std::vector<std::string> out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
}
