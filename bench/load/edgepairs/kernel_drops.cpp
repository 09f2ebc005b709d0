#include "kernel_drops.h"

#include <cinttypes>
#include <cstdio>

bool parse_udp_line(const char* line, udp_socket_line& out) {
    char local_addr[33];
    unsigned port = 0;
    unsigned long long tx = 0;
    unsigned long long rx = 0;
    unsigned long long inode = 0;
    unsigned long long drops = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
    const int got = std::sscanf(line, " %*u: %32[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %*x %llx:%llx %*x:%*x %*x %*u %*u %llu %*u %*x %llu",
                                local_addr, &port, &tx, &rx, &inode, &drops);
    if (got != 6 || port > 65535) return false;
    out.local_port = static_cast<uint16_t>(port);
    out.inode = inode;
    out.rx_queue = rx;
    out.drops = drops;
    return true;
}

void drop_watch_line(drop_watch& w, const udp_socket_line& l) {
    const bool server = l.local_port == w.server_port;
    if (!server && !w.own_ports[l.local_port]) return;
    auto& table = server ? w.server : w.own;
    auto [it, fresh] = table.try_emplace(l.inode);
    if (fresh) it->second.first = w.started ? 0 : l.drops;
    it->second.last = l.drops;
    if (server && l.rx_queue > w.server_rx_queue_max) w.server_rx_queue_max = l.rx_queue;
}

void drop_watch_sample(drop_watch& w) {
    for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
        FILE* f = std::fopen(path, "re");
        if (!f) continue;
        char line[512];
        udp_socket_line l;
        while (std::fgets(line, sizeof line, f))
            if (parse_udp_line(line, l)) drop_watch_line(w, l);
        std::fclose(f);
    }
    w.started = true;
    ++w.samples;
}

uint64_t drops_since_start(const std::unordered_map<uint64_t, drop_count>& sockets) {
    uint64_t sum = 0;
    for (const auto& [inode, c] : sockets) sum += c.last >= c.first ? c.last - c.first : 0;
    return sum;
}
