// The kernel's fast path against the running binary: edges in a network
// namespace of their own across a veth to the supernode's. A frame between
// two registered edges is relayed by the program exactly as user space
// relays it; after SIGKILL no program is left on the interface; an
// interface that does not exist is logged and user space relays.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "private_network.h"
#include "qev/relay_frame.h"
#include "qev/wire.h"
#include "test_edge.h"

using namespace std::chrono_literals;

namespace {

// The output of a shell command (run in the calling thread's namespace).
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

bool tool_exists(const char* name) { return run(std::string("command -v ") + name).find(name) != std::string::npos; }

// Two namespaces joined by a veth: this process's (the supernode's side,
// va 10.9.0.1) and one for the edges (vb 10.9.0.2), entered only to open
// their sockets and to configure vb.
class XdpVeth : public ::testing::Test {
protected:
    private_network_member net_;
    int home_ = -1;
    int edges_ = -1;

    void SetUp() override {
        if (!net_.entered) GTEST_SKIP() << net_.why;
        if (geteuid() != 0) GTEST_SKIP() << "XDP needs root";
        if (!tool_exists("ip") || !tool_exists("ethtool")) GTEST_SKIP() << "needs ip and ethtool";
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(home_, 0);
        ASSERT_EQ(0, unshare(CLONE_NEWNET)) << std::strerror(errno);
        edges_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(edges_, 0);
        run("ip link set lo up");
        ASSERT_EQ(0, setns(home_, CLONE_NEWNET));
        const std::string path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(edges_);
        const std::string out = run("ip link add va type veth peer name vb && ip link set vb netns " + path +
                                    " && ip addr add 10.9.0.1/24 dev va && ip link set va up" +
                                    " && sysctl -qw net.ipv4.conf.va.forwarding=1");
        if (run("ip link show vb >/dev/null && echo here").find("here") != std::string::npos ||
            run("ip link show va >/dev/null && echo here").find("here") == std::string::npos)
            GTEST_SKIP() << "no veth into a namespace here: " << out;
        in_edges([] {
            // Frames XDP_TX sends reach a veth end only with GRO on (or a
            // program of its own) and, with transmit checksum offload on,
            // leave with partial checksums.
            run("ip addr add 10.9.0.2/24 dev vb && ip link set vb up && ethtool -K vb tx off gro on");
        });
    }
    void TearDown() override {
        if (home_ >= 0) {
            setns(home_, CLONE_NEWNET);
            run("ip link del va");
            close(home_);
        }
        if (edges_ >= 0) close(edges_);
    }
    template <class F>
    void in_edges(F f) {
        ASSERT_EQ(0, setns(edges_, CLONE_NEWNET));
        f();
        ASSERT_EQ(0, setns(home_, CLONE_NEWNET));
    }
    // A UDP socket at 10.9.0.2 in the edges' namespace.
    int edge_socket() {
        int fd = -1;
        in_edges([&] {
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, "10.9.0.2", &a.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(fd);
                fd = -1;
            }
        });
        return fd;
    }
};

uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

bool send_to_sn(int fd, uint16_t sn_port, const std::vector<uint8_t>& bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(sn_port);
    inet_pton(AF_INET, "10.9.0.1", &a.sin_addr);
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(bytes.size());
}

// The next datagram within the wait, or nothing.
std::vector<uint8_t> receive(int fd, std::chrono::milliseconds wait = 2s) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return {};
    std::vector<uint8_t> buf(2048);
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
}

common_header header(uint8_t type, uint16_t flags, uint8_t ttl = 2) {
    common_header h{};
    h.ttl = ttl;
    h.msg_type = type;
    h.flags = flags;
    std::strncpy(h.community.data(), "xdpnet", h.community.size() - 1);
    return h;
}

std::vector<uint8_t> register_super(const mac_address& mac, uint32_t cookie) {
    msg_register_super r{};
    r.cookie = cookie;
    r.edge_mac = mac;
    std::vector<uint8_t> out(MAX_DATAGRAM);
    std::size_t len = 0;
    encode_register_super(out.data(), len, header(MSG_TYPE_REGISTER_SUPER, 0), r);
    out.resize(len);
    return out;
}

