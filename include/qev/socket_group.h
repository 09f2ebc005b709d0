// The main sockets of one address family. With one relay worker that is a
// single socket, bound exactly as a lone socket always was (no address-reuse
// option of any kind). With more, every worker gets a socket of its own bound
// to the same address and port with SO_REUSEPORT; a classic BPF program
// attached to the group picks the socket of each datagram by a hash of its
// source address and port, so that one sender always reaches one socket and
// a socket that joins the group later (another process of the same user)
// is never picked. A lock held for the life of the process keeps a second
// supernode of the same user off the address and port: the kernel refuses
// only sockets of other users.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The most relay workers, hence sockets in a group; and the most that
// `--workers auto` takes.
constexpr std::size_t SOCKET_GROUP_MAX = 64;
constexpr std::size_t WORKERS_AUTO_MAX = 16;

struct socket_group {
    // fds[i] is the socket the program picks with index i: the order of
    // binding. Every one is bound before the group serves.
    std::array<int, SOCKET_GROUP_MAX> fds = [] {
        std::array<int, SOCKET_GROUP_MAX> none{};
        none.fill(-1);
        return none;
    }();
    std::size_t count = 0;
    int lock = -1;  // the instance lock; -1 for a group of one
};

// A bound IPv4 UDP socket, or -1 (logged).
int open_udp_socket(uint16_t port, uint32_t ip_host_order);
// The same for the IPv6 main socket (IPv6 only), with the same log lines.
int open_udp_socket6(uint16_t port, const std::array<uint8_t, 16>& addr);

// Opens `count` (1 to SOCKET_GROUP_MAX) main sockets on an IPv4 address
// (host order) or an IPv6 one, and the port. A group of one is
// open_udp_socket's (open_udp_socket6's) socket. A larger one first takes
// the instance lock, then binds as a lone socket would to find out whether
// anything holds the port (released at once), then binds every member and
// attaches the program. 0, or -1 with errno set and what failed logged with
// open_udp_socket's lines; nothing stays open then.
int socket_group_open4(socket_group& g, std::size_t count, uint32_t ip_host_order, uint16_t port);
int socket_group_open6(socket_group& g, std::size_t count, const std::array<uint8_t, 16>& addr, uint16_t port);

// Closes every member and the lock. Never while the group serves: the
// kernel moves the last member into a closed one's place, and with it the
// senders that the program sends there.
void socket_group_close(socket_group& g);

// The instance lock of an address family (AF_INET, AF_INET6), address (4 or
// 16 bytes, network order) and port: an abstract Unix socket named by
// them, which the kernel releases with the process, however it ends. Its
// descriptor, or -1 with errno (EADDRINUSE: another process holds it).
int instance_lock_take(int family, const uint8_t* addr, uint16_t port);

// The index of the member of a group of `count` that the program picks for
// a datagram from an IPv4 address (host order) or an IPv6 one (network
// order) and a port: the same hash, computed here.
std::size_t socket_group_pick4(uint32_t source_host_order, uint16_t source_port, std::size_t count);
std::size_t socket_group_pick6(const std::array<uint8_t, 16>& source, uint16_t source_port, std::size_t count);
