#include "worker_cases.h"

#include <algorithm>
#include <cstring>

#include "communities.h"
#include "qev/header_encryption.h"
#include "qev/intake.h"
#include "qev/relay_view_feed.h"
#include "qev/timestamp.h"
#include "view_check.h"
#include "wire_values.h"

void worker_cases::SetUp() {
    handler_test::SetUp();
    ctx.start_time = WORKER_CASE_NOW - 100;
    plain = &add_community(ctx, "plain", {.header_mode = HEADER_MODE_PLAIN});
    crypt = &add_community(ctx, "crypt", {.header_mode = HEADER_MODE_ENCRYPTED, .keys = header_keys::from_name});
    keyed = &add_community(ctx, "keyed", {.header_mode = HEADER_MODE_ENCRYPTED, .keys = header_keys::dynamic_apart});
    keyed->users.add([](user_entry& u) { u.public_key[0] = 1; });
    view_follow_community(*keyed);
    for (community_entry* c : {plain, crypt, keyed})
        for (who w : {A, B, C}) add_peer_at(c->edges, worker_case_mac(static_cast<uint8_t>(w + 1)), ends[w], WORKER_CASE_NOW);
    add_peer_at(ctx.federation->edges, {0x02, 0x5E, 0, 0, 0, 7}, ends[SN], WORKER_CASE_NOW);
    view_follow_supernodes(ctx);
    add_association(*plain, worker_case_mac(40), WORKER_CASE_NOW, &ends[FAR].addr);
    relay_view_pass(ctx);
    worker = std::make_unique<test_worker>(ctx);
}

void worker_cases::TearDown() {
    worker.reset();
    handler_test::TearDown();
}

std::vector<uint8_t> worker_cases::packet(const std::string& comm, uint8_t src, const mac_address& dst,
                                          std::size_t payload, uint16_t flags, uint8_t ttl) const {
    msg_packet p{};
    p.src_mac = worker_case_mac(src);
    p.dst_mac = dst;
    std::vector<uint8_t> d =
        encoded([&](uint8_t* b, std::size_t& i) { encode_packet(b, i, make_header(comm, MSG_TYPE_PACKET, flags, ttl), p); });
    for (std::size_t i = 0; i < payload; ++i) d.push_back(static_cast<uint8_t>(i * 7 + 3));
    return d;
}

std::vector<uint8_t> worker_cases::reg(const std::string& comm, uint8_t src, uint8_t dst) const {
    msg_register r{};
    r.cookie = 77;
    r.src_mac = worker_case_mac(src);
    r.dst_mac = worker_case_mac(dst);
    return encoded([&](uint8_t* b, std::size_t& i) { encode_register(b, i, make_header(comm, MSG_TYPE_REGISTER), r); });
}

std::vector<uint8_t> worker_cases::query(const std::string& comm, uint8_t src, const mac_address& target) const {
    msg_query_peer q{};
    q.src_mac = worker_case_mac(src);
    q.target_mac = target;
    return encoded([&](uint8_t* b, std::size_t& i) { encode_query_peer(b, i, make_header(comm, MSG_TYPE_QUERY_PEER), q); });
}

std::vector<uint8_t> worker_cases::sealed(const std::string& comm, std::vector<uint8_t> d, bool dynamic,
                                          std::size_t header_len, time_stamp stamp) const {
    const community_entry* c = ctx.communities.find(comm.data(), comm.size());
    EXPECT_NE(c, nullptr);
    const auto h = static_cast<uint16_t>(header_len ? header_len : d.size());
    EXPECT_EQ(packet_header_encrypt(d.data(), h, static_cast<uint16_t>(d.size()),
                                    dynamic ? *c->hdr_key_dynamic : *c->hdr_key_static,
                                    dynamic ? *c->hdr_iv_key_dynamic : *c->hdr_iv_key_static,
                                    stamp ? stamp : make_time_stamp()),
              0);
    return d;
}

