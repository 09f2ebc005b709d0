// Linux implementation of the operating-system layer.
#include "qev/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

int64_t time_now_seconds() {
    return static_cast<int64_t>(::time(nullptr));
}

void wall_clock_ms(int64_t* sec, int* ms) {
    struct timeval tv{};
    ::gettimeofday(&tv, nullptr);
    *sec = static_cast<int64_t>(tv.tv_sec);
    *ms = static_cast<int>(tv.tv_usec / 1000);
}

local_time_ms local_time_now() {
    local_time_ms out{};
    struct timeval tv{};
    ::gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    ::localtime_r(&secs, &out.tm);
    out.millis = static_cast<int>(tv.tv_usec / 1000);
    return out;
}

std::size_t platform_cpus_allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A mask wider than cpu_set_t (more than 1024 CPUs) fails here; the
    // CPUs online are the best guess then.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        return n > 0 ? static_cast<std::size_t>(n) : 1;
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

bool system_random(void* buf, std::size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = ::getrandom(p + got, len - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

int platform_udp_socket() {
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

int platform_udp_socket6() {
    int sock = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return sock;
    int one = 1;
    if (::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
        const int err = errno;
        ::close(sock);
        errno = err;
        return -1;
    }
    return sock;
}

int platform_bind_ipv6(int sock, const uint8_t (&addr)[16], uint16_t port) {
    struct sockaddr_in6 sa {};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::memcpy(&sa.sin6_addr, addr, 16);
    return ::bind(sock, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
}

int platform_bind_ipv4(int sock, uint32_t ip_host_order, uint16_t port) {
    // No address reuse: UDP has no lingering connections that it would help
    // with, and with it a second supernode (or any process that sets it)
    // could bind the same port and silently take part of the traffic.
    struct sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(ip_host_order);
    return ::bind(sock, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
}

void platform_close(int sock) {
    if (sock >= 0) ::close(sock);
}

namespace {
// An eventfd that a stop request writes to, so that the main loop's wait
// ends at once instead of running out its time-out.
int wake_fd() {
    static int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}
}  // namespace

void platform_wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wake_fd(), &one, sizeof one);
    (void)r;
}

int platform_wait_readable(const int* socks, bool* readable, int count, int timeout_ms) {
    struct pollfd fds[8];
    if (count > 7) count = 7;
    for (int i = 0; i < count; ++i) {
        fds[i].fd = socks[i];
        fds[i].events = POLLIN;
        fds[i].revents = 0;
        readable[i] = false;
    }
    fds[count].fd = wake_fd();
    fds[count].events = POLLIN;
    fds[count].revents = 0;
    int r = ::poll(fds, static_cast<nfds_t>(count + 1), timeout_ms);
    if (r <= 0) return r < 0 ? -1 : 0;
    // A wake-up is taken once: a reload request wakes the loop that goes on
    // running, which must not find the same wake-up again at every wait.
    if (fds[count].revents & POLLIN) {
        uint64_t value = 0;
        ssize_t got = ::read(wake_fd(), &value, sizeof value);
        (void)got;
    }
    int n = 0;
    for (int i = 0; i < count; ++i) {
        if (fds[i].revents & (POLLIN | POLLERR)) {
            readable[i] = true;
            ++n;
        }
    }
    return n;
}
