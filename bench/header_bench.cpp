// Cost of header decryption: one decryption with the right keys, and the
// intake's trial decryption when the datagram belongs to the last of N
// communities (every other community's keys fail at the probe first).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "qev/federation.h"
#include "qev/header_encryption.h"
#include "qev/intake.h"
#include "qev/log.h"
#include "qev/sn_context.h"
#include "qev/wire.h"

namespace {

// The REGISTER is encoded and encrypted once, before the loop. An iteration then restores the
// encrypted bytes and decrypts them, so the time includes one copy of len bytes.
void bench_header_decrypt(benchmark::State& state) {
    traceLevel = -1;
    community_entry comm;
    set_community_name(comm.community, "bench-community");
    header_key_setup(comm);

    common_header hdr;
    hdr.ttl = 2;
    hdr.msg_type = MSG_TYPE_REGISTER;
    hdr.community = comm.community;
    msg_register reg;
    reg.cookie = 0x12345678;
    reg.src_mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    reg.dst_mac = {0x02, 0x66, 0x77, 0x88, 0x99, 0xaa};
    // The ten characters of the name, without the terminating zero.
    std::memcpy(reg.desc.data(), "bench-edge", 10);

    uint8_t wire[MAX_DATAGRAM] = {};
    std::size_t len = 0;
    encode_register(wire, len, hdr, reg);
    // A REGISTER carries no payload, so the header length and the datagram length are the same.
    packet_header_encrypt(wire, static_cast<uint16_t>(len), static_cast<uint16_t>(len),
                          *comm.hdr_key_dynamic, *comm.hdr_iv_key_dynamic, make_time_stamp());

    uint8_t scratch[MAX_DATAGRAM];
    time_stamp stamp = 0;
    for (auto _ : state) {
        // Decryption works on the buffer it is given, so each round needs the encrypted bytes
        // again; a second pass over its own output would not find a valid header.
        std::memcpy(scratch, wire, len);
        int ok = packet_header_decrypt(scratch, static_cast<uint16_t>(len), comm.community.data(),
                                       *comm.hdr_key_dynamic, *comm.hdr_iv_key_dynamic, &stamp);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(scratch);
    }
    state.SetLabel(std::to_string(len) + " bytes");
}

void bench_trial_decrypt_last_community(benchmark::State& state) {
    traceLevel = -1;
    const int communities = static_cast<int>(state.range(0));
    sn_context ctx;
    make_ready_context(ctx);
    community_entry* last = nullptr;
    for (int i = 0; i < communities; ++i) {
        char name[COMMUNITY_NAME_SIZE];
        std::snprintf(name, sizeof name, "bench-%d", i);
        last = ctx.communities.add([&](community_entry& c) {
            set_community_name(c.community, name);
            header_key_setup(c);
            c.header_mode = HEADER_MODE_ENCRYPTED;
        });
    }

    common_header hdr;
    hdr.ttl = 2;
    hdr.msg_type = MSG_TYPE_PACKET;
    hdr.community = last->community;
    msg_packet pkt;
    pkt.src_mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    pkt.dst_mac = {0x02, 0x66, 0x77, 0x88, 0x99, 0xaa};
    uint8_t wire[MAX_DATAGRAM] = {};
    std::size_t header_len = 0;
    encode_packet(wire, header_len, hdr, pkt);
    const std::size_t len = header_len + 100;  // a small frame as payload
    for (std::size_t i = header_len; i < len; ++i) wire[i] = static_cast<uint8_t>(i);
    packet_header_encrypt(wire, static_cast<uint16_t>(header_len), static_cast<uint16_t>(len),
                          *last->hdr_key_dynamic, *last->hdr_iv_key_dynamic, make_time_stamp());

    sockaddr_in sender{};
    sender.sin_family = AF_INET;
    sender.sin_port = htons(50000);
    sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    uint8_t scratch[MAX_DATAGRAM];
    for (auto _ : state) {
        std::memcpy(scratch, wire, len);
        int rc = process_udp(ctx, reinterpret_cast<const sockaddr*>(&sender), sizeof sender,
                             ctx.main_sock, scratch, len, now);
        benchmark::DoNotOptimize(rc);
    }
    if (last->decrypt_hits == 0) state.SkipWithError("the datagram matched no community");
    sn_context_term(ctx);
}

// The header work of one relayed 1-KB frame from an edge: the received
// header opened and its checksum held against the frame, then the relayed
// frame (its header 8 bytes longer, the same payload) sealed. Either with a
// pass over the payload for each checksum, or with both in one pass.
void bench_relay_header_work(benchmark::State& state) {
    traceLevel = -1;
    const bool one_pass = state.range(0) != 0;
    community_entry comm;
    set_community_name(comm.community, "bench-community");
    header_key_setup(comm);
    common_header hdr;
    hdr.ttl = 2;
    hdr.msg_type = MSG_TYPE_PACKET;
    hdr.community = comm.community;
    msg_packet pkt;
    pkt.src_mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    pkt.dst_mac = {0x02, 0x66, 0x77, 0x88, 0x99, 0xaa};
    constexpr std::size_t PAYLOAD = 1024;
    uint8_t wire[MAX_DATAGRAM] = {};
    std::size_t head = 0;
    encode_packet(wire, head, hdr, pkt);
    for (std::size_t i = head; i < head + PAYLOAD; ++i) wire[i] = static_cast<uint8_t>(i * 7);
    const auto len = static_cast<uint16_t>(head + PAYLOAD);
    packet_header_encrypt(wire, static_cast<uint16_t>(head), len, *comm.hdr_key_dynamic,
                          *comm.hdr_iv_key_dynamic, make_time_stamp());
    // The relayed frame: the sender's address makes its head 8 bytes longer.
    uint8_t relayed_head[64] = {};
    std::size_t relayed_len = 0;
    hdr.flags = FLAG_FROM_SUPERNODE | FLAG_SOCKET;
    pkt.sock.family = SOCK_FAMILY_IPV4;
    encode_packet(relayed_head, relayed_len, hdr, pkt);
    const auto out_len = static_cast<uint16_t>(relayed_len + PAYLOAD);

    uint8_t plain[MAX_DATAGRAM];
    uint8_t out[MAX_DATAGRAM + 64];
    time_stamp stamp = 0;
    for (auto _ : state) {
        const uint32_t h = header_probe(wire, *comm.hdr_key_dynamic);
        int ok = 0;
        uint64_t digest = 0;
        if (one_pass) {
            header_words words;
            hash_companion companion{relayed_head, static_cast<uint32_t>(relayed_len),
                                     static_cast<uint32_t>(head)};
            ok = packet_header_open(wire, len, h, comm.community.data(), *comm.hdr_key_dynamic,
                                    *comm.hdr_iv_key_dynamic, plain, words) &&
                 packet_header_verify(wire, len, h, plain, words, &stamp, nullptr, &companion);
            digest = companion.digest;
        } else {
            ok = packet_header_check(wire, len, h, comm.community.data(), *comm.hdr_key_dynamic,
                                     *comm.hdr_iv_key_dynamic, &stamp, plain);
        }
        // The relayed frame put together where the payload lies.
        std::memcpy(out, relayed_head, relayed_len);
        std::memcpy(out + relayed_len, wire + head, PAYLOAD);
        if (one_pass)
            packet_header_seal(out, static_cast<uint16_t>(relayed_len), out_len,
                               *comm.hdr_key_dynamic, *comm.hdr_iv_key_dynamic, stamp, digest);
        else
            packet_header_encrypt(out, static_cast<uint16_t>(relayed_len), out_len,
                                  *comm.hdr_key_dynamic, *comm.hdr_iv_key_dynamic, stamp);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out);
    }
}

}  // namespace

BENCHMARK(bench_relay_header_work)->ArgName("one_pass")->Arg(0)->Arg(1);
BENCHMARK(bench_header_decrypt);
BENCHMARK(bench_trial_decrypt_last_community)->Arg(1)->Arg(100)->Arg(1000);
