// edgepairs: the simulated edges and their sockets.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "edge_wire.h"
#include "flows.h"

using load_clock = std::chrono::steady_clock;

constexpr int MAX_PAIRS = 8192;
// Broadcast keeps a flow of every sender at every edge.
constexpr int MAX_BROADCAST_PAIRS = 1024;
constexpr int64_t MAX_IDLE_EDGES = 2000000;
constexpr int MAX_IDLE_SOCKETS = 4096;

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
    // Open loop: every sender sends at its share of `rate` whatever arrives,
    // with no window; what the gap swallows shows as lost frames.
    bool open_loop = false;
    double seconds = 5;
    bool encrypted = false;
    bool broadcast = false;
    int threads = 1;
    // Every edge registers again this often (spread evenly over the
    // interval), and repeats a registration unanswered for reg_retry_ms (0:
    // never).
    int64_t reg_interval_ms = 20000;
    int64_t reg_retry_ms = 2000;
    // Edges that only register, many to a socket: a table as large as a
    // real supernode's without a socket for each.
    int64_t idle_edges = 0;
    int idle_sockets = 256;
};

// Edge 2p sends and edge 2p+1 receives for pair p.
struct sim_edge {
    int fd = -1;
    uint16_t port = 0;
    mac_address mac{};
    // What the edge got of each sender that sends to it (only its own
    // pair's sender in unicast).
    std::vector<flow_count> flows;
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

// A socket on 127.0.0.1 (or ::1) connected to the server, or -1.
int open_edge_socket(const run_settings& s, uint16_t& port);
// The pairs' sockets; false (and a message) when one cannot be opened.
bool open_edges(edge_set& set, const run_settings& s);
void close_edges(edge_set& set);

// Encrypts the header with a fresh stamp when the community uses encrypted
// headers. The stamp generator and the random source behind the encryption
// are process-wide, so every thread goes through here.
void seal_outgoing(const edge_set& set, uint8_t* buf, std::size_t header_len, std::size_t len);
