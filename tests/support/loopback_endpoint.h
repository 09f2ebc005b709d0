// A UDP socket on an ephemeral port of 127.0.0.1 for handler-level tests:
// a peer the supernode's code sends to, with its address in the forms the
// code uses.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "qev/wire_types.h"
#include "sn_process.h"

struct loopback_endpoint {
    udp_client sock;
    sockaddr_in addr{};
    int fd = -1;
    uint16_t port = 0;

    loopback_endpoint();

    // The address as the intake reports a sender (transport 0).
    wire_sock wire() const;
    // The address as a decoded message carries it (transport UDP).
    wire_sock udp_sock() const;

    // The next datagram within wait_ms, or nothing.
    std::optional<std::vector<uint8_t>> next(int wait_ms = 1000);
    // Nothing is waiting. Loopback delivery is done when sendto returns, so
    // this is reliable right after a send.
    bool silent();
    // Every datagram waiting, in order of arrival, without blocking.
    std::vector<std::vector<uint8_t>> drain();
};

// got is 127.0.0.1 and the endpoint's port.
void expect_loopback_address(const wire_sock& got, const loopback_endpoint& e);

struct sn_context;

// Hands `bytes` arriving from `from` to the product's intake as if their
// header had just been read: plain, or in a community with encrypted headers
// decrypted with `key_used` and carrying `stamp` (and `trailer_check` as the
// registration trailer's hash). The copy goes into buf. Returns what the
// intake returns.
int dispatch_as_received(sn_context& ctx, uint8_t* buf, const std::vector<uint8_t>& bytes,
                         const loopback_endpoint& from, int64_t now, int key_used, uint64_t stamp,
                         const std::array<uint8_t, 16>& trailer_check = {});
