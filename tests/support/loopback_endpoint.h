// A UDP socket on an ephemeral port of 127.0.0.1 for handler-level tests:
// a peer the supernode's code sends to, with its address in the forms the
// code uses.
#pragma once

#include <netinet/in.h>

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

struct intake;
struct peer_entry;
struct sn_context;

// The intake record process_udp would hand a handler for `bytes` arriving
// from `from`: copied into buf, common header decoded and its ttl already
// decremented, the community found by name, `sn` as the sender's supernode
// record. In a community with encrypted headers the datagram counts as
// decrypted with `key_used` and carrying `stamp`.
intake intake_as_received(sn_context& ctx, uint8_t* buf, const std::vector<uint8_t>& bytes,
                          const loopback_endpoint& from, int64_t now, peer_entry* sn, int key_used,
                          uint64_t stamp);