std::vector<uint8_t> packet(const mac_address& src, const mac_address& dst, const std::vector<uint8_t>& payload,
                            uint16_t flags = 0, const wire_sock& sock = {}, uint8_t ttl = 2) {
    msg_packet p{};
    p.src_mac = src;
    p.dst_mac = dst;
    p.sock = sock;
    std::vector<uint8_t> out(MAX_DATAGRAM);
    std::size_t len = 0;
    encode_packet(out.data(), len, header(MSG_TYPE_PACKET, flags, ttl), p);
    out.resize(len);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The frame as the supernode's relay writes it, by its own code.
std::vector<uint8_t> relayed(const std::vector<uint8_t>& sent, uint16_t sender_port) {
    common_header h{};
    std::size_t rem = sent.size();
    std::size_t idx = 0;
    decode_common(h, sent.data(), rem, idx);
    --h.ttl;
    msg_packet p{};
    decode_packet(p, h, sent.data(), rem, idx);
    wire_sock from{};
    from.family = SOCK_FAMILY_IPV4;
    from.transport = SOCK_TRANSPORT_UDP;
    from.port = sender_port;
    from.addr[0] = 10;
    from.addr[1] = 9;
    from.addr[2] = 0;
    from.addr[3] = 2;
    std::vector<uint8_t> out(MAX_DATAGRAM);
    const std::size_t head = relayed_packet_head(out.data(), h, p, from);
    out.resize(head);
    out.insert(out.end(), sent.begin() + static_cast<std::ptrdiff_t>(idx), sent.end());
    return out;
}

// The rows of a read-only management request, up to its end row.
std::string management(uint16_t mgmt_port, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(mgmt_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string rows;
    if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) > 0) {
        for (int i = 0; i < 200; ++i) {
            const std::vector<uint8_t> row = receive(fd, 2s);
            if (row.empty()) break;
            rows.append(row.begin(), row.end());
            if (rows.find("\"_type\":\"end\"") != std::string::npos) break;
        }
    }
    close(fd);
    return rows;
}

const mac_address MAC_A = {0x02, 0, 0, 0, 0, 0x0A};
const mac_address MAC_B = {0x02, 0, 0, 0, 0, 0x0B};

}  // namespace