// The plain form of what some community's pair opens, followed by the
// header length and the pair; as it came otherwise.
std::vector<uint8_t> worker_cases::opened(std::vector<uint8_t> d) const {
    if (d.size() < COMMON_HEADER_SIZE || is_plain_header(d.data(), d.size())) return d;
    for (const community_entry& c : ctx.communities) {
        for (bool dynamic : {true, false}) {
            const auto& key = dynamic ? c.hdr_key_dynamic : c.hdr_key_static;
            const auto& iv = dynamic ? c.hdr_iv_key_dynamic : c.hdr_iv_key_static;
            if (!key || !iv) continue;
            std::vector<uint8_t> copy = d;
            time_stamp stamp = 0;
            const uint32_t header_len = header_probe(copy.data(), *key);
            if (packet_header_decrypt(copy.data(), static_cast<uint16_t>(copy.size()), c.community.data(), *key, *iv,
                                      &stamp) != 1)
                continue;
            // How much of it the header covered, and with which pair.
            copy.push_back(static_cast<uint8_t>(header_len >> 8));
            copy.push_back(static_cast<uint8_t>(header_len));
            copy.push_back(dynamic ? 'd' : 's');
            return copy;
        }
    }
    return d;
}

void worker_cases::collect(path_outcome& out) {
    for (int i = 0; i < WHO_COUNT; ++i)
        for (std::vector<uint8_t>& d : ends[i].drain()) out.sent.emplace_back(i, opened(std::move(d)));
    std::sort(out.sent.begin(), out.sent.end());
}

namespace {

path_outcome counted(const sn_counters& k) {
    path_outcome o;
    for (std::size_t i = 0; i < DROP_REASON_COUNT; ++i) o.drops[i] = k.drops[i];
    for (std::size_t i = 0; i < RELAYED_COUNT; ++i) o.relayed[i] = k.relayed[i];
    o.fwd = k.fwd;
    o.broadcast = k.broadcast;
    o.errors = k.errors;
    return o;
}

void subtract(path_outcome& after, const path_outcome& before) {
    for (std::size_t i = 0; i < DROP_REASON_COUNT; ++i) after.drops[i] -= before.drops[i];
    for (std::size_t i = 0; i < RELAYED_COUNT; ++i) after.relayed[i] -= before.relayed[i];
    after.fwd -= before.fwd;
    after.broadcast -= before.broadcast;
    after.errors -= before.errors;
}

}  // namespace

path_outcome worker_cases::through_table(who from, const std::vector<std::vector<uint8_t>>& datagrams) {
    const path_outcome before = counted(ctx.counters);
    for (const std::vector<uint8_t>& d : datagrams) {
        uint8_t buf[MAX_DATAGRAM];
        std::memcpy(buf, d.data(), d.size());
        process_udp(ctx, reinterpret_cast<const sockaddr*>(&ends[from].addr), sizeof ends[from].addr, ctx.main_sock, buf,
                    d.size(), WORKER_CASE_NOW);
    }
    path_outcome out = counted(ctx.counters);
    subtract(out, before);
    collect(out);
    return out;
}

path_outcome worker_cases::through_worker(who from, const std::vector<std::vector<uint8_t>>& datagrams) {
    const path_outcome before = counted(worker->w.counters);
    const uint64_t queued = control_queue_pushed(*worker->queue);
    for (const std::vector<uint8_t>& d : datagrams) worker->deliver(ends[from], d, WORKER_CASE_NOW);
    path_outcome out = counted(worker->w.counters);
    subtract(out, before);
    out.handed_over = static_cast<std::size_t>(control_queue_pushed(*worker->queue) - queued);
    collect(out);
    return out;
}

std::vector<time_stamp> worker_cases::save_replay_cells() {
    std::vector<time_stamp> cells;
    for (community_entry& c : ctx.communities)
        for (peer_entry& e : c.edges) cells.push_back(peer_replay_cell(c.edges, e).load());
    return cells;
}

void worker_cases::restore_replay_cells(const std::vector<time_stamp>& cells) {
    std::size_t i = 0;
    for (community_entry& c : ctx.communities)
        for (peer_entry& e : c.edges) peer_replay_cell(c.edges, e).store(cells[i++]);
}
