/*
 * Sets up the simulated edges and gets them known to the supernode. open_edges gives each edge a
 * connected loopback socket and an identity derived from its index, and register_edges then drives
 * all registrations from one poll loop with bounded parallelism and retries. The edge set has to
 * be opened before it is registered, and close_edges also cleans up after a partial opening. Later
 * traffic relies on what is fixed here: the MAC scheme, the recorded ports and the size of the
 * sequence tables. Outgoing headers from all threads are encrypted behind one lock.
 */
#include "edges.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

namespace {

constexpr int REG_IN_FLIGHT = 64;
constexpr int REG_ATTEMPTS = 4;
constexpr auto REG_RETRY_AFTER = std::chrono::milliseconds(500);
// Bounds the whole registration. With a silent server an edge uses up its four tries in 2 s, so
// 2048 edges taken 64 at a time would otherwise need about 64 s.
constexpr auto REG_TIME_LIMIT = std::chrono::seconds(10);
// Receivers take bursts of broadcast copies; ask for a deep queue (the
// kernel caps it at rmem_max).
constexpr int EDGE_RCVBUF = 4 << 20;

// Returns the descriptor, or -1 with the socket closed again. port is written only on success.
int open_edge_socket(const run_settings& s, uint16_t& port) {
    const int family = s.ipv6 ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage local{};
    socklen_t local_len = 0;
    if (s.ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        local_len = sizeof(sockaddr_in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&local);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        local_len = sizeof(sockaddr_in);
    }
    // The result of the call is ignored: a smaller queue may cost frames but does not stop the
    // run.
    const int rcvbuf = EDGE_RCVBUF;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // The bind leaves the port at zero, so the kernel picks one and getsockname reads it back.
    // check_arrival later compares it with the sender socket named in relayed frames. Being
    // connected, the socket takes datagrams from the server alone and can use plain send and recv.
    socklen_t len = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), local_len) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&s.server), s.server_len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        ::close(fd);
        return -1;
    }
    // sin_port and sin6_port lie at the same offset.
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    return fd;
}

// One edge's registration. The in_flight counter of register_edges equals the number of slots with
// in_flight set, so the two must change together.
struct reg_slot {
    int attempts = 0;
    bool in_flight = false;
    bool done = false;
    load_clock::time_point sent_at{};
};

// An answer to edge e's registration: 1 ACK, -1 NAK, 0 anything else.
int registration_answer(const edge_set& set, const sim_edge& e, uint8_t* buf, std::size_t len) {
    // Decrypts in place. A datagram that does not open with the community's keys counts as no
    // answer, and the retry timer goes on.
    if (set.encrypted && !open_header(buf, len, set.community, set.keys, nullptr)) return 0;
    common_header h;
    std::size_t rem = len;
    std::size_t idx = 0;
    if (decode_common(h, buf, rem, idx) != 0) return 0;
    if (h.msg_type == MSG_TYPE_REGISTER_SUPER_ACK) {
        msg_register_super_ack ack;
        uint8_t sn_list[SN_LIST_MAX_BYTES];
        decode_register_super_ack(ack, h, sn_list, buf, rem, idx);
        // The cookie ties the answer to this edge and this run; a late answer to another
        // registration is ignored.
        return ack.cookie == e.cookie ? 1 : 0;
    }
    if (h.msg_type == MSG_TYPE_REGISTER_SUPER_NAK) {
        msg_register_super_nak nak;
        decode_register_super_nak(nak, h, buf, rem, idx);
        return nak.cookie == e.cookie ? -1 : 0;
    }
    return 0;
}

// Sends what is due: first tries, and retries of registrations unanswered
// for REG_RETRY_AFTER, with at most REG_IN_FLIGHT outstanding.
void send_due(const edge_set& set, std::vector<reg_slot>& slots, int& in_flight, load_clock::time_point now) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
        reg_slot& r = slots[i];
        if (r.done) continue;
        // Expiry comes first, so the freed place can be used in the same pass. A try sent at 0 ms
        // is repeated at 500, 1000 and 1500 ms; at 2000 ms the slot just stops being in flight,
        // its attempts used up.
        if (r.in_flight && now - r.sent_at >= REG_RETRY_AFTER) {
            r.in_flight = false;
            --in_flight;
        }
        if (r.in_flight || r.attempts >= REG_ATTEMPTS || in_flight >= REG_IN_FLIGHT) continue;
        ++r.attempts;
        r.in_flight = true;
        r.sent_at = now;
        ++in_flight;
        // A failed send is not noticed here; it is treated like a lost datagram and retried after
        // the same wait.
        send_register_super(set, set.edges[i]);
    }
}

}  // namespace

// Edge 601 is the receiver of pair 300 (0x012c) and gets 02:71:65:01:2c:01.
mac_address edge_mac(int index) {
    const int pair = index / 2;
    return {0x02, 0x71, 0x65, static_cast<uint8_t>(pair >> 8), static_cast<uint8_t>(pair),
            static_cast<uint8_t>(index % 2)};
}