TEST_F(XdpVeth, AFrameBetweenRegisteredEdgesIsRelayedInTheKernelAsUserSpaceWouldThenSigkillLeavesNoProgram) {
    test_supernode sn;
    ASSERT_TRUE(sn.start({"--xdp", "va"})) << sn.log();
    if (!sn.proc.wait_for_output("xdp: attached to va", 5s)) GTEST_SKIP() << "no XDP here:\n" << sn.log();
    const int a = edge_socket();
    const int b = edge_socket();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(send_to_sn(a, sn.port, register_super(MAC_A, 1)));
    ASSERT_FALSE(receive(a).empty()) << sn.log();
    ASSERT_TRUE(send_to_sn(b, sn.port, register_super(MAC_B, 2)));
    ASSERT_FALSE(receive(b).empty()) << sn.log();

    std::vector<uint8_t> payload(1000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
    wire_sock v6{};
    v6.family = SOCK_FAMILY_IPV6;
    v6.port = 4242;
    v6.addr[15] = 1;
    wire_sock v4{};
    v4.family = SOCK_FAMILY_IPV4;
    v4.port = 999;
    v4.addr = {10, 1, 2, 3};
    struct frame_case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"without a socket field", packet(MAC_A, MAC_B, payload)},
        {"with an IPv4 socket field", packet(MAC_A, MAC_B, payload, FLAG_SOCKET, v4)},
        {"with an IPv6 socket field", packet(MAC_A, MAC_B, payload, FLAG_SOCKET, v6)},
        {"TTL 1", packet(MAC_A, MAC_B, payload, 0, {}, 1)},
    };
    const std::size_t user_space_before = sn.count("RX PACKET");
    for (const frame_case& c : cases) {
        ASSERT_TRUE(send_to_sn(a, sn.port, c.bytes));
        const std::vector<uint8_t> got = receive(b);
        EXPECT_EQ(got, relayed(c.bytes, port_of(a))) << c.what;
    }
    // None of them went up to the supernode's own relay.
    EXPECT_EQ(user_space_before, sn.count("RX PACKET")) << sn.log();

    // Relayed in the kernel, counted as relayed: the control loop reads the
    // program's counters once a second.
    std::string traffic;
    for (int i = 0; i < 50; ++i) {
        traffic = management(sn.mgmt_port, "r 1 traffic");
        if (traffic.find("\"counter\":\"xdp_relayed_frames\",\"count\":4}") != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(traffic.find("\"counter\":\"xdp_relayed_frames\",\"count\":4}"), std::string::npos) << traffic;
    EXPECT_NE(traffic.find("\"counter\":\"relayed_frames\",\"delivery\":\"unicast\",\"count\":4}"),
              std::string::npos)
        << traffic;
    EXPECT_NE(traffic.find("\"counter\":\"xdp_map_mismatches\",\"count\":0}"), std::string::npos) << traffic;
    EXPECT_NE(management(sn.mgmt_port, "r 2 packetstats").find("\"type\":\"forward\",\"tx_pkt\":4}"),
              std::string::npos);

    // A move takes effect at once: A registers from another socket, and the
    // next frame for A goes there, none to the old one.
    const int a2 = edge_socket();
    ASSERT_GE(a2, 0);
    ASSERT_TRUE(send_to_sn(a2, sn.port, register_super(MAC_A, 3)));
    ASSERT_FALSE(receive(a2).empty()) << sn.log();
    const std::vector<uint8_t> to_a = packet(MAC_B, MAC_A, payload);
    ASSERT_TRUE(send_to_sn(b, sn.port, to_a));
    EXPECT_EQ(receive(a2), relayed(to_a, port_of(b)));
    EXPECT_TRUE(receive(a, 300ms).empty()) << "a frame reached the socket A left";
    // A frame from the socket A left is not the fast path's: it goes up.
    const std::size_t before_stale = sn.count("RX PACKET");
    ASSERT_TRUE(send_to_sn(a, sn.port, packet(MAC_A, MAC_B, payload)));
    receive(b, 1s);
    EXPECT_TRUE(sn.wait_for_count("RX PACKET", before_stale + 1, 5s)) << sn.log();
    close(a2);

    EXPECT_NE(run("ip link show va").find("xdp"), std::string::npos);
    sn.proc.signal(SIGKILL);
    ASSERT_TRUE(sn.proc.wait_exit(10s).has_value());
    EXPECT_EQ(run("ip link show va").find("xdp"), std::string::npos) << run("ip link show va");
    close(a);
    close(b);
}

TEST(XdpMissing, AnInterfaceThatDoesNotExistIsLoggedAndUserSpaceRelays) {
    QEV_REQUIRE_PRIVATE_NETWORK();
    test_supernode sn;
    ASSERT_TRUE(sn.start({"--xdp", "nosuchif0"})) << sn.log();
    EXPECT_TRUE(sn.proc.wait_for_output("nosuchif0", 5s)) << sn.log();
    test_edge a{sn.port, "xdpnet", MAC_A};
    test_edge b{sn.port, "xdpnet", MAC_B};
    ASSERT_TRUE(a.register_super({.tap_addr = ipv4(10, 0, 0, 1), .tap_prefix = 24}).has_value()) << sn.log();
    ASSERT_TRUE(b.register_super({.tap_addr = ipv4(10, 0, 0, 2), .tap_prefix = 24}).has_value()) << sn.log();
    const std::vector<uint8_t> payload = {1, 2, 3, 4};
    ASSERT_TRUE(a.send_packet(MAC_B, payload));
    auto m = b.receive_type(MSG_TYPE_PACKET);
    ASSERT_TRUE(m.has_value()) << sn.log();
}
