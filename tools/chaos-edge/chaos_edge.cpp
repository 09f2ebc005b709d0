// chaos-edge: edge pairs for the federation chaos run, plus a management
// query for the script that drives it.
//
//   chaos-edge --sn HOST:PORT[,HOST:PORT...] [--pairs N] [--seconds S] [--rate FPS] [--community NAME]
//   chaos-edge --mgmt PORT COMMAND
//
// Pair i has edge A at supernode i mod K of the --sn list and edge B at
// another one, so that every frame crosses the federation. Each edge streams
// numbered PACKETs to its partner and counts distinct arrivals. An edge
// re-registers every 2 s; two registrations without an answer make it move
// on to the next supernode of the list, which is how a real edge rides out
// a lost supernode. Sending stops 2 s before the end so that frames in
// flight are not counted as lost. Prints "event" lines as edges move and,
// at the end, one "flow" line per direction of every pair.
//
// --mgmt sends COMMAND to 127.0.0.1:PORT and prints the reply rows.
//
// Servers must be on 127.0.0.0/8 or on the script's own test network
// 10.77.0.0/24, which exists only inside its namespaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qev/log.h"
#include "qev/sn_context.h"
#include "qev/wire.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr double REG_EVERY = 2.0;  // s between registrations
constexpr double REG_WAIT = 1.0;   // s an answer may take
constexpr int REG_MISSES = 2;      // unanswered registrations before moving on
constexpr uint32_t PAYLOAD_MAGIC = 0x43484153;

bool allowed(const sockaddr_in& sa) {
    const uint32_t ip = ntohl(sa.sin_addr.s_addr);
    return (ip >> 24) == 127 || (ip >> 8) == ((10u << 16) | (77u << 8));
}

bool parse_addr(const std::string& text, sockaddr_in& out) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    out = {};
    out.sin_family = AF_INET;
    const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
    if (port <= 0 || port > 65535) return false;
    out.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) != 1) return false;
    if (allowed(out)) return true;
    std::fprintf(stderr, "chaos-edge: refusing %s: not on the test network\n", text.c_str());
    return false;
}

