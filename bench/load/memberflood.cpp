// memberflood: a member of the federation as a hostile or an honest one
// behaves: it binds the port the supernode names with -l, answers the
// supernode's REGISTER_SUPERs with the cookie they carry (so that it is a
// confirmed member), and sends, at a given rate or as fast as the socket
// takes, either registrations it passes on (REGISTER_SUPER flagged 0x60)
// for a new edge MAC each, or PEER_INFOs that nobody asked for, about a new
// MAC each and addressed to one edge of the supernode. Bounded in time and
// count; it sends only to a server on 127.0.0.0/8.
//
//   memberflood --server 127.0.0.1:PORT --port OWN_PORT --federation NAME --community NAME
//               [--kind register|peer_info] [--asker MAC] [--member-id N] [--rate PER_SECOND]
//               [--seconds S<=600] [--max-count N] [--wait-registration S]
//
// Prints one line: kind=K sent=N seconds=S rate=R send_errors=E acks_sent=A received=D
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "edge_wire.h"
#include "only_loopback.h"
#include "qev/wire.h"

namespace {

struct settings {
    sockaddr_in server{};
    uint16_t own_port = 0;
    std::string federation;  // the -F name; the federation is "*" + it
    std::string community = "flood";
    bool peer_info = false;
    mac_address asker{0x02, 0x71, 0x65, 0, 0, 1};  // edgepairs' first receiver
    uint8_t member_id = 1;
    double rate = 0;  // 0: as fast as the socket takes
    double seconds = 60;
    unsigned long long max_count = 20000000ULL;
    double wait_registration = 15;
};

bool parse_server(const char* text, sockaddr_in& out) {
    const char* colon = std::strrchr(text, ':');
    if (!colon) return false;
    const std::string host(text, colon);
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(std::atoi(colon + 1)));
    if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) != 1) return false;
    // Loopback only: this is a hostile load.
    return (ntohl(out.sin_addr.s_addr) >> 24) == 127 && out.sin_port != 0;
}

bool parse_mac(const char* text, mac_address& out) {
    unsigned v[6];
    if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
    for (int i = 0; i < 6; ++i) out[static_cast<std::size_t>(i)] = static_cast<uint8_t>(v[i]);
    return true;
}

bool parse(int argc, char** argv, settings& s) {
    bool have_server = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* v = argv[i + 1];
        if (key == "--server") have_server = parse_server(v, s.server);
        else if (key == "--port") s.own_port = static_cast<uint16_t>(std::atoi(v));
        else if (key == "--federation") s.federation = v;
        else if (key == "--community") s.community = v;
        else if (key == "--kind") s.peer_info = std::string(v) == "peer_info";
        else if (key == "--asker") { if (!parse_mac(v, s.asker)) return false; }
        else if (key == "--member-id") s.member_id = static_cast<uint8_t>(std::atoi(v));
        else if (key == "--rate") s.rate = std::atof(v);
        else if (key == "--seconds") s.seconds = std::atof(v);
        else if (key == "--max-count") s.max_count = std::strtoull(v, nullptr, 10);
        else if (key == "--wait-registration") s.wait_registration = std::atof(v);
        else return false;
    }
    return have_server && s.own_port != 0 && !s.federation.empty() && s.seconds > 0 && s.seconds <= 600 &&
           s.rate >= 0 && s.wait_registration > 0 && s.wait_registration <= 60;
}

