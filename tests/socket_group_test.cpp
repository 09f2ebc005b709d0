// The main sockets: a lone socket as ever, a group spread by the source of
// each datagram, and the lock that keeps a second supernode off the port.
#include "qev/socket_group.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "log_capture.h"
#include "private_network.h"
#include "sn_process.h"

namespace {

constexpr uint32_t LOOPBACK = 0x7f000001u;

int socket_option(int fd, int option) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, option, &value, &len), 0);
    return value;
}

uint16_t bound_port(int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    return ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(sa).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(sa).sin_port);
}

std::array<uint8_t, 16> ipv6_loopback() {
    std::array<uint8_t, 16> a{};
    a[15] = 1;
    return a;
}

// A sender: a socket of its own, so a source address and port of its own.
struct sender {
    int fd = -1;
    int family = AF_INET;
    std::string key;  // "address port", as the receiver sees it
    std::size_t expected = 0;  // the member the model picks
};

void close_senders(std::vector<sender>& senders) {
    for (sender& s : senders) ::close(s.fd);
    senders.clear();
}

// A sender bound to an address of loopback (IPv4: any of 127/8) and an
// ephemeral port; with `options`, its IPv4 header is longer than the least
// (three no-operation options and the end of the list), so its UDP header
// is farther in.
sender make_sender(int family, uint32_t ip4, std::size_t count, bool options = false) {
    sender s;
    s.family = family;
    s.fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(s.fd, 0);
    const uint8_t nop_options[4] = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_END};
    if (options) {
        EXPECT_EQ(::setsockopt(s.fd, IPPROTO_IP, IP_OPTIONS, nop_options, sizeof nop_options), 0);
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(ip4);
        EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        const uint16_t port = bound_port(s.fd);
        inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
        s.key = std::string(text) + " " + std::to_string(port);
        s.expected = socket_group_pick4(ip4, port, count);
    } else {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        const auto lo = ipv6_loopback();
        std::memcpy(&sa.sin6_addr, lo.data(), 16);
        EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        const uint16_t port = bound_port(s.fd);
        inet_ntop(AF_INET6, &sa.sin6_addr, text, sizeof text);
        s.key = std::string(text) + " " + std::to_string(port);
        s.expected = socket_group_pick6(lo, port, count);
    }
    return s;
}

bool send_one(const sender& s, uint16_t port, int seq) {
    sockaddr_storage to{};
    socklen_t len = 0;
    if (s.family == AF_INET) {
        auto& sa = reinterpret_cast<sockaddr_in&>(to);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(LOOPBACK);
        len = sizeof sa;
    } else {
        auto& sa = reinterpret_cast<sockaddr_in6&>(to);
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        const auto lo = ipv6_loopback();
        std::memcpy(&sa.sin6_addr, lo.data(), 16);
        len = sizeof sa;
    }
    return ::sendto(s.fd, &seq, sizeof seq, 0, reinterpret_cast<sockaddr*>(&to), len) == sizeof seq;
}

// Which socket of `fds` each sender's datagrams reached ("address port" ->
// indexes of fds), reading until `expected` datagrams came or 5 s passed.
std::map<std::string, std::set<std::size_t>> receive_on(const std::vector<int>& fds, std::size_t expected) {
    std::map<std::string, std::set<std::size_t>> seen;
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got < expected && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> p;
        for (int fd : fds) p.push_back({fd, POLLIN, 0});
        if (::poll(p.data(), p.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < p.size(); ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            int seq = 0;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            if (::recvfrom(fds[i], &seq, sizeof seq, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len) < 0)
                continue;
            char text[INET6_ADDRSTRLEN] = {};
            uint16_t port = 0;
            if (from.ss_family == AF_INET) {
                const auto& sa = reinterpret_cast<sockaddr_in&>(from);
                inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
                port = ntohs(sa.sin_port);
            } else {
                const auto& sa = reinterpret_cast<sockaddr_in6&>(from);
                inet_ntop(AF_INET6, &sa.sin6_addr, text, sizeof text);
                port = ntohs(sa.sin6_port);
            }
            seen[std::string(text) + " " + std::to_string(port)].insert(i);
            ++got;
        }
    }
    return seen;
}

