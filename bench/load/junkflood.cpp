// Floods a supernode on loopback with datagrams that look encrypted but
// that no community's keys decrypt, from many source addresses at once:
// one socket bound to each of 127.0.x.y. Bounded in count and in time.
//
//   junkflood --server 127.0.0.1:PORT [--sources N] [--count C] [--seconds S] [--size B]
//
// Prints one line: sent=... seconds=... pps=... send_errors=...
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "only_loopback.h"

namespace {

struct flood_options {
    sockaddr_in server{};
    int sources = 256;
    long count = 5'000'000;
    double seconds = 5;
    int size = 100;
};

bool parse_server(const char* text, sockaddr_in& out) {
    std::string s(text);
    const auto colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(std::atoi(s.c_str() + colon + 1)));
    if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &out.sin_addr) != 1) return false;
    // Loopback only.
    return (ntohl(out.sin_addr.s_addr) >> 24) == 127;
}

bool parse(int argc, char** argv, flood_options& o) {
    bool have_server = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--server") have_server = parse_server(v, o.server);
        else if (k == "--sources") o.sources = std::atoi(v);
        else if (k == "--count") o.count = std::atol(v);
        else if (k == "--seconds") o.seconds = std::atof(v);
        else if (k == "--size") o.size = std::atoi(v);
        else return false;
    }
    return have_server && o.sources > 0 && o.sources <= 60000 && o.count > 0 &&
           o.seconds > 0 && o.seconds <= 600 && o.size >= 24 && o.size <= 1400;
}

// A socket bound to the n-th source address, 127.0.x.y with y from 2.
int source_socket(int n) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>((n / 250) << 8) |
                              static_cast<uint32_t>(n % 250 + 2));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (!only_loopback_or_refuse("junkflood")) return 3;
    flood_options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: junkflood --server 127.0.0.1:PORT [--sources N] [--count C] "
                     "[--seconds S] [--size B]\n");
        return 2;
    }
    std::vector<int> socks;
    for (int i = 0; i < o.sources; ++i) {
        const int fd = source_socket(i);
        if (fd < 0) {
            std::perror("junkflood: socket");
            return 1;
        }
        socks.push_back(fd);
    }
    std::mt19937_64 rng(12345);
    std::vector<uint8_t> datagram(static_cast<std::size_t>(o.size));
    long sent = 0;
    long errors = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(o.seconds);
    while (sent < o.count) {
        if ((sent & 1023) == 0 && std::chrono::steady_clock::now() >= deadline) break;
        // Fresh random bytes each time; byte 0 is never the protocol
        // version, so the header is taken for an encrypted one.
        for (std::size_t i = 0; i < datagram.size(); i += 8) {
            const uint64_t r = rng();
            std::memcpy(datagram.data() + i, &r, std::min<std::size_t>(8, datagram.size() - i));
        }
        datagram[0] = 0x80;
        const int fd = socks[static_cast<std::size_t>(sent % o.sources)];
        if (::sendto(fd, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&o.server), sizeof o.server) < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) ++errors;
        }
        ++sent;
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("sent=%ld seconds=%.2f pps=%.0f send_errors=%ld sources=%d\n", sent, secs,
                secs > 0 ? static_cast<double>(sent) / secs : 0.0, errors, o.sources);
    for (int fd : socks) ::close(fd);
    return 0;
}
