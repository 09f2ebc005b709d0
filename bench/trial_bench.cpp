// Trial decryption through the real intake with 1000 communities with
// encrypted headers: a PACKET of the first and of the last community from a
// sender already known, a datagram that no community's keys decrypt, and
// the forwards of a federated supernode in four of the communities.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "qev/federation.h"
#include "qev/header_encryption.h"
#include "qev/intake.h"
#include "qev/log.h"
#include "qev/random.h"
#include "qev/sn_context.h"
#include "qev/wire.h"

namespace {

constexpr int COMMUNITIES = 1000;

struct trial_setup {
    sn_context ctx;
    community_entry* first = nullptr;
    community_entry* last = nullptr;
    sockaddr_in sender{};

    trial_setup() {
        traceLevel = -1;
        make_ready_context(ctx);
        for (int i = 0; i < COMMUNITIES; ++i) {
            char name[COMMUNITY_NAME_SIZE];
            std::snprintf(name, sizeof name, "bench-%d", i);
            community_entry* c = ctx.communities.add([&](community_entry& e) {
                set_community_name(e.community, name);
                header_key_setup(e);
                e.header_mode = HEADER_MODE_ENCRYPTED;
            });
            if (!first) first = c;
            last = c;
        }
        sender.sin_family = AF_INET;
        sender.sin_port = htons(50000);
        sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~trial_setup() { sn_context_term(ctx); }

    // The clock is read on each call, so its small cost is part of what is measured.
    int feed(uint8_t* buf, std::size_t len) {
        return process_udp(ctx, reinterpret_cast<const sockaddr*>(&sender), sizeof sender,
                           ctx.main_sock, buf, len, static_cast<int64_t>(std::time(nullptr)));
    }
};

// A PACKET of `comm` with a 100-byte frame, encrypted as an edge sends it.
std::size_t encrypted_packet(const community_entry& comm, uint8_t* wire, uint16_t flags = 0) {
    common_header hdr;
    hdr.ttl = 2;
    hdr.msg_type = MSG_TYPE_PACKET;
    hdr.flags = flags;
    hdr.community = comm.community;
    msg_packet pkt;
    pkt.src_mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    pkt.dst_mac = {0x02, 0x66, 0x77, 0x88, 0x99, 0xaa};
    std::size_t header_len = 0;
    encode_packet(wire, header_len, hdr, pkt);
    const std::size_t len = header_len + 100;
    for (std::size_t i = header_len; i < len; ++i) wire[i] = static_cast<uint8_t>(i);
    packet_header_encrypt(wire, static_cast<uint16_t>(header_len), static_cast<uint16_t>(len),
                          *comm.hdr_key_dynamic, *comm.hdr_iv_key_dynamic, make_time_stamp());
    return len;
}

void run_packet(benchmark::State& state, bool last) {
    // The library may call this function several times to settle on an iteration count; each call
    // builds a new state, and only the loop below is timed.
    trial_setup s;
    community_entry& comm = last ? *s.last : *s.first;
    uint8_t wire[MAX_DATAGRAM] = {};
    const std::size_t len = encrypted_packet(comm, wire);
    uint8_t scratch[MAX_DATAGRAM];
    for (auto _ : state) {
        // The intake gets a writable buffer and may decrypt the header in place, so each iteration
        // starts from a fresh copy. The copy is timed too.
        std::memcpy(scratch, wire, len);
        benchmark::DoNotOptimize(s.feed(scratch, len));
    }
    // Without a hit the loop would have timed a rejection. The check needs just one hit over the
    // whole run.
    if (comm.decrypt_hits == 0) state.SkipWithError("the datagram matched no community");
}

void bench_known_sender_first_of_1000(benchmark::State& state) { run_packet(state, false); }
void bench_known_sender_last_of_1000(benchmark::State& state) { run_packet(state, true); }

// 124 random bytes that look encrypted: what a flood sends.
void bench_junk_with_1000(benchmark::State& state) {
    trial_setup s;
    uint8_t wire[124];
    // Drawn once per run, so every iteration feeds the same junk.
    for (auto& b : wire) b = static_cast<uint8_t>(random_next());
    wire[0] = 0x55;  // not the protocol version: taken for an encrypted header
    uint8_t scratch[sizeof wire];
    for (auto _ : state) {
        std::memcpy(scratch, wire, sizeof wire);
        benchmark::DoNotOptimize(s.feed(scratch, sizeof wire));
    }
    // A zero count means the datagram was turned away before or outside trial decryption, and the
    // timing would say nothing about trying the keys.
    if (s.ctx.counters.drops[static_cast<std::size_t>(drop_reason::no_matching_keys)] == 0)
        state.SkipWithError("the junk was not taken for an encrypted header");
}

// PACKETs flagged as from a supernode, from one sender, of the last 4
// communities of the 1000 in turn: what the forwards of a federated
// supernode look like. Arg 1: the sender is a supernode in use (its
// communities are remembered apart, the last 4 of them); 0: a sender that
// is none (one remembered community, then the walk; the datagrams are
// dropped as from an unknown supernode after the trial decryption, which is
// what is measured).
void bench_supernode_forwards_4_of_1000(benchmark::State& state) {
    trial_setup s;
    if (state.range(0)) {
        wire_sock at{};
        at.family = SOCK_FAMILY_IPV4;
        at.port = 50000;
        at.addr = {127, 0, 0, 1};
        find_or_add_supernode(s.ctx.federation->edges, at, {0x02, 9, 9, 9, 9, 9}, supernode_lookup::may_add);
    }
    std::vector<const community_entry*> comms;
    for (const community_entry& c : s.ctx.communities)
        if (!c.is_federation) comms.push_back(&c);
    comms.erase(comms.begin(), comms.end() - 4);
    uint8_t wires[4][MAX_DATAGRAM] = {};
    std::size_t lens[4];
    for (int i = 0; i < 4; ++i) {
        lens[i] = encrypted_packet(*comms[i], wires[i], FLAG_FROM_SUPERNODE);
    }
    uint8_t scratch[MAX_DATAGRAM];
    std::size_t n = 0;
    for (auto _ : state) {
        const std::size_t k = n++ % 4;
        std::memcpy(scratch, wires[k], lens[k]);
        benchmark::DoNotOptimize(s.feed(scratch, lens[k]));
    }
    if (comms[0]->decrypt_hits == 0) state.SkipWithError("the datagram matched no community");
}

}  // namespace

BENCHMARK(bench_supernode_forwards_4_of_1000)->Arg(0)->Arg(1)->ArgName("supernode");
BENCHMARK(bench_known_sender_first_of_1000);
BENCHMARK(bench_known_sender_last_of_1000);
BENCHMARK(bench_junk_with_1000);
