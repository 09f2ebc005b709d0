// fedscale: the edges of scripts/fedscale. Many simulated edges spread
// over the supernodes of a federation re-register every --interval seconds;
// pairs of them whose ends sit at different supernodes stream numbered
// PACKETs to each other at a bounded rate; one edge moves from the first
// supernode to the second while an edge at the third streams to it. Counts
// are kept per window of the steady state and per 100-ms bin around the
// move (bench/load/fedscale/plan.h), and printed at the end.
//
//   fedscale --sn A:PORT,B:PORT,... [--edges E] [--pairs P] [--rate FPS] [--interval S] [--settle S]
//            [--windows W] [--window S] [--no-move] [--move-after S] [--move-rate FPS] [--sockets K]
//            [--community NAME]
//
// How the edges are simulated: edge i has an address of its own,
// 10.77.128.0/17 + 1 + i / K, and one of K ports, 40000 + i % K. The
// namespace the tool runs in routes that whole range to itself (a local
// route), and K sockets bound to the K ports on every address serve all
// edges: each datagram leaves with its edge's source address (IP_PKTINFO)
// and each arrival tells the address it was sent to. So 10^5 edges need 16
// descriptors, not 10^5, and the supernodes see 10^5 distinct sockets.
//
// Supernodes must be on 10.77.0.0/24, the scripts' test network inside
// their own namespaces (or 127.0.0.0/8). Everything stops by itself at the
// end of the last window.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "edge_wire.h"
#include "fedscale/plan.h"
#include "qev/log.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr uint32_t EDGE_NET = (10u << 24) | (77u << 16) | (128u << 8);  // 10.77.128.0/17
constexpr uint32_t EDGE_ADDRESSES = (1u << 15) - 2;
constexpr uint16_t BASE_PORT = 40000;
constexpr uint32_t PAYLOAD_MAGIC = 0x46534341;
constexpr int EVENTS_PER_PASS = 4096;  // sends between two looks at the sockets

struct options {
    fedscale_plan plan;
    std::vector<sockaddr_in> sns;
    uint32_t sockets = 16;
    std::string community = "fedscale";
};

bool allowed(const sockaddr_in& sa) {
    const uint32_t ip = ntohl(sa.sin_addr.s_addr);
    return (ip >> 24) == 127 || (ip >> 8) == ((10u << 16) | (77u << 8));
}

bool parse_sns(const std::string& v, std::vector<sockaddr_in>& out) {
    std::size_t start = 0;
    while (start <= v.size() && out.size() < 1024) {
        const auto comma = v.find(',', start);
        const std::string one = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const auto colon = one.rfind(':');
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        const long port = colon == std::string::npos ? 0 : std::strtol(one.c_str() + colon + 1, nullptr, 10);
        if (port <= 0 || port > 65535 || inet_pton(AF_INET, one.substr(0, colon).c_str(), &sa.sin_addr) != 1 ||
            !allowed(sa)) {
            std::fprintf(stderr, "fedscale: bad or refused supernode %s (10.77.0.0/24 or 127.0.0.0/8 only)\n",
                         one.c_str());
            return false;
        }
        sa.sin_port = htons(static_cast<uint16_t>(port));
        out.push_back(sa);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

bool parse(int argc, char** argv, options& o) {
    fedscale_plan& p = o.plan;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--no-move") {
            p.move = false;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        if (key == "--sn") {
            if (!parse_sns(v, o.sns)) return false;
        } else if (key == "--edges") p.edges = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
        else if (key == "--pairs") p.pairs = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
        else if (key == "--rate") p.rate = std::atof(v);
        else if (key == "--interval") p.interval = std::atof(v);
        else if (key == "--settle") p.settle = std::atof(v);
        else if (key == "--windows") p.windows = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
        else if (key == "--window") p.window = std::atof(v);
        else if (key == "--move-after") p.move_after = std::atof(v);
        else if (key == "--move-rate") p.move_rate = std::atof(v);
        else if (key == "--sockets") o.sockets = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
        else if (key == "--community") o.community = v;
        else return false;
    }
    p.supernodes = static_cast<uint32_t>(o.sns.size());
    return p.supernodes >= 2 && o.sockets >= 1 && o.sockets <= 256 && p.edges >= 2 * p.pairs &&
           p.edges <= o.sockets * EDGE_ADDRESSES - 2 && p.edges <= 2000000 && p.rate > 0 && p.rate <= 100 &&
           p.interval >= 1 && p.interval <= 120 && p.settle >= 0 && p.settle <= 900 && p.windows >= 1 &&
           p.windows <= 30 && p.window >= 1 && p.window <= 120 && p.move_after >= 1 &&
           p.interval + p.move_after + 1 < plan_times(p).send_until && p.move_rate > 0 && p.move_rate <= 2000 &&
           !o.community.empty() && o.community.size() < COMMUNITY_NAME_SIZE;
}

struct edge_sockets {
    std::vector<int> fds;
    uint32_t count = 0;
    uint32_t ip_of(uint32_t edge) const { return EDGE_NET + 1 + edge / count; }
    int fd_of(uint32_t edge) const { return fds[edge % count]; }
    // The edge at address ip on socket k, when there is one.
    bool edge_at(uint32_t ip, uint32_t k, uint32_t limit, uint32_t& edge) const {
        if (ip <= EDGE_NET || ip > EDGE_NET + EDGE_ADDRESSES) return false;
        edge = (ip - EDGE_NET - 1) * count + k;
        return edge < limit;
    }
};

bool open_sockets(edge_sockets& s, uint32_t count) {
    s.count = count;
    for (uint32_t k = 0; k < count; ++k) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        s.fds.push_back(fd);
        const int one = 1;
        const int buf = 4 << 20;  // the kernel caps it at rmem_max / wmem_max
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(BASE_PORT + k));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::perror("fedscale: bind");
            return false;
        }
    }
    return true;
}

