// edgepairs: the simulated edges, their sockets and their registration.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "edge_wire.h"

using load_clock = std::chrono::steady_clock;

constexpr int MAX_PAIRS = 1024;

struct run_settings {
    // 127.0.0.0/8 or ::1; the edges' sockets are of the same family, on
    // 127.0.0.1 or ::1.
    sockaddr_storage server{};
    socklen_t server_len = 0;
    bool ipv6 = false;
    std::string community = "loadtest";
    int pairs = 1;
    std::size_t payload = 1024;
    double rate = 0;  // frames per second in all; 0: as fast as the window allows
    int window = 64;  // frames in flight in all, split over the pairs
    double seconds = 5;
    bool encrypted = false;
    bool broadcast = false;
    int threads = 1;
};

// Edge 2p sends and edge 2p+1 receives for pair p.
struct sim_edge {
    int fd = -1;
    uint16_t port = 0;
    mac_address mac{};
    uint32_t tap_addr = 0;
    uint32_t cookie = 0;
    // What the edge expects next from the sender of each pair (only its own
    // pair's sender in unicast).
    std::vector<uint64_t> next_seq;
};

struct edge_set {
    std::array<char, COMMUNITY_NAME_SIZE> community{};
    community_keys keys{};
    bool ipv6 = false;  // the edges are on ::1, else on 127.0.0.1
    bool encrypted = false;
    bool broadcast = false;
    int pairs = 0;
    std::vector<sim_edge> edges;
};

inline int sender_of(int pair) { return 2 * pair; }
inline int receiver_of(int pair) { return 2 * pair + 1; }

// The MAC of edge `index`: locally administered, the pair in bytes 3..4 and
// the role (0 sender, 1 receiver) in byte 5.
mac_address edge_mac(int index);
// The edge index a MAC of this scheme names, or -1.
int edge_index_of(const mac_address& mac, int pairs);

// Sockets on 127.0.0.1 (or ::1) connected to the server; false (and a
// message) when one cannot be opened.
bool open_edges(edge_set& set, const run_settings& s);
void close_edges(edge_set& set);

// Encrypts the header with a fresh stamp when the community uses encrypted
// headers. The stamp generator and the random source behind the encryption
// are process-wide, so every thread goes through here.
void seal_outgoing(const edge_set& set, uint8_t* buf, std::size_t header_len, std::size_t len);

bool send_register_super(const edge_set& set, const sim_edge& e);

struct registration_result {
    int acked = 0;
    int naks = 0;
    double ms = 0;  // from the first REGISTER_SUPER to the last ACK
};

// Registers every edge: at most 64 registrations in flight, each retried up
// to 4 times 500 ms apart, 10 s at most in all.
registration_result register_edges(edge_set& set);
