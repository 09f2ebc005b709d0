// edgepairs: the kernel's count of datagrams it dropped at a UDP socket
// (the drops column of /proc/net/udp and /proc/net/udp6), for the server's
// sockets and for the tool's own. A socket is known by its inode: one that
// appears during the run (a restarted server binds anew) counts from 0, one
// that goes keeps what it had dropped by the last sample.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct udp_socket_line {
    uint16_t local_port = 0;
    uint64_t inode = 0;
    uint64_t rx_queue = 0;  // bytes waiting to be read
    uint64_t drops = 0;
};

// One line of /proc/net/udp or udp6 (not the heading); false when it is not
// one.
bool parse_udp_line(const char* line, udp_socket_line& out);

struct drop_count {
    uint64_t first = 0;  // at the first sample that saw the socket (0 for one born during the run)
    uint64_t last = 0;
};

struct drop_watch {
    uint16_t server_port = 0;
    std::vector<bool> own_ports = std::vector<bool>(65536);  // the tool's sockets
    bool started = false;
    std::unordered_map<uint64_t, drop_count> server;
    std::unordered_map<uint64_t, drop_count> own;
    uint64_t server_rx_queue_max = 0;
    uint64_t samples = 0;
};

// Takes one line into the watch.
void drop_watch_line(drop_watch& w, const udp_socket_line& l);
// Reads both tables; the first call sets the baseline.
void drop_watch_sample(drop_watch& w);
// What the server's sockets, and the tool's, dropped since the baseline.
uint64_t drops_since_start(const std::unordered_map<uint64_t, drop_count>& sockets);
