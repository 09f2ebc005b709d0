/*
 * Gives handler tests a peer with a real socket and a way to feed datagrams past the header
 * decryption step. The endpoint's address is fixed at construction and converted on demand to the
 * wire form. dispatch_as_received fills in what reading the header would have established, then
 * lets the intake dispatch the message, whose replies a test collects with next or drain.
 */
#include "loopback_endpoint.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "qev/intake.h"
#include "qev/sn_context.h"
#include "qev/wire.h"

// Both values are copied from sock, which is declared before them and therefore already
// constructed. The descriptor still belongs to sock.
loopback_endpoint::loopback_endpoint() : fd(sock.fd()), port(sock.port()) {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
}

wire_sock loopback_endpoint::wire() const {
    wire_sock w{};
    sockaddr_to_wire_sock(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, w);
    return w;
}

wire_sock loopback_endpoint::udp_sock() const {
    wire_sock w = wire();
    w.transport = SOCK_TRANSPORT_UDP;
    return w;
}

std::optional<std::vector<uint8_t>> loopback_endpoint::next(int wait_ms) {
    return sock.receive(std::chrono::milliseconds(wait_ms));
}

bool loopback_endpoint::silent() {
    // A datagram found here is taken off the socket and lost to a later next or drain.
    return !sock.receive(std::chrono::milliseconds(0));
}

std::vector<std::vector<uint8_t>> loopback_endpoint::drain() {
    std::vector<std::vector<uint8_t>> out;
    uint8_t buf[MAX_DATAGRAM];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // An empty datagram gives 0 and is kept; only a negative result, normally an empty queue,
        // ends the loop.
        if (n < 0) break;
        out.emplace_back(buf, buf + n);
    }
    return out;
}

void expect_loopback_address(const wire_sock& got, const loopback_endpoint& e) {
    EXPECT_EQ(got.family, SOCK_FAMILY_IPV4);
    EXPECT_EQ(got.port, e.port);
    // The 12 bytes not listed are zero, so leftovers behind the IPv4 address fail the comparison
    // too.
    EXPECT_EQ(got.addr, (std::array<uint8_t, 16>{127, 0, 0, 1}));
}

int dispatch_as_received(sn_context& ctx, uint8_t* buf, const std::vector<uint8_t>& bytes,
                         const loopback_endpoint& from, int64_t now, int key_used, uint64_t stamp,
                         const std::array<uint8_t, 16>& trailer_check) {
    // The caller's buf must have room for all of bytes.
    std::memcpy(buf, bytes.data(), bytes.size());
    intake in = intake_begin(reinterpret_cast<const sockaddr*>(&from.addr), sizeof from.addr,
                             ctx.main_sock, buf, bytes.size(), now);
    common_header cmn;
    std::size_t rem = in.len;
    std::size_t idx = 0;
    EXPECT_EQ(decode_common(cmn, in.buf, rem, idx), 0);
    in.comm = ctx.communities.find(cmn.community.data(),
                                   community_key::strnlen_name(cmn.community.data()));
    // For an unknown community or one without encrypted headers, key_used and stamp are ignored.
    if (in.comm && in.comm->header_mode == HEADER_MODE_ENCRYPTED) {
        in.key_used = static_cast<key_used_kind>(key_used);
        in.stamp = stamp;
    }
    in.trailer_check = trailer_check;
    return intake_dispatch(ctx, in);
}