struct run {
    options o;
    fedscale_tally t;
    edge_sockets socks;
    std::array<char, COMMUNITY_NAME_SIZE> community{};
    std::unordered_map<uint64_t, uint32_t> sn_index;  // address and port -> supernode
    std::vector<uint8_t> acked;
    uint32_t acked_edges = 0;
    clk::time_point t0;
};

double since(const run& r) { return std::chrono::duration<double>(clk::now() - r.t0).count(); }
uint64_t addr_key(const sockaddr_in& a) { return (uint64_t{ntohl(a.sin_addr.s_addr)} << 16) | ntohs(a.sin_port); }
uint32_t cookie_of(uint32_t edge) { return (edge + 1) * 2654435761u; }

bool send_from(run& r, uint32_t edge, const sockaddr_in& to, const uint8_t* buf, std::size_t len) {
    iovec iov{const_cast<uint8_t*>(buf), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_in*>(&to);
    m.msg_namelen = sizeof to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(r.socks.ip_of(edge));
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    if (::sendmsg(r.socks.fd_of(edge), &m, 0) == static_cast<ssize_t>(len)) return true;
    ++r.t.send_errors;
    return false;
}

void send_registration(run& r, uint32_t edge, double at) {
    uint8_t buf[256];
    const uint32_t sn = home_of(r.o.plan, edge, at);
    const std::size_t len = build_register_super(buf, r.community, mac_of(edge), cookie_of(edge), 0x0A000001u + edge);
    if (send_from(r, edge, r.o.sns[sn], buf, len)) count_reg(r.t, at, sn);
}

void send_frame(run& r, uint32_t edge, uint32_t to, uint64_t seq, double at) {
    uint8_t buf[EDGE_PACKET_HEAD + 12];
    build_packet_head(buf, r.community, mac_of(edge), mac_of(to));
    std::size_t len = EDGE_PACKET_HEAD;
    encode_uint32(buf, len, PAYLOAD_MAGIC);
    encode_uint32(buf, len, edge);
    encode_uint32(buf, len, static_cast<uint32_t>(seq));
    if (send_from(r, edge, r.o.sns[home_of(r.o.plan, edge, at)], buf, len)) count_frame_sent(r.t, edge, seq);
}

void take_answer(run& r, const common_header& h, uint8_t* buf, std::size_t rem, std::size_t idx, uint32_t at_edge,
                 uint32_t sn, double now) {
    uint32_t cookie = 0;
    if (h.msg_type == MSG_TYPE_REGISTER_SUPER_ACK) {
        msg_register_super_ack ack;
        static uint8_t list[SN_LIST_MAX_BYTES];
        decode_register_super_ack(ack, h, list, buf, rem, idx);
        cookie = ack.cookie;
    } else {
        msg_register_super_nak nak;
        decode_register_super_nak(nak, h, buf, rem, idx);
        cookie = nak.cookie;
    }
    if (cookie != cookie_of(at_edge)) {
        ++r.t.stray;
        return;
    }
    const bool ack = h.msg_type == MSG_TYPE_REGISTER_SUPER_ACK;
    count_answer(r.t, now, sn, ack);
    if (ack && !r.acked[at_edge]) {
        r.acked[at_edge] = 1;
        ++r.acked_edges;
    }
}

void take(run& r, uint8_t* buf, std::size_t n, uint32_t at_edge, uint32_t sn, double now) {
    std::size_t rem = n;
    std::size_t idx = 0;
    common_header h;
    if (decode_common(h, buf, rem, idx) < 0) {
        ++r.t.stray;
        return;
    }
    if (h.msg_type == MSG_TYPE_REGISTER_SUPER_ACK || h.msg_type == MSG_TYPE_REGISTER_SUPER_NAK) {
        take_answer(r, h, buf, rem, idx, at_edge, sn, now);
        return;
    }
    msg_packet pkt;
    uint32_t magic = 0, from = 0, seq = 0, dst = 0, src = 0;
    if (h.msg_type == MSG_TYPE_PACKET) {
        decode_packet(pkt, h, buf, rem, idx);
        if (rem >= 12) {
            decode_uint32(magic, buf, rem, idx);
            decode_uint32(from, buf, rem, idx);
            decode_uint32(seq, buf, rem, idx);
        }
    }
    if (magic != PAYLOAD_MAGIC || !edge_of_mac(r.o.plan, pkt.dst_mac, dst) || !edge_of_mac(r.o.plan, pkt.src_mac, src) ||
        src != from) {
        ++r.t.stray;
        return;
    }
    count_frame_got(r.t, from, dst, at_edge, seq);
}

void receive(run& r, uint32_t k, double now) {
    for (int burst = 0; burst < 512; ++burst) {
        uint8_t buf[2048];
        sockaddr_in from{};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        iovec iov{buf, sizeof buf};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(r.socks.fds[k], &m, MSG_DONTWAIT);
        if (n <= 0) return;
        uint32_t dst_ip = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                dst_ip = ntohl(info.ipi_addr.s_addr);
            }
        uint32_t at_edge = 0;
        const auto sn = r.sn_index.find(addr_key(from));
        if (sn == r.sn_index.end() || !r.socks.edge_at(dst_ip, k, simulated_edges(r.o.plan), at_edge)) {
            ++r.t.stray;
            continue;
        }
        take(r, buf, static_cast<std::size_t>(n), at_edge, sn->second, now);
    }
}

