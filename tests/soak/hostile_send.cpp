// Sending the bad datagrams from many addresses of 127.0.0.0/8, and with an
// IPv6 main socket from as many ports of ::1 (the one IPv6 loopback
// address). Each thread keeps a set of sockets of each family and every so
// often trades one for a socket on an address (or port) not used before, so
// that the supernode meets a stream of new senders as well as persistent
// ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "hostile.h"
#include "spoofed.h"

using namespace std::chrono_literals;

namespace {

constexpr uint64_t DATAGRAMS_PER_NEW_SOURCE = 2048;
// What all senders together may add to the supernode's queue between two
// looks at it: with the queue limit it stays well inside the default
// receive buffer (about 208 KB), whatever the datagrams' sizes. A datagram
// takes its length and about a kilobyte of bookkeeping there.
constexpr uint64_t QUEUE_ALLOWANCE = 96 * 1024;
constexpr uint64_t QUEUED_OVERHEAD = 1024;

// 127.a.b.c for source number n, never 127.0.0.x (the honest edges' net).
uint32_t source_address(uint64_t n) {
    const uint32_t a = static_cast<uint32_t>(1 + (n / (250 * 256)) % 254);
    const uint32_t b = static_cast<uint32_t>((n / 250) % 256);
    const uint32_t c = static_cast<uint32_t>(2 + n % 250);
    return (127u << 24) | (a << 16) | (b << 8) | c;
}

int open_source(uint64_t n) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(source_address(n));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A new ephemeral port of ::1.
int open_source6() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads and forgets what the supernode answered, so that a socket's buffer
// does not stay full.
void discard_answers(int fd) {
    uint8_t buf[2048];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

bool over_limit(const hostile_config& cfg, uint16_t port, bool ipv6) {
    const auto s = read_udp_socket(port, ipv6);
    return s && s->rx_queue > cfg.queue_limit;
}

// Waits while a main socket of the supernode holds more than the limit;
// false once the run is over.
bool wait_for_room(const hostile_config& cfg, hostile_counts& counts, const std::atomic<bool>& stop) {
    bool held = false;
    for (;;) {
        if (!over_limit(cfg, cfg.sn_port, false) && !(cfg.sn_port6 && over_limit(cfg, cfg.sn_port6, true))) break;
        if (stop.load() || std::chrono::steady_clock::now() >= cfg.deadline) return false;
        held = true;
        std::this_thread::sleep_for(200us);
    }
    if (held) counts.holds.fetch_add(1);
    return true;
}

}  // namespace

void hostile_run(const hostile_config& cfg, hostile_counts& counts, unsigned thread_index,
                 const std::atomic<bool>& stop) {
    hostile_gen gen(0x50A4ull * (thread_index + 1), cfg.capture);
    std::vector<int> fds, fds6;
    uint64_t next_source = thread_index;
    auto fresh_socket = [&]() {
        int fd = -1;
        for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
            fd = open_source(next_source);
            next_source += cfg.threads;
        }
        if (fd >= 0) counts.sources.fetch_add(1);
        return fd;
    };
    auto fresh_socket6 = [&]() {
        const int fd = open_source6();
        if (fd >= 0) {
            counts.sources.fetch_add(1);
            counts.sources_v6.fetch_add(1);
        }
        return fd;
    };
    for (unsigned i = 0; i < cfg.sockets_per_thread; ++i) {
        if (int fd = fresh_socket(); fd >= 0) fds.push_back(fd);
        if (!cfg.sn_port6) continue;
        if (int fd = fresh_socket6(); fd >= 0) fds6.push_back(fd);
    }
    if (fds.empty() || (cfg.sn_port6 && fds6.empty())) {
        for (int fd : fds) ::close(fd);
        for (int fd : fds6) ::close(fd);
        return;
    }

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(cfg.sn_port);
    sockaddr_in6 to6{};
    to6.sin6_family = AF_INET6;
    to6.sin6_addr = in6addr_loopback;
    to6.sin6_port = htons(cfg.sn_port6);
    const uint64_t allowance = QUEUE_ALLOWANCE / cfg.threads;
    uint64_t since_look = allowance;
    for (uint64_t n = 0;; ++n) {
        if (stop.load()) break;
        if (since_look >= allowance) {
            if (std::chrono::steady_clock::now() >= cfg.deadline || !wait_for_room(cfg, counts, stop)) break;
            since_look = 0;
        }
        if (counts.sent.fetch_add(1) >= cfg.limit) {
            counts.sent.fetch_sub(1);
            break;
        }
        const hostile_kind kind = cfg.mix[n % cfg.mix.size()];
        int spoofed_fd = -1;
        const std::vector<uint8_t> d = is_spoofed_kind(kind) ? spoofed_datagram(*cfg.world, gen, kind, spoofed_fd)
                                                             : hostile_datagram(gen, kind);
        // Runs of 7 datagrams from one socket; with IPv6 every other run
        // goes from ::1 to the IPv6 socket. The spoofed kinds go over IPv4,
        // some of them from the socket of the address they spoof.
        const bool v6 = cfg.sn_port6 && (n / 7) % 2 == 1 && !is_spoofed_kind(kind);
        std::vector<int>& pool = v6 ? fds6 : fds;
        const int fd = spoofed_fd >= 0 ? spoofed_fd : pool[(n / 14) % pool.size()];
        const auto* dest = v6 ? reinterpret_cast<const sockaddr*>(&to6) : reinterpret_cast<const sockaddr*>(&to);
        const socklen_t dest_len = v6 ? sizeof to6 : sizeof to;
        if (::sendto(fd, d.data(), d.size(), 0, dest, dest_len) != static_cast<ssize_t>(d.size()))
            counts.send_errors.fetch_add(1);
        counts.bytes.fetch_add(d.size());
        if (v6) counts.sent_v6.fetch_add(1);
        counts.by_kind[static_cast<std::size_t>(kind)].fetch_add(1);
        since_look += d.size() + QUEUED_OVERHEAD;
        // A victim's socket is read by its counter, not here.
        if (n % 64 == 0 && spoofed_fd < 0) discard_answers(fd);
        if (n % DATAGRAMS_PER_NEW_SOURCE == DATAGRAMS_PER_NEW_SOURCE - 1) {
            const std::size_t slot = (n / DATAGRAMS_PER_NEW_SOURCE) % pool.size();
            if (int fd2 = v6 ? fresh_socket6() : fresh_socket(); fd2 >= 0) {
                ::close(pool[slot]);
                pool[slot] = fd2;
            }
        }
    }
    for (int fd : fds) ::close(fd);
    for (int fd : fds6) ::close(fd);
}