std::string addr_text(const sockaddr_in& sa) {
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

struct edge {
    int fd = -1;
    mac_address mac{};
    mac_address partner{};
    std::size_t home = 0;  // index into the supernode list
    std::size_t cur = 0;
    uint32_t cookie = 0;
    bool pending = false;
    int misses = 0;
    double last_reg = -100;
    double last_ack = -100;
    bool ever_acked = false;
    int moves = 0;
    uint32_t flow = 0;  // what this edge sends: pair*2 + direction
    uint64_t sent = 0;
    std::vector<bool> seen;  // from the partner, by sequence number
    uint64_t received = 0;
};

double since(clk::time_point t0) {
    return std::chrono::duration<double>(clk::now() - t0).count();
}

void send_register(edge& e, const std::vector<sockaddr_in>& sns, const common_header& base, double now) {
    msg_register_super reg;
    e.cookie = (e.cookie * 1103515245u + 12345u) | 1u;
    reg.cookie = e.cookie;
    reg.edge_mac = e.mac;
    // A tunnel address of its own keeps the supernode from assigning one.
    reg.tap_addr = (10u << 24) | (200u << 16) | (uint32_t{e.mac[4]} << 8) | e.mac[5];
    reg.tap_prefix = 16;
    common_header h = base;
    h.msg_type = MSG_TYPE_REGISTER_SUPER;
    uint8_t buf[256];
    std::size_t len = 0;
    encode_register_super(buf, len, h, reg);
    ::sendto(e.fd, buf, len, 0, reinterpret_cast<const sockaddr*>(&sns[e.cur]), sizeof(sockaddr_in));
    e.pending = true;
    e.last_reg = now;
}

void receive(edge& e, const std::vector<sockaddr_in>& sns, double now) {
    for (int burst = 0; burst < 256; ++burst) {
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const long n = ::recvfrom(e.fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) return;
        std::size_t rem = static_cast<std::size_t>(n);
        std::size_t idx = 0;
        common_header h;
        if (decode_common(h, buf, rem, idx) < 0) continue;
        if (h.msg_type == MSG_TYPE_REGISTER_SUPER_ACK) {
            msg_register_super_ack ack;
            static uint8_t list[SN_LIST_MAX_BYTES];
            decode_register_super_ack(ack, h, list, buf, rem, idx);
            const sockaddr_in& want = sns[e.cur];
            if (ack.cookie == e.cookie && from.sin_addr.s_addr == want.sin_addr.s_addr &&
                from.sin_port == want.sin_port) {
                e.pending = false;
                e.misses = 0;
                e.last_ack = now;
                e.ever_acked = true;
            }
        } else if (h.msg_type == MSG_TYPE_PACKET) {
            msg_packet pkt;
            decode_packet(pkt, h, buf, rem, idx);
            if (pkt.dst_mac != e.mac || pkt.src_mac != e.partner || rem < 12) continue;
            uint32_t magic = 0, flow = 0, seq = 0;
            decode_uint32(magic, buf, rem, idx);
            decode_uint32(flow, buf, rem, idx);
            decode_uint32(seq, buf, rem, idx);
            if (magic != PAYLOAD_MAGIC || seq >= e.seen.size() || e.seen[seq]) continue;
            e.seen[seq] = true;
            ++e.received;
        }
    }
}

int run_mgmt(int port, const char* command) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::sendto(fd, command, std::strlen(command), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
        return 1;
    // Rows until the end row, each wait bounded.
    for (int rows = 0; rows < 10000; ++rows) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) {
            ::close(fd);
            return 1;
        }
        char buf[4096];
        const long n = ::recv(fd, buf, sizeof buf - 1, 0);
        if (n <= 0) break;
        buf[n] = 0;
        std::fputs(buf, stdout);
        if (std::strstr(buf, "\"_type\":\"end\"")) break;
    }
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    traceLevel = -1;
    if (argc == 4 && std::string(argv[1]) == "--mgmt") return run_mgmt(std::atoi(argv[2]), argv[3]);

    std::vector<sockaddr_in> sns;
    int pairs = 4;
    double seconds = 30;
    double rate = 50;
    std::string community = "chaos";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string v = argv[i + 1];
        if (key == "--sn") {
            std::size_t start = 0;
            while (start <= v.size() && sns.size() < 64) {
                const auto comma = v.find(',', start);
                sockaddr_in sa;
                if (!parse_addr(v.substr(start, comma - start), sa)) return 2;
                sns.push_back(sa);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (key == "--pairs") pairs = std::atoi(v.c_str());
        else if (key == "--seconds") seconds = std::atof(v.c_str());
        else if (key == "--rate") rate = std::atof(v.c_str());
        else if (key == "--community") community = v;
        else {
            std::fprintf(stderr, "chaos-edge: unknown option %s\n", key.c_str());
            return 2;
        }
    }
    if (sns.size() < 2 || pairs < 1 || pairs > 100 || seconds < 4 || seconds > 900 || rate <= 0 || rate > 2000 ||
        community.empty() || community.size() >= COMMUNITY_NAME_SIZE) {
        std::fprintf(stderr, "usage: chaos-edge --sn HOST:PORT,HOST:PORT[,...] [--pairs 1..100] [--seconds 4..900] "
                             "[--rate 1..2000] [--community NAME]\n       chaos-edge --mgmt PORT COMMAND\n");
        return 2;
    }

    common_header base;
    base.ttl = 2;
    set_community_name(base.community, community.c_str());

    const std::size_t max_seq = static_cast<std::size_t>(rate * seconds) + 16;
    std::vector<edge> edges(static_cast<std::size_t>(pairs) * 2);
    for (int p = 0; p < pairs; ++p) {
        for (int side = 0; side < 2; ++side) {
            edge& e = edges[static_cast<std::size_t>(p * 2 + side)];
            e.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            if (e.fd < 0) return 1;
            const auto pb = static_cast<uint8_t>(p);
            e.mac = {0x02, 0xc4, 0x00, 0x00, pb, static_cast<uint8_t>(side + 1)};
            e.partner = {0x02, 0xc4, 0x00, 0x00, pb, static_cast<uint8_t>(2 - side)};
            // B sits 1, 2, ... supernodes further on, so that the pairs
            // join every two supernodes, neighbours in the chain or not.
            const std::size_t k = sns.size();
            const std::size_t up = static_cast<std::size_t>(p);
            e.home = e.cur = (up + (side ? 1 + (up / k) % (k - 1) : 0)) % k;
            e.cookie = static_cast<uint32_t>(p * 2 + side + 1) * 2654435761u;
            e.flow = static_cast<uint32_t>(p * 2 + side);
            e.seen.assign(max_seq, false);
        }
    }

    const clk::time_point t0 = clk::now();
    const double send_until = seconds - 2.0;
    const double gap = 1.0 / rate;
    double next_send = 1.0;  // a second for everyone to register first
    uint32_t seq = 0;
    std::vector<pollfd> polls(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) polls[i] = {edges[i].fd, POLLIN, 0};

    // Bounded by the run's length: every pass waits at most 5 ms.
    const long max_passes = static_cast<long>(seconds * 1000) + 1000;
    for (long pass = 0; pass < max_passes; ++pass) {
        double now = since(t0);
        if (now >= seconds) break;
        for (edge& e : edges) {
            if (e.pending && now - e.last_reg >= REG_WAIT) {
                e.pending = false;
                if (++e.misses >= REG_MISSES) {
                    const std::size_t from = e.cur;
                    e.cur = (e.cur + 1) % sns.size();
                    e.misses = 0;
                    ++e.moves;
                    std::printf("event t=%.1f edge=%02x:%02x moved %s -> %s\n", now, e.mac[4], e.mac[5],
                                addr_text(sns[from]).c_str(), addr_text(sns[e.cur]).c_str());
                    std::fflush(stdout);
                }
                send_register(e, sns, base, now);
            } else if (!e.pending && now - e.last_reg >= REG_EVERY) {
                send_register(e, sns, base, now);
            }
        }
        if (now >= next_send && now < send_until && seq < max_seq) {
            for (edge& e : edges) {
                msg_packet pkt;
                pkt.src_mac = e.mac;
                pkt.dst_mac = e.partner;
                common_header h = base;
                h.msg_type = MSG_TYPE_PACKET;
                uint8_t buf[128];
                std::size_t len = 0;
                encode_packet(buf, len, h, pkt);
                encode_uint32(buf, len, PAYLOAD_MAGIC);
                encode_uint32(buf, len, e.flow);
                encode_uint32(buf, len, seq);
                ::sendto(e.fd, buf, len, 0, reinterpret_cast<const sockaddr*>(&sns[e.cur]), sizeof(sockaddr_in));
                ++e.sent;
            }
            ++seq;
            next_send += gap;
        }
        const double wait_s = std::min(next_send, now + 0.005) - now;
        ::poll(polls.data(), polls.size(), wait_s > 0 ? static_cast<int>(wait_s * 1000) + 1 : 0);
        now = since(t0);
        for (std::size_t i = 0; i < edges.size(); ++i)
            if (polls[i].revents & POLLIN) receive(edges[i], sns, now);
    }

    int unregistered = 0;
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const edge& e = edges[i];
        const edge& from = edges[i ^ 1];
        if (!e.ever_acked) ++unregistered;
        // flow: sender's home and current supernode, receiver's, and counts
        std::printf("flow %02x:%02x->%02x:%02x src_home=%zu src_at=%zu dst_home=%zu dst_at=%zu sent=%llu "
                    "received=%llu moves=%d\n",
                    from.mac[4], from.mac[5], e.mac[4], e.mac[5], from.home, from.cur, e.home, e.cur,
                    static_cast<unsigned long long>(from.sent), static_cast<unsigned long long>(e.received),
                    from.moves + e.moves);
        ::close(e.fd);
    }
    return unregistered ? 1 : 0;
}