int open_socket(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct member {
    const settings& s;
    int fd;
    std::array<char, COMMUNITY_NAME_SIZE> fed_field;
    community_keys fed_keys;
    std::array<char, COMMUNITY_NAME_SIZE> room_field;
    mac_address own_mac;
    unsigned long long acks = 0;
    unsigned long long received = 0;
    unsigned long long errors = 0;

    member(const settings& st, int f)
        : s(st),
          fd(f),
          fed_field(community_field(("*" + st.federation).c_str())),
          fed_keys(keys_from_name(fed_field)),
          room_field(community_field(st.community.c_str())),
          own_mac{0x02, 0x5e, 0x7f, 0, 0, st.member_id} {}

    void send(const uint8_t* buf, std::size_t len) {
        if (::sendto(fd, buf, len, 0, reinterpret_cast<const sockaddr*>(&s.server), sizeof s.server) < 0) {
            ++errors;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1);
        }
    }

    // Answers every REGISTER_SUPER of the supernode waiting at the socket.
    void serve() {
        uint8_t buf[MAX_DATAGRAM];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) return;
            ++received;
            const auto len = static_cast<std::size_t>(n);
            time_stamp stamp = 0;
            if (!open_header(buf, len, fed_field, fed_keys, &stamp)) continue;
            common_header h;
            std::size_t rem = len, idx = 0;
            if (decode_common(h, buf, rem, idx) != 0 || h.msg_type != MSG_TYPE_REGISTER_SUPER) continue;
            msg_register_super reg;
            decode_register_super(reg, h, buf, rem, idx);
            answer(reg.cookie);
        }
    }

    void answer(uint32_t cookie) {
        common_header h;
        h.ttl = 2;
        h.msg_type = MSG_TYPE_REGISTER_SUPER_ACK;
        h.flags = FLAG_FROM_SUPERNODE | FLAG_SOCKET;
        h.community = fed_field;
        msg_register_super_ack ack;
        ack.cookie = cookie;
        ack.src_mac = own_mac;
        ack.reg_lifetime = 15;
        ack.sock.family = SOCK_FAMILY_IPV4;
        ack.sock.port = ntohs(s.server.sin_port);
        std::memcpy(ack.sock.addr.data(), &s.server.sin_addr, 4);
        uint8_t buf[MAX_DATAGRAM];
        std::size_t len = 0;
        encode_register_super_ack(buf, len, h, ack, nullptr);
        seal_header(buf, len, len, fed_keys, make_time_stamp());
        send(buf, len);
        ++acks;
    }

    std::size_t build(uint8_t* buf, unsigned long long n) const {
        const mac_address far = {0x02, s.member_id, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                 static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        common_header h;
        h.ttl = 2;
        h.community = room_field;
        h.flags = FLAG_FROM_SUPERNODE;
        std::size_t len = 0;
        if (s.peer_info) {
            h.msg_type = MSG_TYPE_PEER_INFO;
            msg_peer_info p;
            p.src_mac = s.asker;
            p.peer_mac = far;
            p.sock.family = SOCK_FAMILY_IPV4;
            p.sock.port = 40000;
            p.sock.addr[0] = 198;
            encode_peer_info(buf, len, h, p);
        } else {
            h.msg_type = MSG_TYPE_REGISTER_SUPER;
            h.flags = FLAG_FROM_SUPERNODE | FLAG_SOCKET;
            msg_register_super reg;
            reg.cookie = static_cast<uint32_t>(n);
            reg.edge_mac = far;
            reg.sock.family = SOCK_FAMILY_IPV4;
            reg.sock.port = 40000;
            reg.sock.addr[0] = 198;
            encode_register_super(buf, len, h, reg);
        }
        return len;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (!only_loopback_or_refuse("memberflood")) return 3;
    settings s;
    if (!parse(argc, argv, s)) {
        std::fprintf(stderr,
                     "usage: memberflood --server 127.x.y.z:PORT --port OWN_PORT --federation NAME "
                     "[--community NAME] [--kind register|peer_info] [--asker MAC] [--member-id N] "
                     "[--rate PER_SECOND] [--seconds S<=600] [--max-count N] [--wait-registration S<=60]\n");
        return 2;
    }
    const int fd = open_socket(s.own_port);
    if (fd < 0) {
        std::fprintf(stderr, "memberflood: cannot bind 127.0.0.1:%u\n", static_cast<unsigned>(s.own_port));
        return 1;
    }
    member m(s, fd);
    using clock = std::chrono::steady_clock;
    // First the supernode registers with us and we confirm it.
    const auto wait_end = clock::now() + std::chrono::duration<double>(s.wait_registration);
    while (m.acks == 0 && clock::now() < wait_end) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 100);
        m.serve();
    }
    if (m.acks == 0) {
        std::fprintf(stderr, "memberflood: the supernode never registered with us\n");
        return 1;
    }

    const auto start = clock::now();
    const auto end = start + std::chrono::duration<double>(s.seconds);
    unsigned long long sent = 0;
    uint8_t buf[MAX_DATAGRAM];
    while (sent < s.max_count) {
        if (s.rate > 0 || (sent & 255) == 0) {
            m.serve();
            const auto now = clock::now();
            if (now >= end) break;
            if (s.rate > 0) {
                // Paced: wait until the next datagram is due.
                const auto due = start + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(static_cast<double>(sent) / s.rate));
                if (due > now) {
                    std::this_thread::sleep_for(std::min<clock::duration>(due - now, std::chrono::milliseconds(50)));
                    continue;
                }
            }
        }
        const std::size_t len = m.build(buf, sent);
        m.send(buf, len);
        ++sent;
    }
    m.serve();
    const double secs = std::chrono::duration<double>(clock::now() - start).count();
    std::printf("kind=%s sent=%llu seconds=%.1f rate=%.0f send_errors=%llu acks_sent=%llu received=%llu\n",
                s.peer_info ? "peer_info" : "register", sent, secs, secs > 0 ? static_cast<double>(sent) / secs : 0.0,
                m.errors, m.acks, m.received);
    ::close(fd);
    return 0;
}
