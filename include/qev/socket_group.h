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
//
// A group may start from sockets that the process before this one left
// (adopted: fd_store.h), in the order they were bound in, which is the
// order the program picks them by. More asked for than were left: the
// group takes new members (a lone socket left without SO_REUSEPORT gets it
// and leads the group); fewer: the ones beyond are kept aside until what
// reached them before the program was told the new count has been read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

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
    // Adopted sockets beyond the count: read out, then closed
    // (socket_group_close_surplus), before the group serves.
    std::array<int, SOCKET_GROUP_MAX> surplus = [] {
        std::array<int, SOCKET_GROUP_MAX> none{};
        none.fill(-1);
        return none;
    }();
    std::size_t surplus_count = 0;
    std::size_t adopted = 0;  // fds[0] to fds[adopted - 1] were adopted
};

// Whether fd is a UDP socket bound to exactly that IPv4 address (host
// order) and port; the IPv6 one, to that address and port and IPv6 only.
bool socket_bound_to4(int fd, uint32_t ip_host_order, uint16_t port);
bool socket_bound_to6(int fd, const std::array<uint8_t, 16>& addr, uint16_t port);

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
//
// With `adopted` sockets (each checked with socket_bound_to4/6, in the
// order of the group they came from) the group starts from them and binds
// only what is missing, without the probe (the port is ours already); the
// lock is taken as soon as any member may share the port. When the port
// takes no new member (the sockets came from another user), the group
// stays at what it has, logged; g.count then says how many it has.
int socket_group_open4(socket_group& g, std::size_t count, uint32_t ip_host_order, uint16_t port,
                       std::span<const int> adopted = {});
int socket_group_open6(socket_group& g, std::size_t count, const std::array<uint8_t, 16>& addr, uint16_t port,
                       std::span<const int> adopted = {});

// Leaves `count` members (at least one) and sets the surplus aside, the
// program told the new count; false (logged) when it cannot be told.
bool socket_group_shrink(socket_group& g, std::size_t count);
// Closes the sockets set aside.
void socket_group_close_surplus(socket_group& g);

// Closes every member, what was set aside and the lock. Never while the group serves: the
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
