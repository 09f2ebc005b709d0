#include "soak.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

const std::vector<soak_community>& soak_communities() {
    static const std::vector<soak_community> list = {
        {"soakplain", community_kind::plain},
        {"soaksecret", community_kind::encrypted},
        {"soakusers", community_kind::users},
    };
    return list;
}

const std::vector<user_identity>& soak_users() {
    static const std::vector<user_identity> users = [] {
        std::vector<user_identity> v;
        for (int i = 0; i < 16; ++i) {
            const std::string name = "soaker" + std::to_string(i);
            v.push_back(make_user(name, private_key_from(name), SOAK_FEDERATION));
        }
        return v;
    }();
    return users;
}

std::string soak_community_list() {
    std::string text;
    for (const soak_community& c : soak_communities()) {
        text += c.name + "\n";
        if (c.kind == community_kind::users)
            for (const user_identity& u : soak_users()) text += user_line(u) + "\n";
    }
    // With the prefix "flood-" the last line of the list is "flood-.*".
    return text + FLOOD_PREFIX + ".*\n";
}

void capture_ring::put(const std::vector<uint8_t>& datagram, clock::time_point now) {
    std::lock_guard<std::mutex> g(lock);
    slots[next] = datagram;
    taken_at[next] = now;
    next = (next + 1) % slots.size();
    if (filled < slots.size()) ++filled;
}

bool capture_ring::take(std::size_t pick, std::vector<uint8_t>& out, clock::time_point now) {
    std::lock_guard<std::mutex> g(lock);
    if (filled == 0) return false;
    const std::size_t slot = pick % filled;
    if (now - taken_at[slot] < MIN_AGE) return false;
    out = slots[slot];
    return true;
}

std::optional<udp_socket_state> read_udp_socket(uint16_t port, bool ipv6) {
    FILE* f = std::fopen(ipv6 ? "/proc/net/udp6" : "/proc/net/udp", "r");
    if (!f) return std::nullopt;
    char line[512];
    std::optional<udp_socket_state> found;
    if (!std::fgets(line, sizeof line, f)) {  // the column titles
        std::fclose(f);
        return found;
    }
    while (!found && std::fgets(line, sizeof line, f)) {
        unsigned local_port = 0;
        unsigned long tx = 0, rx = 0;
        unsigned long long drops = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
        // (an IPv6 address is 32 hex digits, too many for a number)
        if (std::sscanf(line,
                        " %*u: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %*x %lx:%lx %*x:%*x %*x %*u %*u %*u %*u %*x %llu",
                        &local_port, &tx, &rx, &drops) != 4)
            continue;
        // The table shows the port in hexadecimal, in host order: 1F90 is read as 8080 and
        // compares directly with port.
        if (local_port == port) found = udp_socket_state{rx, drops};
    }
    std::fclose(f);
    return found;
}

void enlarge_receive_buffer(int fd, int bytes) {
    // SO_RCVBUFFORCE needs CAP_NET_ADMIN. Without it the plain option is tried, which the system
    // limit caps, so the buffer may end up smaller than asked.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool send_to_loopback(int fd, uint16_t port, const std::vector<uint8_t>& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(d.size());
}