// The sends of the events due by `now` (at most `budget` of them).
struct senders {
    paced regs, frames, watch;
    bool moved = false;
};

int send_due(run& r, senders& s, double now, int budget) {
    const fedscale_plan& p = r.o.plan;
    const fedscale_times& tm = r.t.times;
    if (now < tm.end)
        for (const uint64_t due = s.regs.due(now); s.regs.done < due && budget > 0; ++s.regs.done, --budget)
            send_registration(r, static_cast<uint32_t>(s.regs.done % s.regs.items), now);
    if (!s.moved && now >= tm.move_at) {
        // A real edge that re-homes registers with its new supernode at once.
        send_registration(r, p.edges, now);
        s.moved = true;
    }
    const double until = std::min(now, tm.send_until);
    for (const uint64_t due = s.frames.due(until); s.frames.done < due && budget > 0; ++s.frames.done, --budget) {
        const auto edge = static_cast<uint32_t>(s.frames.done % s.frames.items);
        const uint64_t cycle = s.frames.done / s.frames.items;
        if (frame_sent_at(r.t, edge, cycle) < tm.send_until) send_frame(r, edge, edge ^ 1, cycle, now);
    }
    if (move_on(p))
        for (const uint64_t due = s.watch.due(until); s.watch.done < due && budget > 0; ++s.watch.done, --budget)
            send_frame(r, p.edges + 1, p.edges, s.watch.done, now);
    return budget;
}

