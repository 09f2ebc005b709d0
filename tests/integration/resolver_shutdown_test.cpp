// Stopping the supernode while its resolver thread waits on a name service
// that never answers: the stop is prompt, the exit status clean, and (in a
// sanitizer build, checked by sn_process) nothing leaks or races on the way
// out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "private_network.h"
#include "sn_process.h"
#include "tsan_test.h"

using namespace std::chrono_literals;

namespace {

// The first name server the C library will ask: the first IPv4
// "nameserver" of /etc/resolv.conf, or 127.0.0.1 when there is none.
std::optional<in_addr> first_name_server() {
    std::ifstream f("/etc/resolv.conf");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream words(line);
        std::string key, value;
        if (!(words >> key >> value) || key != "nameserver") continue;
        in_addr a{};
        if (::inet_pton(AF_INET, value.c_str(), &a) != 1) return std::nullopt;
        return a;
    }
    in_addr a{};
    a.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Puts addr on lo (inside the private network only), unless loopback has it.
bool add_to_loopback(in_addr addr, std::string& why) {
    if ((ntohl(addr.s_addr) >> 24) == 127) return true;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo:53", IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr = addr;
    bool ok = ::ioctl(fd, SIOCSIFADDR, &ifr) == 0;
    if (ok) {
        sin->sin_addr.s_addr = htonl(0xffffffffu);
        ok = ::ioctl(fd, SIOCSIFNETMASK, &ifr) == 0;
    }
    if (!ok) why = std::string("adding the name server's address to lo: ") + std::strerror(errno);
    ::close(fd);
    return ok;
}

// A name server on the address the C library asks. While `answering`, it
// says that no name exists (so that start-up, which resolves -l names
// itself, goes on at once); after that it only counts the queries and
// lets every lookup wait for its time-out.
struct silent_name_server {
    int fd = -1;
    std::atomic<bool> answering{true};
    std::atomic<int> unanswered{0};
    std::atomic<bool> done{false};
    std::thread worker;

    bool open(in_addr addr, std::string& why) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = addr;
        sa.sin_port = htons(53);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            why = std::string("binding the name server: ") + std::strerror(errno);
            return false;
        }
        worker = std::thread([this] { serve(); });
        return true;
    }
    void serve() {
        while (!done) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t q[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 12) continue;
            if (!answering) {
                ++unanswered;
                continue;
            }
            // The query itself, turned into a response: "no such name".
            q[2] = static_cast<uint8_t>(q[2] | 0x80);
            q[3] = static_cast<uint8_t>(0x80 | 3);
            ::sendto(fd, q, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    ~silent_name_server() {
        done = true;
        if (worker.joinable()) worker.join();
        if (fd >= 0) ::close(fd);
    }
};

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

TSAN_TEST(ResolverShutdown, StopDuringANameLookupIsPromptAndClean) {
    QEV_REQUIRE_PRIVATE_NETWORK();
    const auto server_addr = first_name_server();
    if (!server_addr) GTEST_SKIP() << "the first name server is not an IPv4 address";
    std::string why;
    if (!add_to_loopback(*server_addr, why)) GTEST_SKIP() << why;
    silent_name_server ns;
    ASSERT_TRUE(ns.open(*server_addr, why)) << why;

    sn_process p;
    const uint16_t main_port = free_udp_port();
    const uint16_t mgmt_port = free_udp_port();
    ASSERT_TRUE(p.start({"-p", std::to_string(main_port), "-t", std::to_string(mgmt_port), "-l",
                         "nonexistent.invalid:" + std::to_string(free_udp_port())}));
    ASSERT_TRUE(p.wait_for_output("supernode started", 15s)) << p.output();
    EXPECT_NE(p.output().find("successfully created resolver thread"), std::string::npos);
    ns.answering = false;

    // The thread's first round starts at its first wake-up, 5 s in.
    ASSERT_TRUE(within(20s, [&] { return ns.unanswered > 0; })) << p.output();

    const auto t0 = std::chrono::steady_clock::now();
    p.signal(SIGINT);
    const auto status = p.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << p.output();
    EXPECT_EQ(*status, 0) << p.output();
    // Shutdown leaves a stuck lookup after about a second.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    show_output_on_failure(p);
}
