// The soak tool's shared pieces: the communities it serves, the copies of
// honest datagrams the hostile side replays, and the kernel's view of a UDP
// socket (queue length and drops) read from /proc/net/udp.
#pragma once

#include <chrono>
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
//
// A copy is offered only once it has aged, so that it is a replay: sent
// right away from a socket of the other family, it could reach the
// supernode before the original (the two sockets are drained in turn), and
// a stamped registration that comes first is the edge's by design; the
// original is then the replay and refused, and the edge is lost to the
// copy's sender until it registers again. An attacker who can overtake an
// edge's datagrams is not what the replay kind is about. The ring holds
// about two seconds of the honest traffic, so that most copies have aged.
struct capture_ring {
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds MIN_AGE{200};
    static constexpr std::size_t SLOTS = 2048;

    std::mutex lock;
    std::vector<std::vector<uint8_t>> slots = std::vector<std::vector<uint8_t>>(SLOTS);
    std::vector<clock::time_point> taken_at = std::vector<clock::time_point>(SLOTS);
    std::size_t next = 0;
    std::size_t filled = 0;

    void put(const std::vector<uint8_t>& datagram, clock::time_point now = clock::now());
    // A copy of slot `pick % filled`; false while nothing is captured or
    // that copy is younger than MIN_AGE.
    bool take(std::size_t pick, std::vector<uint8_t>& out, clock::time_point now = clock::now());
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
