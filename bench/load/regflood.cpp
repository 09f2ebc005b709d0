// regflood: a flood of REGISTER_SUPERs as a spoofing sender would make it,
// each with a new edge MAC and a new community name, from many source
// addresses of 127.0.0.0/8, at the highest rate the sockets take, for a
// bounded time and count. It sends only to a server on 127.0.0.0/8 and reads
// nothing but drains what comes back.
//
//   regflood --server 127.0.0.1:PORT [--seconds S] [--max-count N] [--sources K]
//            [--same-community NAME]
//
// Prints one line: sent=N seconds=S rate=R send_errors=E replies=A
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qev/wire.h"

#include "only_loopback.h"

namespace {

struct settings {
    sockaddr_in server{};
    double seconds = 10;
    unsigned long long max_count = 100000000ULL;
    int sources = 64;
    std::string same_community;  // empty: a new community per registration
};

bool parse_server(const char* text, sockaddr_in& out) {
    const char* colon = std::strrchr(text, ':');
    if (!colon) return false;
    std::string host(text, colon);
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(std::atoi(colon + 1)));
    if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) != 1) return false;
    // Loopback only: this is a hostile load.
    return (ntohl(out.sin_addr.s_addr) >> 24) == 127 && out.sin_port != 0;
}

bool parse(int argc, char** argv, settings& s) {
    bool have_server = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* v = argv[i + 1];
        if (key == "--server") have_server = parse_server(v, s.server);
        else if (key == "--seconds") s.seconds = std::atof(v);
        else if (key == "--max-count") s.max_count = std::strtoull(v, nullptr, 10);
        else if (key == "--sources") s.sources = std::atoi(v);
        else if (key == "--same-community") s.same_community = v;
        else return false;
    }
    return have_server && s.seconds > 0 && s.seconds <= 600 && s.sources > 0 && s.sources <= 4096;
}

// Sockets bound to 127.0.x.y, one per source address.
std::vector<int> open_sources(int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl((127u << 24) | (static_cast<uint32_t>(i + 2) & 0xFFFFu) << 0 | (1u << 16));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            continue;
        }
        fds.push_back(fd);
    }
    return fds;
}

std::size_t build(uint8_t* buf, unsigned long long n, const settings& s) {
    common_header h;
    h.ttl = 2;
    h.msg_type = MSG_TYPE_REGISTER_SUPER;
    char name[20] = {};
    if (s.same_community.empty())
        std::snprintf(name, sizeof name, "f%llx", n);
    else
        std::snprintf(name, sizeof name, "%s", s.same_community.c_str());
    std::memcpy(h.community.data(), name, sizeof name);
    msg_register_super reg;
    reg.cookie = static_cast<uint32_t>(n);
    reg.edge_mac = {0x02, static_cast<uint8_t>(n >> 32), static_cast<uint8_t>(n >> 24),
                    static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    reg.tap_addr = 0x0A000000u | static_cast<uint32_t>(n & 0xFFFFFF);
    reg.tap_prefix = 8;
    std::size_t len = 0;
    encode_register_super(buf, len, h, reg);
    return len;
}

unsigned long long drain(const std::vector<int>& fds) {
    unsigned long long got = 0;
    uint8_t buf[MAX_DATAGRAM];
    for (int fd : fds)
        while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++got;
    return got;
}

}  // namespace

int main(int argc, char** argv) {
    if (!only_loopback_or_refuse("regflood")) return 3;
    settings s;
    if (!parse(argc, argv, s)) {
        std::fprintf(stderr,
                     "usage: regflood --server 127.x.y.z:PORT [--seconds S<=600] [--max-count N] "
                     "[--sources K<=4096] [--same-community NAME]\n");
        return 2;
    }
    const std::vector<int> fds = open_sources(s.sources);
    if (fds.empty()) {
        std::fprintf(stderr, "regflood: no source socket\n");
        return 1;
    }
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto end = start + std::chrono::duration<double>(s.seconds);
    unsigned long long sent = 0, errors = 0, replies = 0;
    uint8_t buf[MAX_DATAGRAM];
    while (sent < s.max_count) {
        if ((sent & 1023) == 0) {
            replies += drain(fds);
            if (clock::now() >= end) break;
        }
        const std::size_t len = build(buf, sent, s);
        const int fd = fds[sent % fds.size()];
        if (::sendto(fd, buf, len, 0, reinterpret_cast<const sockaddr*>(&s.server), sizeof s.server) < 0) {
            ++errors;
            // A full socket buffer: let the server catch up a little.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1);
        }
        ++sent;
    }
    replies += drain(fds);
    const double secs = std::chrono::duration<double>(clock::now() - start).count();
    std::printf("sent=%llu seconds=%.1f rate=%.0f send_errors=%llu replies=%llu\n", sent, secs,
                secs > 0 ? static_cast<double>(sent) / secs : 0.0, errors, replies);
    for (int fd : fds) ::close(fd);
    return 0;
}
