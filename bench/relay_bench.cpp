// The supernode's per-frame work, in process: a PACKET handed to the real
// process_udp, relayed through a main socket that is a real loopback UDP
// socket to edges that are loopback sockets of their own. Unicast with
// plain and with encrypted headers, and a broadcast that reaches 16 edges.
// The edges' queues are drained outside the timed part now and then, and
// what they received is counted against what should have been relayed.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "edge_wire.h"
#include "qev/control_queue.h"
#include "qev/drain.h"
#include "qev/federation.h"
#include "qev/header_encryption.h"
#include "qev/intake.h"
#include "qev/log.h"
#include "qev/platform.h"
#include "qev/relay_view_feed.h"
#include "qev/relay_worker.h"
#include "qev/sn_context.h"
#include "qev/worker_path.h"

namespace {

constexpr std::size_t FRAME_PAYLOAD = 1024;
// Frames prepared ahead; encrypted ones get fresh stamps each time round.
constexpr std::size_t RING = 1024;
// Deliveries between drains, well within an edge's receive queue.
constexpr std::size_t DRAIN_EVERY_COPIES = 512;

struct bench_edge {
    int fd = -1;
    sockaddr_in addr{};
    mac_address mac{};
};

struct relay_rig {
    sn_context ctx;
    std::array<char, COMMUNITY_NAME_SIZE> community{};
    community_keys keys{};
    bool encrypted = false;
    std::vector<bench_edge> edges;  // edges[0] sends
    std::vector<std::vector<uint8_t>> ring;
    uint64_t delivered = 0;
};

bench_edge open_edge(int index) {
    bench_edge e;
    e.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int rcvbuf = 4 << 20;
    ::setsockopt(e.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    e.addr.sin_family = AF_INET;
    e.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof e.addr;
    ::bind(e.fd, reinterpret_cast<sockaddr*>(&e.addr), sizeof e.addr);
    ::getsockname(e.fd, reinterpret_cast<sockaddr*>(&e.addr), &len);
    e.mac = {0x02, 0x62, 0x65, 0x6e, 0x63, static_cast<uint8_t>(index)};
    return e;
}

// Datagrams waiting at the edges other than the sender.
uint64_t drain_receivers(relay_rig& rig) {
    uint64_t got = 0;
    uint8_t buf[MAX_DATAGRAM];
    for (std::size_t i = 1; i < rig.edges.size(); ++i)
        while (::recv(rig.edges[i].fd, buf, sizeof buf, 0) > 0) ++got;
    return got;
}

int hand_in(relay_rig& rig, const bench_edge& from, uint8_t* buf, std::size_t len) {
    return process_udp(rig.ctx, reinterpret_cast<const sockaddr*>(&from.addr), sizeof from.addr, rig.ctx.main_sock,
                       buf, len, time_now_seconds());
}

// Every edge registers through the intake, as it would over the network.
bool register_edges(relay_rig& rig) {
    uint8_t buf[MAX_DATAGRAM];
    for (std::size_t i = 0; i < rig.edges.size(); ++i) {
        const bench_edge& e = rig.edges[i];
        const std::size_t len =
            build_register_super(buf, rig.community, e.mac, static_cast<uint32_t>(i), 0x0A500001u + static_cast<uint32_t>(i));
        if (rig.encrypted) seal_header(buf, len, len, rig.keys, make_time_stamp());
        if (hand_in(rig, e, buf, len) != 0) return false;
        if (::recv(e.fd, buf, sizeof buf, 0) <= 0) return false;  // the ACK
    }
    return true;
}

void fill_ring(relay_rig& rig, const mac_address& dst) {
    rig.ring.assign(RING, std::vector<uint8_t>(EDGE_PACKET_HEAD + FRAME_PAYLOAD));
    for (std::vector<uint8_t>& frame : rig.ring) {
        build_packet_head(frame.data(), rig.community, rig.edges[0].mac, dst);
        for (std::size_t i = 0; i < FRAME_PAYLOAD; ++i) frame[EDGE_PACKET_HEAD + i] = static_cast<uint8_t>(i * 7);
        if (rig.encrypted) seal_header(frame.data(), EDGE_PACKET_HEAD, frame.size(), rig.keys, make_time_stamp());
    }
}

bool set_up(relay_rig& rig, bool encrypted, int receivers) {
    traceLevel = -1;
    make_ready_context(rig.ctx);
    // Every edge sits on 127.0.0.1 and frames come as fast as the loop
    // takes them: no bounds on broadcast copies, or they would be measured.
    rig.ctx.broadcast.copies_per_address = 0;
    rig.ctx.broadcast.bytes_per_address = 0;
    rig.ctx.broadcast.copies_per_community = 0;
    rig.ctx.main_sock = platform_udp_socket();
    if (rig.ctx.main_sock < 0 || platform_bind_ipv4(rig.ctx.main_sock, INADDR_LOOPBACK, 0) != 0) return false;
    rig.encrypted = encrypted;
    rig.community = community_field(encrypted ? "bench-encrypted" : "bench-plain");
    rig.keys = keys_from_name(rig.community);
    if (encrypted) {
        // As a community named in the community list: keyed from its name.
        rig.ctx.communities.add([&](community_entry& c) {
            c.community = rig.community;
            header_key_setup(c);
            c.header_mode = HEADER_MODE_ENCRYPTED;
        });
    }
    for (int i = 0; i <= receivers; ++i) rig.edges.push_back(open_edge(i));
    return register_edges(rig);
}

void tear_down(relay_rig& rig) {
    for (const bench_edge& e : rig.edges) ::close(e.fd);
    sn_context_term(rig.ctx);
}

void bench_relay(benchmark::State& state, bool encrypted, bool broadcast, int receivers) {
    relay_rig rig;
    if (!set_up(rig, encrypted, receivers)) {
        state.SkipWithError("the edges did not register");
        tear_down(rig);
        return;
    }
    fill_ring(rig, broadcast ? BROADCAST_MAC : rig.edges[1].mac);
    const std::size_t drain_every = DRAIN_EVERY_COPIES / static_cast<std::size_t>(receivers);
    uint8_t scratch[MAX_DATAGRAM];
    std::size_t next = 0;
    uint64_t frames = 0;
    for (auto _ : state) {
        const std::vector<uint8_t>& frame = rig.ring[next];
        std::memcpy(scratch, frame.data(), frame.size());
        benchmark::DoNotOptimize(hand_in(rig, rig.edges[0], scratch, frame.size()));
        ++frames;
        if (++next == RING || frames % drain_every == 0) {
            state.PauseTiming();
            rig.delivered += drain_receivers(rig);
            if (next == RING) {
                next = 0;
                if (encrypted) fill_ring(rig, broadcast ? BROADCAST_MAC : rig.edges[1].mac);
            }
            state.ResumeTiming();
        }
    }
    rig.delivered += drain_receivers(rig);
    const uint64_t copies = broadcast ? static_cast<uint64_t>(receivers) : 1;
    if (rig.delivered != frames * copies)
        state.SkipWithError(("relayed " + std::to_string(rig.delivered) + " of " + std::to_string(frames * copies)).c_str());
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.SetLabel(std::to_string(FRAME_PAYLOAD) + " B payload, " + std::to_string(copies) + " cop" +
                   (copies == 1 ? "y" : "ies") + " a frame");
    tear_down(rig);
}

// The same unicast frames in batches of RX_BATCH through a drain: the
// context's (drain_main_socket on its main socket, the table path) or a
// relay worker's over the context's view (worker_drain on a socket of its
// own, the view path). Only the drain is timed; the edge's sendmmsg of the
// batch and the receivers' reads are not.
void bench_drain(benchmark::State& state, bool encrypted, bool view_path) {
    relay_rig rig;
    if (!set_up(rig, encrypted, 1)) {
        state.SkipWithError("the edges did not register");
        tear_down(rig);
        return;
    }
    relay_view_pass(rig.ctx);
    const int worker_sock = platform_udp_socket();
    platform_bind_ipv4(worker_sock, INADDR_LOOPBACK, 0);
    auto queue = std::make_unique<control_queue>();
    relay_worker w;
    w.sock4 = worker_sock;
    w.config.own_mac = rig.ctx.own_mac;
    w.config.federation_name = rig.ctx.federation->community;
    w.config.broadcast = rig.ctx.broadcast;
    w.view = &rig.ctx.view.writer->view;
    w.queue = queue.get();
    w.path = worker_path_create(w.config);
    auto batch = rx_batch_create();
    const int target = view_path ? worker_sock : rig.ctx.main_sock;
    sockaddr_in to{};
    socklen_t to_len = sizeof to;
    ::getsockname(target, reinterpret_cast<sockaddr*>(&to), &to_len);

    fill_ring(rig, rig.edges[1].mac);
    std::vector<mmsghdr> msgs(RX_BATCH);
    std::vector<iovec> iov(RX_BATCH);
    std::size_t next = 0;
    uint64_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (next + RX_BATCH > RING) {
            next = 0;
            rig.delivered += drain_receivers(rig);
            if (encrypted) fill_ring(rig, rig.edges[1].mac);
        }
        for (unsigned i = 0; i < RX_BATCH; ++i) {
            std::vector<uint8_t>& frame = rig.ring[next + i];
            iov[i] = {frame.data(), frame.size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &to;
            msgs[i].msg_hdr.msg_namelen = sizeof to;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        ::sendmmsg(rig.edges[0].fd, msgs.data(), RX_BATCH, 0);
        next += RX_BATCH;
        state.ResumeTiming();
        const int n = view_path ? worker_drain(w, worker_sock, time_now_seconds())
                                : drain_main_socket(rig.ctx, *batch, rig.ctx.main_sock, time_now_seconds());
        frames += n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    rig.delivered += drain_receivers(rig);
    if (rig.delivered != frames)
        state.SkipWithError(("relayed " + std::to_string(rig.delivered) + " of " + std::to_string(frames)).c_str());
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.SetLabel(std::to_string(FRAME_PAYLOAD) + " B payload, batches of " + std::to_string(RX_BATCH));
    worker_path_destroy(w.path);
    ::close(worker_sock);
    tear_down(rig);
}

}  // namespace

BENCHMARK_CAPTURE(bench_drain, table_plain, false, false);
BENCHMARK_CAPTURE(bench_drain, view_plain, false, true);
BENCHMARK_CAPTURE(bench_drain, table_encrypted, true, false);
BENCHMARK_CAPTURE(bench_drain, view_encrypted, true, true);
BENCHMARK_CAPTURE(bench_relay, unicast_plain, false, false, 1);
BENCHMARK_CAPTURE(bench_relay, unicast_encrypted, true, false, 1);
BENCHMARK_CAPTURE(bench_relay, broadcast_16_edges, false, true, 16);