void run_loop(run& r) {
    const fedscale_plan& p = r.o.plan;
    const fedscale_times& tm = r.t.times;
    senders s;
    s.regs = paced{0, p.interval, simulated_edges(p), 0};
    s.frames = paced{tm.frames_from, 1 / p.rate, 2 * uint64_t{p.pairs}, 0};
    s.watch = paced{tm.frames_from, 1 / p.move_rate, 1, 0};
    s.moved = !move_on(p);
    std::vector<pollfd> polls;
    for (int fd : r.socks.fds) polls.push_back({fd, POLLIN, 0});
    bool told = false;
    // Bounded by the run's length; the count only guards against a clock
    // that stands still (a busy pass takes a few microseconds, an idle one
    // waits 1 ms).
    const auto max_passes = static_cast<long>((tm.end + 5) * 1e6);
    for (long pass = 0; pass < max_passes; ++pass) {
        double now = since(r);
        if (now >= tm.end + 0.5) break;  // half a second for what is still in flight
        const int left = send_due(r, s, now, EVENTS_PER_PASS);
        if (!told && now >= p.interval + 1) {
            std::printf("registered t=%.1f acked=%u/%u\n", now, r.acked_edges, simulated_edges(p));
            std::fflush(stdout);
            told = true;
        }
        ::poll(polls.data(), polls.size(), left > 0 ? 1 : 0);
        now = since(r);
        for (uint32_t k = 0; k < polls.size(); ++k)
            if (polls[k].revents & POLLIN) receive(r, k, now);
    }
}

void report(const run& r) {
    const fedscale_tally& t = r.t;
    for (uint32_t w = 0; w < t.win.size(); ++w)
        for (uint32_t sn = 0; sn < t.win[w].size(); ++sn) {
            const sn_window& x = t.win[w][sn];
            std::printf("window w=%u sn=%u reg_sent=%llu acks=%llu naks=%llu frames_to=%llu frames_in=%llu\n", w,
                        sn + 1, static_cast<unsigned long long>(x.reg_sent), static_cast<unsigned long long>(x.acks),
                        static_cast<unsigned long long>(x.naks), static_cast<unsigned long long>(x.frames_to),
                        static_cast<unsigned long long>(x.frames_in));
        }
    for (std::size_t b = 0; b < t.move_sent.size(); ++b)
        std::printf("move t_ms=%ld sent=%u got=%u\n",
                    static_cast<long>(b) * static_cast<long>(MOVE_BIN * 1000) - static_cast<long>(MOVE_BEFORE * 1000),
                    t.move_sent[b], t.move_got[b]);
    std::printf("totals acked=%u/%u misdelivered=%llu duplicates=%llu stray=%llu send_errors=%llu\n", r.acked_edges,
                simulated_edges(t.plan), static_cast<unsigned long long>(t.misdelivered),
                static_cast<unsigned long long>(t.duplicates), static_cast<unsigned long long>(t.stray),
                static_cast<unsigned long long>(t.send_errors));
}

void usage() {
    std::fprintf(stderr,
                 "usage: fedscale --sn A:PORT,B:PORT[,...] [--edges E] [--pairs P] [--rate FPS<=100] [--interval S]\n"
                 "                [--settle S<=900] [--windows W<=30] [--window S<=120] [--no-move] [--move-after S]\n"
                 "                [--move-rate FPS<=2000] [--sockets K<=256] [--community NAME]\n"
                 "prints: start (the run's times), registered, then window, move and totals lines\n");
}

}  // namespace

int main(int argc, char** argv) {
    traceLevel = -1;  // the codec's debug lines are for the supernode
    static run r;
    if (!parse(argc, argv, r.o)) {
        usage();
        return 2;
    }
    tally_init(r.t, r.o.plan);
    r.community = community_field(r.o.community.c_str());
    r.acked.assign(simulated_edges(r.o.plan), 0);
    for (uint32_t i = 0; i < r.o.sns.size(); ++i) r.sn_index[addr_key(r.o.sns[i])] = i;
    if (!open_sockets(r.socks, r.o.sockets)) return 1;
    const fedscale_times& tm = r.t.times;
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    r.t0 = clk::now();
    std::printf("start epoch=%.3f frames_from=%.1f steady_from=%.1f end=%.1f move_at=%.1f window=%.1f windows=%u "
                "edges=%u pairs=%u supernodes=%u move=%d\n",
                static_cast<double>(wall.tv_sec) + wall.tv_nsec / 1e9, tm.frames_from, tm.steady_from, tm.end,
                tm.move_at, r.o.plan.window, r.o.plan.windows, r.o.plan.edges, r.o.plan.pairs, r.o.plan.supernodes,
                move_on(r.o.plan) ? 1 : 0);
    std::fflush(stdout);
    run_loop(r);
    report(r);
    for (int fd : r.socks.fds) ::close(fd);
    return r.acked_edges == simulated_edges(r.o.plan) ? 0 : 1;
}