std::vector<int> members(const socket_group& g) {
    return {g.fds.begin(), g.fds.begin() + static_cast<std::ptrdiff_t>(g.count)};
}

}  // namespace

TEST(OpenUdpSocket, BindsOrLogsWhyNot) {
    uint16_t port = free_udp_port();
    int sock = open_udp_socket(port, LOOPBACK);
    ASSERT_GE(sock, 0);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    EXPECT_EQ(ntohs(sa.sin_port), port);
    EXPECT_EQ(ntohl(sa.sin_addr.s_addr), LOOPBACK);

    // A second socket on the same port and address is refused: the first
    // one has address reuse, but a UDP port is only shared when both ask.
    int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    uint16_t taken = free_udp_port();
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(taken);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
    log_capture log(LOG_ERROR);
    EXPECT_EQ(open_udp_socket(taken, 0), -1);
    EXPECT_TRUE(log.contains("ERROR: Bind error on local port " + std::to_string(taken) +
                             " [Address already in use]\n"))
        << log.text();
    ::close(blocker);
    ::close(sock);
}

// One worker binds its socket as a lone socket always was: no reuse option
// of any kind, no lock. More bind that many on the one port, each sharing
// it through SO_REUSEPORT, behind the lock.
TEST(SocketGroup, OnlyAGroupSetsThePortReuseOption) {
    const struct {
        int family;
        std::size_t count;
    } cases[] = {{AF_INET, 1}, {AF_INET, 4}, {AF_INET6, 1}, {AF_INET6, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.family) + " x" + std::to_string(c.count));
        if (c.family == AF_INET6)
            if (const std::string why = ipv6_loopback_missing(); !why.empty()) GTEST_SKIP() << why;
        socket_group g;
        const uint16_t port = free_udp_port();
        ASSERT_EQ(c.family == AF_INET ? socket_group_open4(g, c.count, LOOPBACK, port)
                                      : socket_group_open6(g, c.count, ipv6_loopback(), port),
                  0);
        ASSERT_EQ(g.count, c.count);
        for (int fd : members(g)) {
            EXPECT_EQ(bound_port(fd), port);
            EXPECT_EQ(socket_option(fd, SO_REUSEPORT), c.count > 1 ? 1 : 0);
            EXPECT_EQ(socket_option(fd, SO_REUSEADDR), 0);
        }
        EXPECT_EQ(g.lock >= 0, c.count > 1);
        socket_group_close(g);
        EXPECT_EQ(g.count, 0u);
        EXPECT_EQ(g.lock, -1);
    }
}

