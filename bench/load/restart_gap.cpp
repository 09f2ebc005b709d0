// restart_gap: how long a supernode restarted under the stand-in for the
// service manager's file-descriptor store (fd_store_host) answers nothing,
// and whether anything sent meanwhile is lost.
//
//   restart_gap [--supernode PATH] [--runs N] [--workers N] [--list FILE] [--interval-us N]
//
// One sender on 127.0.0.1 sends a REGISTER_SUPER with a fresh cookie every
// --interval-us (default 200) to a supernode on free loopback ports; after
// a steady start the supernode is restarted (SIGTERM, wait, start with the
// stored sockets). The gap of a run is the longest pause between two
// consecutive answers: from the old process's last answer to the new one's
// first, the frames that waited in the socket included, which come in a
// burst. Printed per run, then the median and the spread; and every cookie
// without an answer (lost). Bounded: at most 10 s of sending per run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "edge_wire.h"
#include "fd_store_host.h"
#include "qev/wire.h"
#include "sn_process.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct options {
    int runs = 7;
    std::string workers = "1";
    std::string list;
    long interval_us = 200;
};

struct run_result {
    double gap_ms = 0;
    std::size_t sent = 0;
    std::size_t answered = 0;
};

bool read_options(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) return false;
        if (a == "--supernode")
            use_supernode_binary(v);
        else if (a == "--runs")
            o.runs = std::max(1, std::min(100, std::atoi(v)));
        else if (a == "--workers")
            o.workers = v;
        else if (a == "--list")
            o.list = v;
        else if (a == "--interval-us")
            o.interval_us = std::max(20L, std::min(100000L, std::atol(v)));
        else
            return false;
        ++i;
    }
    return true;
}

int loopback_sender(uint16_t& own_port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    const int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    own_port = ntohs(sa.sin_port);
    return fd;
}

// The cookie of an ACK, or 0.
uint32_t ack_cookie(const uint8_t* buf, std::size_t n) {
    common_header hdr{};
    std::size_t rem = n, idx = 0;
    if (decode_common(hdr, buf, rem, idx) != 0 || hdr.msg_type != MSG_TYPE_REGISTER_SUPER_ACK) return 0;
    msg_register_super_ack ack{};
    static uint8_t sn_list[SN_LIST_MAX_BYTES];
    decode_register_super_ack(ack, hdr, sn_list, buf, rem, idx);
    return ack.cookie;
}

bool one_run(const options& o, run_result& r) {
    const uint16_t port = free_udp_port();
    const uint16_t mgmt = free_udp_port();
    std::vector<std::string> args;
    if (!o.list.empty()) args = {"-c", o.list};
    for (const char* a : {"-p", "-t"}) args.push_back(a), args.push_back(std::to_string(a[1] == 'p' ? port : mgmt));
    args.insert(args.end(), {"-F", "gapfed", "--management-password", "gap", "--workers", o.workers});
    fd_store_host host;
    if (!host.ok() || !host.start(args) || !host.process().wait_for_output("supernode started", std::chrono::seconds(30)))
        return false;

    uint16_t own = 0;
    const int fd = loopback_sender(own);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const auto community = community_field("gap");
    const mac_address mac = {0x02, 0, 0, 0x6a, 0, 1};

    std::atomic<bool> sending{true};
    std::vector<clock_type::time_point> answers;
    std::vector<uint32_t> cookies;
    std::thread receiver([&] {
        uint8_t buf[MAX_DATAGRAM];
        const auto end_by = clock_type::now() + std::chrono::seconds(12);
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 300) <= 0) {
                if (!sending.load() || clock_type::now() > end_by) return;
                continue;
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) continue;
            if (const uint32_t c = ack_cookie(buf, static_cast<std::size_t>(n))) {
                answers.push_back(clock_type::now());
                cookies.push_back(c);
            }
        }
    });

    const auto interval = std::chrono::microseconds(o.interval_us);
    const auto begin = clock_type::now();
    const auto restart_at = begin + std::chrono::milliseconds(300);
    bool restarted = false;
    clock_type::time_point stop_after = begin + std::chrono::seconds(10);
    auto next = begin;
    uint32_t cookie = 1;
    std::thread restarter;
    std::atomic<bool> restart_done{false};
    while (clock_type::now() < stop_after) {
        uint8_t buf[256];
        const std::size_t len = build_register_super(buf, community, mac, cookie++, 0x0a000001u);
        ::sendto(fd, buf, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ++r.sent;
        if (!restarted && clock_type::now() >= restart_at) {
            restarted = true;
            restarter = std::thread([&] {
                host.restart();
                host.process().wait_for_output("supernode started", std::chrono::seconds(30));
                restart_done = true;
            });
        }
        if (restart_done.load() && stop_after > clock_type::now() + std::chrono::milliseconds(400))
            stop_after = clock_type::now() + std::chrono::milliseconds(400);
        next += interval;
        std::this_thread::sleep_until(next);
    }
    if (restarter.joinable()) restarter.join();
    sending = false;
    receiver.join();
    ::close(fd);
    host.stop();

    std::sort(cookies.begin(), cookies.end());
    r.answered = static_cast<std::size_t>(std::unique(cookies.begin(), cookies.end()) - cookies.begin());
    for (std::size_t i = 1; i < answers.size(); ++i)
        r.gap_ms = std::max(r.gap_ms, std::chrono::duration<double, std::milli>(answers[i] - answers[i - 1]).count());
    return restart_done.load();
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!read_options(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: restart_gap [--supernode PATH] [--runs N] [--workers N] [--list FILE] "
                     "[--interval-us N]\n");
        return 2;
    }
    std::vector<double> gaps;
    std::size_t lost = 0;
    for (int i = 0; i < o.runs; ++i) {
        run_result r;
        if (!one_run(o, r)) {
            std::fprintf(stderr, "restart_gap: run %d: the supernode did not start or restart\n", i + 1);
            return 1;
        }
        gaps.push_back(r.gap_ms);
        lost += r.sent - r.answered;
        std::printf("run %d: gap %.1f ms, sent %zu, answered %zu\n", i + 1, r.gap_ms, r.sent, r.answered);
        std::fflush(stdout);
    }
    std::sort(gaps.begin(), gaps.end());
    std::printf("gap: median %.1f ms, min %.1f, max %.1f over %zu runs; unanswered %zu\n", gaps[gaps.size() / 2],
                gaps.front(), gaps.back(), gaps.size(), lost);
    return 0;
}
