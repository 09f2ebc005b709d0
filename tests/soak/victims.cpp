#include "victims.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "qev/header_encryption.h"
#include "qev/wire.h"
#include "soak.h"
#include "test_edge.h"

namespace {

constexpr int VICTIM_RECEIVE_BUFFER = 8 << 20;

// The receiver's test for a plain header, on raw bytes.
bool plain_header(const uint8_t* d, std::size_t len) {
    const unsigned word = (unsigned{d[2]} << 8) | d[3];
    return len >= COMMON_HEADER_SIZE && d[0] == PROTOCOL_VERSION && d[23] == 0 && (d[3] & 0x1F) <= 11 &&
           word < 0x0080;
}

// The kernel's running count of drops at the socket, from the control
// message SO_RXQ_OVFL adds to a received datagram.
bool read_drop_count(msghdr& m, uint32_t& drops) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof drops)) {
            std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
            return true;
        }
    return false;
}

}  // namespace

federation_keys static_pair_of(const std::string& name) {
    const edge_keys k = static_keys(name);
    federation_keys p;
    p.name = name;
    std::memcpy(p.field.data(), name.data(), std::min<std::size_t>(name.size(), p.field.size() - 1));
    p.hdr = k.hdr_static;
    p.iv = k.iv_static;
    return p;
}

std::size_t victim_message_type(const uint8_t* d, std::size_t len, const std::vector<federation_keys>& keys) {
    if (len < COMMON_HEADER_SIZE) return VICTIM_UNREADABLE;
    if (plain_header(d, len)) return d[3] & 0x1F;
    if (len > MAX_DATAGRAM) return VICTIM_UNREADABLE;
    uint8_t copy[MAX_DATAGRAM];
    // Over the whole datagram, or (a registration's answer in a community
    // with users) all but the 16-byte trailer.
    for (const federation_keys& k : keys)
        for (const std::size_t covered : {len, len - 16}) {
            if (covered < COMMON_HEADER_SIZE) continue;
            std::memcpy(copy, d, len);
            time_stamp stamp = 0;
            if (packet_header_decrypt(copy, static_cast<uint16_t>(covered), k.field.data(), k.hdr, k.iv, &stamp) == 1)
                return copy[3] & 0x1F;
        }
    return VICTIM_UNREADABLE;
}

void victim_tally::count(std::size_t type, std::size_t len) {
    const std::size_t t = std::min(type, VICTIM_UNREADABLE);
    datagrams[t].fetch_add(1, std::memory_order_relaxed);
    bytes[t].fetch_add(len, std::memory_order_relaxed);
    uint64_t seen = largest.load(std::memory_order_relaxed);
    while (len > seen && !largest.compare_exchange_weak(seen, len, std::memory_order_relaxed)) {
    }
}

uint64_t victim_tally::total_datagrams() const {
    return snapshot(*this).total_datagrams();
}
uint64_t victim_tally::total_bytes() const {
    return snapshot(*this).total_bytes();
}

uint64_t victim_counts::total_datagrams() const {
    uint64_t n = 0;
    for (uint64_t v : datagrams) n += v;
    return n;
}
uint64_t victim_counts::total_bytes() const {
    uint64_t n = 0;
    for (uint64_t v : bytes) n += v;
    return n;
}

victim_counts snapshot(const victim_tally& t) {
    victim_counts c;
    for (std::size_t i = 0; i < c.datagrams.size(); ++i) {
        c.datagrams[i] = t.datagrams[i].load(std::memory_order_relaxed);
        c.bytes[i] = t.bytes[i].load(std::memory_order_relaxed);
    }
    c.kernel_drops = t.kernel_drops.load(std::memory_order_relaxed);
    c.largest = t.largest.load(std::memory_order_relaxed);
    return c;
}

victim_counts operator-(const victim_counts& a, const victim_counts& b) {
    victim_counts d;
    for (std::size_t i = 0; i < d.datagrams.size(); ++i) {
        d.datagrams[i] = a.datagrams[i] - b.datagrams[i];
        d.bytes[i] = a.bytes[i] - b.bytes[i];
    }
    d.kernel_drops = a.kernel_drops - b.kernel_drops;
    d.largest = std::max(a.largest, b.largest);
    return d;
}

const char* message_type_name(std::size_t type) {
    switch (type) {
    case MSG_TYPE_REGISTER: return "REGISTER";
    case MSG_TYPE_PACKET: return "PACKET";
    case MSG_TYPE_REGISTER_ACK: return "REGISTER_ACK";
    case MSG_TYPE_REGISTER_SUPER: return "REGISTER_SUPER";
    case MSG_TYPE_UNREGISTER_SUPER: return "UNREGISTER_SUPER";
    case MSG_TYPE_REGISTER_SUPER_ACK: return "REGISTER_SUPER_ACK";
    case MSG_TYPE_REGISTER_SUPER_NAK: return "REGISTER_SUPER_NAK";
    case MSG_TYPE_PEER_INFO: return "PEER_INFO";
    case MSG_TYPE_QUERY_PEER: return "QUERY_PEER";
    case MSG_TYPE_RE_REGISTER_SUPER: return "RE_REGISTER_SUPER";
    case VICTIM_UNREADABLE: return "unreadable";
    default: return "other";
    }
}

std::string victim_types_text(const victim_counts& c) {
    std::string s;
    for (std::size_t t = 0; t < c.datagrams.size(); ++t) {
        if (!c.datagrams[t]) continue;
        s += (s.empty() ? "" : ",") + std::string(message_type_name(t)) + ":" + std::to_string(c.datagrams[t]) +
             "/" + std::to_string(c.bytes[t]);
    }
    return s.empty() ? "none" : s;
}

victim_set::~victim_set() {
    for (int fd : fds) ::close(fd);
}

int victim_set::add(uint32_t address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
    enlarge_receive_buffer(fd, VICTIM_RECEIVE_BUFFER);
    fds.push_back(fd);
    ports.push_back(ntohs(sa.sin_port));
    drops_seen.push_back(0);
    return static_cast<int>(fds.size() - 1);
}

std::size_t victim_set::read_socket(std::size_t i, const std::vector<federation_keys>& keys, victim_tally& tally) {
    constexpr std::size_t PER_SOCKET = 256;  // then the next socket's turn
    std::size_t read = 0;
    uint8_t buf[MAX_DATAGRAM + 1];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    while (read < PER_SOCKET) {
        iovec iov{buf, sizeof buf};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fds[i], &m, MSG_DONTWAIT);
        if (n < 0) break;
        ++read;
        const auto len = static_cast<std::size_t>(n);
        tally.count(victim_message_type(buf, std::min(len, sizeof buf - 1), keys), len);
        // The kernel's count is the socket's total so far.
        uint32_t drops = 0;
        if (read_drop_count(m, drops) && drops > drops_seen[i]) {
            tally.kernel_drops.fetch_add(drops - drops_seen[i], std::memory_order_relaxed);
            drops_seen[i] = drops;
        }
    }
    return read;
}

std::size_t victim_set::drain(const std::vector<federation_keys>& keys, victim_tally& tally, int timeout_ms) {
    if (polled.size() != fds.size()) {
        polled.clear();
        for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
    }
    if (polled.empty() || ::poll(polled.data(), polled.size(), timeout_ms) <= 0) return 0;
    std::size_t read = 0;
    for (std::size_t i = 0; i < polled.size(); ++i)
        if (polled[i].revents & POLLIN) read += read_socket(i, keys, tally);
    return read;
}