// Many senders to a group of four on loopback: every member gets some, each
// sender all its datagrams on one member, and that member is the one the
// model of the program picks, so the program hashes the source address and
// port that the packet carries. Senders that differ only in the port,
// senders on many addresses of 127/8, and senders whose IPv4 header
// carries options.
TEST(SocketGroup, SpreadsSendersAndKeepsEachOnOneMember) {
    constexpr std::size_t COUNT = 4;
    constexpr std::size_t SENDERS = 96;
    constexpr int DATAGRAMS_EACH = 3;
    const struct {
        const char* name;
        int family;
        bool many_addresses;
        bool options;
    } cases[] = {{"IPv4 ports", AF_INET, false, false},
                 {"IPv4 addresses", AF_INET, true, false},
                 {"IPv4 header options", AF_INET, false, true},
                 {"IPv6 ports", AF_INET6, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.family == AF_INET6)
            if (const std::string why = ipv6_loopback_missing(); !why.empty()) GTEST_SKIP() << why;
        socket_group g;
        const uint16_t port = free_udp_port();
        ASSERT_EQ(c.family == AF_INET ? socket_group_open4(g, COUNT, LOOPBACK, port)
                                      : socket_group_open6(g, COUNT, ipv6_loopback(), port),
                  0);
        std::vector<sender> senders;
        for (std::size_t i = 0; i < SENDERS; ++i)
            senders.push_back(make_sender(c.family, c.many_addresses ? LOOPBACK + 1 + static_cast<uint32_t>(i) : LOOPBACK,
                                          COUNT, c.options));
        for (int round = 0; round < DATAGRAMS_EACH; ++round)
            for (const sender& s : senders) ASSERT_TRUE(send_one(s, port, round));

        const auto seen = receive_on(members(g), SENDERS * DATAGRAMS_EACH);
        std::vector<std::size_t> per_member(COUNT, 0);
        for (const sender& s : senders) {
            const auto it = seen.find(s.key);
            ASSERT_NE(it, seen.end()) << s.key << " reached no member";
            ASSERT_EQ(it->second.size(), 1u) << s.key << " reached more than one member";
            EXPECT_EQ(*it->second.begin(), s.expected) << s.key;
            ++per_member[*it->second.begin()];
        }
        for (std::size_t m = 0; m < COUNT; ++m) EXPECT_GT(per_member[m], 0u) << "member " << m << " got nothing";
        close_senders(senders);
        socket_group_close(g);
    }
}