// The inverse of edge_mac. A pair outside the run gives -1, so a result of 0 or more can index the
// edge table.
int edge_index_of(const mac_address& mac, int pairs) {
    if (mac[0] != 0x02 || mac[1] != 0x71 || mac[2] != 0x65 || mac[5] > 1) return -1;
    const int pair = (mac[3] << 8) | mac[4];
    return pair < pairs ? 2 * pair + mac[5] : -1;
}

bool open_edges(edge_set& set, const run_settings& s) {
    set.community = community_field(s.community.c_str());
    set.keys = keys_from_name(set.community);
    set.ipv6 = s.ipv6;
    set.encrypted = s.encrypted;
    set.broadcast = s.broadcast;
    set.pairs = s.pairs;
    std::random_device rd;
    const uint32_t run_cookie = rd();
    // New edges start with fd -1. If a later socket fails, close_edges can therefore tell the
    // opened ones from the rest.
    set.edges.resize(static_cast<std::size_t>(2 * s.pairs));
    for (int i = 0; i < 2 * s.pairs; ++i) {
        sim_edge& e = set.edges[static_cast<std::size_t>(i)];
        e.fd = open_edge_socket(s, e.port);
        if (e.fd < 0) {
            std::fprintf(stderr, "edgepairs: cannot open the socket of edge %d: %s\n", i, std::strerror(errno));
            return false;
        }
        e.mac = edge_mac(i);
        // Addresses of their own: the supernode would otherwise assign one,
        // and an edge naming another's address takes over its record.
        e.tap_addr = 0x0A400000u + static_cast<uint32_t>(i) + 1;
        // XOR with distinct indexes gives distinct cookies within a run, and the random part sets
        // them apart from those of other runs.
        e.cookie = run_cookie ^ static_cast<uint32_t>(i);
        // Broadcast needs a counter for each sending pair; in unicast an edge has one possible
        // sender and uses slot 0. The receive code indexes by the same rule.
        e.next_seq.assign(set.broadcast ? static_cast<std::size_t>(s.pairs) : 1, 0);
    }
    return true;
}

void close_edges(edge_set& set) {
    for (sim_edge& e : set.edges)
        if (e.fd >= 0) ::close(e.fd);
    set.edges.clear();
}

void seal_outgoing(const edge_set& set, uint8_t* buf, std::size_t header_len, std::size_t len) {
    if (!set.encrypted) return;
    static std::mutex lock;
    // The stamp is drawn while the lock is held, so stamps are made in the order in which headers
    // are encrypted.
    std::lock_guard<std::mutex> hold(lock);
    seal_header(buf, header_len, len, set.keys, make_time_stamp());
}

// True means that the kernel took the whole datagram, not that the edge is registered.
bool send_register_super(const edge_set& set, const sim_edge& e) {
    uint8_t buf[MAX_DATAGRAM];
    const std::size_t len = build_register_super(buf, set.community, e.mac, e.cookie, e.tap_addr);
    seal_outgoing(set, buf, len, len);
    return ::send(e.fd, buf, len, 0) == static_cast<ssize_t>(len);
}

registration_result register_edges(edge_set& set) {
    registration_result result;
    std::vector<reg_slot> slots(set.edges.size());
    std::vector<pollfd> fds(set.edges.size());
    for (std::size_t i = 0; i < fds.size(); ++i) fds[i] = pollfd{set.edges[i].fd, POLLIN, 0};
    const auto start = load_clock::now();
    const auto deadline = start + REG_TIME_LIMIT;
    // Stays at the start if no ACK comes, which makes the reported time 0.
    auto last_ack = start;
    int in_flight = 0;
    int answered = 0;
    uint8_t buf[MAX_DATAGRAM];
    for (auto now = start; answered < static_cast<int>(slots.size()) && now < deadline; now = load_clock::now()) {
        send_due(set, slots, in_flight, now);
        // send_due has just started whatever it still could, so nothing in flight means that no
        // unanswered edge has a try left.
        if (in_flight == 0) break;  // every attempt used up
        // The short timeout brings the loop back to send_due, so retries go out even when no
        // socket has anything to read.
        if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            for (int n = 0; n < 16; ++n) {
                const ssize_t got = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (got <= 0) break;
                const int answer = registration_answer(set, set.edges[i], buf, static_cast<std::size_t>(got));
                // A retry can draw a second answer; only the first one counts.
                if (answer == 0 || slots[i].done) continue;
                slots[i].done = true;
                // An answer may come after its last try has expired. The counter has already been
                // lowered then and must not be lowered again.
                if (slots[i].in_flight) --in_flight;
                slots[i].in_flight = false;
                ++answered;
                if (answer > 0) {
                    ++result.acked;
                    last_ack = load_clock::now();
                } else {
                    ++result.naks;
                }
            }
        }
    }
    result.ms = std::chrono::duration<double, std::milli>(last_ack - start).count();
    return result;
}
