// The soak tool's shared pieces: the communities it serves, the copies of
// honest datagrams the hostile side replays, and the kernel's view of a UDP
// socket (queue length and drops) read from /proc/net/udp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "user_keys.h"

// The federation name the supernode runs under; users' keys and the
// supernode's key pair both derive from it.
inline const std::string SOAK_FEDERATION = "*soakfed";

enum class community_kind : uint8_t { plain, encrypted, users };

struct soak_community {
    std::string name;
    community_kind kind;
};

// The three served communities, in this order; a regular expression in the
// list admits the flood's new communities besides.
const std::vector<soak_community>& soak_communities();
inline const std::string FLOOD_PREFIX = "flood-";

// The users of the community with users, one per honest edge.
const std::vector<user_identity>& soak_users();

// The community list: the three communities, the users under the last one,
// and the flood's expression.
std::string soak_community_list();

// Copies of what the honest edges sent, for the hostile side to replay from
// its own addresses. Fixed size: new copies overwrite the oldest.
struct capture_ring {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> slots = std::vector<std::vector<uint8_t>>(256);
    std::size_t next = 0;
    std::size_t filled = 0;

    void put(const std::vector<uint8_t>& datagram);
    // A copy of slot `pick % filled`; false while nothing is captured.
    bool take(std::size_t pick, std::vector<uint8_t>& out);
};

// One socket as /proc/net/udp (udp6) of this network namespace shows it.
struct udp_socket_state {
    uint64_t rx_queue = 0;  // bytes waiting
    uint64_t drops = 0;     // datagrams the kernel dropped for a full buffer
};
// The IPv4 (or IPv6) socket bound to `port` on any local address, if there
// is one.
std::optional<udp_socket_state> read_udp_socket(uint16_t port, bool ipv6 = false);


// Sets the receive buffer to `bytes`, past the system limit where allowed.
void enlarge_receive_buffer(int fd, int bytes);

// Sends `d` through `fd` to 127.0.0.1:port; true when all of it went.
bool send_to_loopback(int fd, uint16_t port, const std::vector<uint8_t>& d);
