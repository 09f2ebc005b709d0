// A supernode of the federation played by a tool: it joins the supernode
// under test with a REGISTER_SUPER in the federation, answers each of its
// REGISTER_SUPERs with an ACK that carries the cookie (so that it counts as
// a confirmed member once that is asked for), and builds what a member may
// send: registrations it forwards (flags 0x60) and PEER_INFOs.
//
// Its messages carry time stamps of its own generator, so that it can be
// served from a thread beside senders that use the product's.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "qev/wire.h"
#include "victims.h"

// Stamps that only grow, safe to take from any thread.
struct stamp_source {
    std::atomic<uint64_t> last{0};
    uint64_t next();
};

// The REGISTER_SUPER of `mac` in `federation` ("*name") as a supernode
// sends it, sealed under the federation's pair: a join.
std::vector<uint8_t> federation_join(const federation_keys& federation, const mac_address& mac, uint32_t cookie,
                                     stamp_source& stamps);

struct played_supernode {
    int fd = -1;
    uint16_t port = 0;
    mac_address mac{};
    federation_keys federation;
    uint16_t sn_port = 0;  // the supernode under test on 127.0.0.1
    stamp_source stamps;
    std::atomic<uint64_t> registrations_answered{0};
    std::atomic<uint64_t> received{0};  // every datagram from the supernode

    played_supernode() = default;
    played_supernode(const played_supernode&) = delete;
    played_supernode& operator=(const played_supernode&) = delete;
    ~played_supernode();

    // Binds 127.x.y.z (host order) on an ephemeral port, in the federation
    // named "*name"; false on failure.
    bool open(uint32_t address, const mac_address& own_mac, const std::string& federation_name,
              uint16_t supernode_port);
    bool send(const std::vector<uint8_t>& d) const;
    bool send_join();
    // Reads what has arrived (up to `budget` datagrams, waiting at most
    // `timeout_ms` for the first) and answers each REGISTER_SUPER of the
    // supernode with an ACK; returns how many were read.
    std::size_t serve(int timeout_ms, std::size_t budget = 256);

    // A registration of `edge` in `community` (plain header) forwarded as
    // from an edge of ours at `edge_sock`.
    std::vector<uint8_t> forwarded_registration(const std::string& community, const mac_address& edge,
                                                const wire_sock& edge_sock) const;
    // A PEER_INFO (plain header) telling `asker`, an edge of the supernode
    // under test, where `peer` lives.
    std::vector<uint8_t> peer_info(const std::string& community, const mac_address& asker, const mac_address& peer,
                                   const wire_sock& peer_sock) const;
};