// A socket of the same user that joins the group later is admitted by the
// kernel, but the program picks only among the group's own members.
TEST(SocketGroup, ALaterSocketOfTheSameUserReceivesNothing) {
    constexpr std::size_t COUNT = 4;
    socket_group g;
    const uint16_t port = free_udp_port();
    ASSERT_EQ(socket_group_open4(g, COUNT, LOOPBACK, port), 0);
    const int intruder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ASSERT_EQ(::setsockopt(intruder, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(LOOPBACK);
    ASSERT_EQ(::bind(intruder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    std::vector<sender> senders;
    for (std::size_t i = 0; i < 64; ++i) senders.push_back(make_sender(AF_INET, LOOPBACK, COUNT));
    for (const sender& s : senders) ASSERT_TRUE(send_one(s, port, 0));
    std::vector<int> fds = members(g);
    fds.push_back(intruder);
    const auto seen = receive_on(fds, senders.size());
    std::size_t received = 0;
    for (const auto& [who, where] : seen) {
        EXPECT_EQ(where.count(COUNT), 0u) << who << " reached the later socket";
        ++received;
    }
    EXPECT_EQ(received, senders.size());
    close_senders(senders);
    ::close(intruder);
    socket_group_close(g);
}

// The lock names family, address and port: held once, released with its
// descriptor; another address or family on the same port is another lock.
TEST(InstanceLock, OneHolderPerFamilyAddressAndPort) {
    const uint16_t port = free_udp_port();
    const uint8_t one[4] = {127, 0, 0, 1};
    const uint8_t two[4] = {127, 0, 0, 2};
    const auto six = ipv6_loopback();
    const int held = instance_lock_take(AF_INET, one, port);
    ASSERT_GE(held, 0);
    errno = 0;
    EXPECT_EQ(instance_lock_take(AF_INET, one, port), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    for (const int other : {instance_lock_take(AF_INET, two, port), instance_lock_take(AF_INET6, six.data(), port),
                            instance_lock_take(AF_INET, one, static_cast<uint16_t>(port + 1))}) {
        EXPECT_GE(other, 0);
        ::close(other);
    }
    ::close(held);
    const int again = instance_lock_take(AF_INET, one, port);
    EXPECT_GE(again, 0);
    ::close(again);
}

// A group whose lock another process holds (one starting at the same moment)
// fails with the bind error and leaves nothing bound; so does one on a port
// that another group of ours holds, and one on an address overlapping
// another group's, which the kernel alone would let share the port.
TEST(SocketGroup, RefusesAPortThatIsHeld) {
    QEV_REQUIRE_PRIVATE_NETWORK();  // the overlap case binds the wildcard address
    const uint16_t port = free_udp_port();
    const std::string bind_error = "ERROR: Bind error on local port " + std::to_string(port) +
                                   " [Address already in use]\n";
    {
        const uint8_t addr[4] = {127, 0, 0, 1};
        const int held = instance_lock_take(AF_INET, addr, port);
        ASSERT_GE(held, 0);
        socket_group g;
        log_capture log(LOG_ERROR);
        errno = 0;
        EXPECT_EQ(socket_group_open4(g, 4, LOOPBACK, port), -1);
        EXPECT_EQ(errno, EADDRINUSE);
        EXPECT_TRUE(log.contains(bind_error)) << log.text();
        EXPECT_EQ(g.count, 0u);
        ::close(held);
    }
    const struct {
        const char* name;
        uint32_t first;
        uint32_t second;
    } cases[] = {{"same address", LOOPBACK, LOOPBACK}, {"wildcard after address", LOOPBACK, 0},
                 {"address after wildcard", 0, LOOPBACK}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        socket_group first;
        ASSERT_EQ(socket_group_open4(first, 4, c.first, port), 0);
        socket_group second;
        log_capture log(LOG_ERROR);
        EXPECT_EQ(socket_group_open4(second, 4, c.second, port), -1);
        EXPECT_TRUE(log.contains(bind_error)) << log.text();
        EXPECT_EQ(second.count, 0u);
        EXPECT_EQ(second.lock, -1);
        socket_group_close(first);
    }
    // Two addresses that do not overlap share the port number.
    socket_group a;
    socket_group b;
    EXPECT_EQ(socket_group_open4(a, 4, LOOPBACK, port), 0);
    EXPECT_EQ(socket_group_open4(b, 4, LOOPBACK + 1, port), 0);
    socket_group_close(a);
    socket_group_close(b);
}

// A group started from the sockets of one before it (what a restart hands
// over): a lone socket stays one as ever; more workers add members after
// the adopted ones (the lone one given SO_REUSEPORT); fewer set the ones
// beyond aside. Either way each sender reaches the member the model picks
// for the new count, so the adopted ones kept their places; what was
// queued in a socket set aside stays there to be read; sockets of another
// port or family do not fit.
TEST(SocketGroup, AdoptedSocketsKeepTheirPlacesAcrossANewCount) {
    const struct {
        std::size_t before;
        std::size_t after;
    } cases[] = {{1, 1}, {1, 3}, {2, 4}, {4, 2}, {3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " -> " + std::to_string(c.after));
        const uint16_t port = free_udp_port();
        socket_group old;
        ASSERT_EQ(socket_group_open4(old, c.before, LOOPBACK, port), 0);
        std::vector<int> handed(old.fds.begin(), old.fds.begin() + static_cast<std::ptrdiff_t>(c.before));
        for (int fd : handed) EXPECT_TRUE(socket_bound_to4(fd, LOOPBACK, port));
        EXPECT_FALSE(socket_bound_to4(handed[0], LOOPBACK, static_cast<uint16_t>(port + 1)));
        EXPECT_FALSE(socket_bound_to4(handed[0], 0, port));
        EXPECT_FALSE(socket_bound_to6(handed[0], ipv6_loopback(), port));
        // Queued before the restart, on the member of the old count.
        std::vector<sender> early;
        for (int i = 0; i < 24; ++i) early.push_back(make_sender(AF_INET, LOOPBACK, c.before));
        for (const sender& s : early) ASSERT_TRUE(send_one(s, port, 1));
        // The old process's lock goes with it; its sockets live on.
        ::close(old.lock);

        socket_group g;
        ASSERT_EQ(socket_group_open4(g, c.after, LOOPBACK, port, handed), 0);
        ASSERT_EQ(g.count, c.after);
        EXPECT_EQ(g.adopted, std::min(c.before, c.after));
        EXPECT_EQ(g.surplus_count, c.before > c.after ? c.before - c.after : 0);
        EXPECT_EQ(g.lock >= 0, c.before > 1 || c.after > 1);
        for (std::size_t k = 0; k < g.adopted; ++k) EXPECT_EQ(g.fds[k], handed[k]);
        for (int fd : members(g)) EXPECT_EQ(socket_option(fd, SO_REUSEPORT), c.before > 1 || c.after > 1 ? 1 : 0);

        // What was queued is where it was put: the old count's members.
        std::vector<int> all(handed);
        for (std::size_t k = c.before; k < g.count; ++k) all.push_back(g.fds[k]);
        const auto queued = receive_on(all, early.size());
        for (const sender& s : early) {
            const auto it = queued.find(s.key);
            ASSERT_NE(it, queued.end()) << s.key << " lost";
            EXPECT_EQ(*it->second.begin(), s.expected) << s.key;
        }
        std::vector<sender> late;
        for (int i = 0; i < 48; ++i) late.push_back(make_sender(AF_INET, LOOPBACK, c.after));
        for (const sender& s : late) ASSERT_TRUE(send_one(s, port, 2));
        const auto seen = receive_on(all, late.size());
        for (const sender& s : late) {
            const auto it = seen.find(s.key);
            ASSERT_NE(it, seen.end()) << s.key << " reached no member";
            EXPECT_EQ(*it->second.begin(), s.expected) << s.key;
        }
        socket_group_close(g);
        close_senders(early);
        close_senders(late);
    }
}

// Sockets of another user take no new member (the kernel lets only one
// user's sockets share a port): the group runs with what it adopted, and
// says so. The other user's group is made by a child that drops to
// nobody and hands its sockets over, as a restart with a changed dynamic
// user of the unit would.
TEST(SocketGroup, AGroupOfAnotherUserRunsWithWhatItAdopted) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's sockets need root to make";
    const uint16_t port = free_udp_port();
    // One byte carrying two descriptors.
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    char byte = 0;
    iovec iov{&byte, 1};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        socket_group theirs;
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
            socket_group_open4(theirs, 2, LOOPBACK, port) != 0)
            ::_exit(1);
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(2 * sizeof(int));
        std::memcpy(CMSG_DATA(c), theirs.fds.data(), 2 * sizeof(int));
        ::_exit(::sendmsg(pair[1], &m, 0) == 1 ? 0 : 1);
    }
    pollfd p{pair[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_EQ(::recvmsg(pair[0], &m, MSG_CMSG_CLOEXEC), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    std::vector<int> handed(2);
    std::memcpy(handed.data(), CMSG_DATA(CMSG_FIRSTHDR(&m)), 2 * sizeof(int));
    ::close(pair[0]);
    ::close(pair[1]);

    log_capture log(LOG_WARNING);
    socket_group g;
    ASSERT_EQ(socket_group_open4(g, 4, LOOPBACK, port, handed), 0);
    EXPECT_EQ(g.count, 2u);
    EXPECT_TRUE(log.contains("the sockets of port " + std::to_string(port) +
                             " handed over take no new one [Address already in use]; running with 2 of 4"))
        << log.text();
    std::vector<sender> senders;
    for (int i = 0; i < 24; ++i) senders.push_back(make_sender(AF_INET, LOOPBACK, 2));
    for (const sender& s : senders) ASSERT_TRUE(send_one(s, port, 1));
    const auto seen = receive_on(members(g), senders.size());
    for (const sender& s : senders) {
        const auto it = seen.find(s.key);
        ASSERT_NE(it, seen.end()) << s.key << " reached no member";
        EXPECT_EQ(*it->second.begin(), s.expected) << s.key;
    }
    socket_group_close(g);
    close_senders(senders);
}
