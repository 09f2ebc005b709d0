// PACKET and REGISTER relaying over loopback sockets: what the receiving
// edges get, and who gets nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "communities.h"
#include "handler_test.h"
#include "view_check.h"
#include "log_capture.h"
#include "loopback_endpoint.h"
#include "qev/federation.h"
#include "qev/handlers.h"
#include "qev/header_encryption.h"
#include "qev/intake.h"
#include "qev/platform.h"
#include "qev/sn_context.h"
#include "qev/timestamp.h"
#include "qev/wire.h"
#include "sn_process.h"
#include "wire_values.h"

namespace {

using endpoint = loopback_endpoint;

// The tests build a datagram with packet or registration, pass it to deliver, which runs the
// handler in this process, and then read what the loopback endpoints a, b and c received. decode
// splits a received datagram into header, body and payload, and silent shows that an endpoint got
// nothing more. Each result is checked by the bytes on the wire and, in many tests, also by the
// counters and the captured log. NOW is the time given to the handler, so a last_fwd equal to NOW
// means a handler got far enough to record it, and 0 means none did.
constexpr int64_t NOW = 1700000000;
constexpr mac_address BROADCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The rows sit on both sides of each limit. IPv4 multicast owns only the lower half of 01:00:5E,
// so a fourth byte of 0x7F is inside and 0x80 is outside. IPv6 needs both 0x33 bytes, and
// broadcast needs all six bytes to be 0xff.
TEST(MulticastMac, Table) {
    const struct {
        mac_address mac;
        bool multicast;
    } cases[] = {
        {BROADCAST, true},
        {{0x01, 0x00, 0x5E, 0x01, 0x02, 0x03}, true},
        {{0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFF}, true},
        {{0x01, 0x00, 0x5E, 0x80, 0x00, 0x01}, false},
        {{0x01, 0x00, 0x5F, 0x01, 0x02, 0x03}, false},
        {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, true},
        {{0x33, 0x34, 0x00, 0x00, 0x00, 0x01}, false},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}, false},
        {{0x02, 0x00, 0x00, 0x00, 0x00, 0x02}, false},
    };
    // The casts to int make the bytes print as numbers, not characters. Bytes 0 and 3 tell the
    // 0x7F row (1:127) from the 0x80 row (1:128).
    for (const auto& c : cases) EXPECT_EQ(is_multicast_mac(c.mac), c.multicast) << int(c.mac[0]) << ":" << int(c.mac[3]);
}

// The first byte 0x02 marks a locally administered unicast address, so no edge made here can be
// taken for a group destination.
mac_address edge_mac(uint8_t id) {
    return {0x02, 0, 0, 0, 0, id};
}

// The values wrap at 256 (3, 10, 17, ... 255, 6) and, as 7 is odd, repeat only after 256 bytes. A
// payload that is shifted, cut or overwritten on the way therefore fails the comparison.
std::vector<uint8_t> pattern(std::size_t n) {
    std::vector<uint8_t> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
    return p;
}

// Only one of packet and reg is filled, chosen by the message type in hdr; the other stays zero.
struct decoded {
    common_header hdr{};
    msg_packet packet{};
    msg_register reg{};
    std::vector<uint8_t> rest;  // bytes after the body
    std::size_t body_end = 0;
};

// Expects a clear header, so an encrypted datagram must be decrypted first. A failure is reported
// with EXPECT because ASSERT cannot be used in a function that returns a value.
decoded decode(const std::vector<uint8_t>& d) {
    decoded out;
    std::size_t rem = d.size();
    std::size_t idx = 0;
    EXPECT_EQ(decode_common(out.hdr, d.data(), rem, idx), 0);
    // Everything that is not a PACKET is read as a REGISTER, so only these two types may be passed
    // in.
    if (out.hdr.msg_type == MSG_TYPE_PACKET)
        decode_packet(out.packet, out.hdr, d.data(), rem, idx);
    else
        decode_register(out.reg, out.hdr, d.data(), rem, idx);
    out.body_end = idx;
    // idx has moved past header and body by now, so the rest is the payload; it is empty when the
    // datagram ends with the body.
    out.rest.assign(d.begin() + static_cast<std::ptrdiff_t>(idx), d.end());
    return out;
}

// Community "demo" with three edges a, b and c on loopback sockets.
class Relay : public handler_test {
protected:
    void SetUp() override {
        handler_test::SetUp();
        comm = &add_community(ctx, "demo", {.header_mode = HEADER_MODE_PLAIN});
        // The addresses count from 1 and the array from 0: a is edge_mac(1), b is edge_mac(2) and
        // c is edge_mac(3).
        for (uint8_t i = 0; i < 3; ++i) add_edge(*comm, edge_mac(i + 1), edges[i]);
    }

    void add_edge(community_entry& target, const mac_address& mac, const endpoint& where) {
        add_peer_at(target.edges, mac, where, NOW);
    }
    // A supernode of the federation at `where`, heard from just now.
    void add_federated_supernode(const endpoint& where) {
        ctx.federation->edges.add([&](peer_entry& p) {
            p.mac = {0x02, 0x5E, 0, 0, 0, 7};
            p.sockaddr = where.wire();
            p.last_seen = NOW;
        });
    }
    // Where an edge behind another supernode is reached.
    static wire_sock far_edge() {
        wire_sock far{};
        far.family = SOCK_FAMILY_IPV4;
        far.port = 9999;
        far.addr = {192, 0, 2, 1};
        return far;
    }

    // The payload is appended as it is after the encoded head. With no flags the body is 14 bytes,
    // two addresses and two descriptors; sock goes on the wire only when flags contains
    // FLAG_SOCKET.
    static std::vector<uint8_t> packet(const char* community, const mac_address& src, const mac_address& dst,
                                       const std::vector<uint8_t>& payload, uint16_t flags = 0,
                                       uint8_t ttl = 2, const wire_sock& sock = {}) {
        msg_packet p{};
        p.src_mac = src;
        p.dst_mac = dst;
        p.sock = sock;
        p.descriptor1 = 0x11;
        p.descriptor2 = 0x22;
        std::vector<uint8_t> d = encoded([&](uint8_t* b, std::size_t& i) {
            encode_packet(b, i, make_header(community, MSG_TYPE_PACKET, flags, ttl), p);
        });
        d.insert(d.end(), payload.begin(), payload.end());
        return d;
    }
    static std::vector<uint8_t> registration(const char* community, const mac_address& src,
                                             const mac_address& dst, uint16_t flags = 0, uint8_t ttl = 2) {
        msg_register r{};
        r.cookie = 0xC0FFEE01;
        r.src_mac = src;
        r.dst_mac = dst;
        r.tap_addr = 0x0A800505;
        r.tap_prefix = 24;
        // A text shorter than the field leaves it zero-terminated, which the later string
        // comparison relies on.
        std::strncpy(r.desc.data(), "peer", r.desc.size());
        return encoded([&](uint8_t* b, std::size_t& i) {
            encode_register(b, i, make_header(community, MSG_TYPE_REGISTER, flags, ttl), r);
        });
    }

    // Hands one datagram from `from` to the handler for its type, as the
    // intake would.
    int deliver(const std::vector<uint8_t>& bytes, const endpoint& from) {
        // The bytes are handed over with a clear header even for an encrypted community; the key
        // kind and the fresh time stamp take the place of what decryption would have reported.
        return dispatch_as_received(ctx, buf_, bytes, from, NOW, KEY_USED_DYNAMIC, make_time_stamp());
    }

    // Captures from before SetUp and is not cleared between deliveries, so a text found after the
    // second delivery may stem from the first unless it is specific to the second.
    log_capture log{LOG_DEBUG};
    endpoint edges[3];
    endpoint& a = edges[0];
    endpoint& b = edges[1];
    endpoint& c = edges[2];
    community_entry* comm = nullptr;
    uint8_t buf_[MAX_DATAGRAM];
};

using PacketRelay = Relay;
using RegisterRelay = Relay;

// The datagram goes in with no flags, no socket and ttl 5. It comes out with flags 0x0060, the
// address of a filled in and ttl 4, while addresses, descriptors and payload stay the same.
TEST_F(PacketRelay, UnicastFromEdgeCarriesSenderAddress) {
    const std::vector<uint8_t> payload = pattern(100);
    ASSERT_EQ(deliver(packet("demo", edge_mac(1), edge_mac(2), payload, 0, 5), a), 0);

    auto got = b.next();
    ASSERT_TRUE(got);
    const decoded d = decode(*got);
    EXPECT_TRUE(header_is(d.hdr, MSG_TYPE_PACKET, 0x0060, 4, "demo"));
    EXPECT_EQ(d.packet.src_mac, edge_mac(1));
    EXPECT_EQ(d.packet.dst_mac, edge_mac(2));
    expect_loopback_address(d.packet.sock, a);
    EXPECT_EQ(d.packet.descriptor1, 0x11);
    EXPECT_EQ(d.packet.descriptor2, 0x22);
    EXPECT_EQ(d.rest, payload);
    EXPECT_EQ(ctx.counters.last_fwd, NOW);
    EXPECT_EQ(ctx.counters.fwd, 1u);
    EXPECT_TRUE(a.silent());
    EXPECT_TRUE(c.silent());
    EXPECT_TRUE(log.contains("RX PACKET (unicast) 02:00:00:00:00:01 -> 02:00:00:00:00:02 local"));
}

TEST_F(PacketRelay, GroupDestinationsReachEveryOtherEdge) {
    const struct {
        mac_address dst;
        bool group;
    } cases[] = {
        {BROADCAST, true},
        {{0x01, 0x00, 0x5E, 0x01, 0x02, 0x03}, true},
        {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, true},
        // Not group addresses: unicast to an edge nobody has, so nobody gets them.
        {{0x01, 0x00, 0x5E, 0x80, 0x00, 0x01}, false},
        {edge_mac(9), false},
    };
    const std::vector<uint8_t> payload = pattern(60);
    for (const auto& t : cases) {
        ASSERT_EQ(deliver(packet("demo", edge_mac(1), t.dst, payload), a), 0);
        for (endpoint* other : {&b, &c}) {
            // A frame that should come gets up to a second; one that should not is looked for
            // without waiting, so the negative rows cost no time.
            auto got = other->sock.receive(std::chrono::milliseconds(t.group ? 1000 : 0));
            ASSERT_EQ(got.has_value(), t.group) << int(t.dst[0]);
            if (got) {
                EXPECT_EQ(decode(*got).rest, payload);
                EXPECT_TRUE(other->silent()) << "one copy per edge";
            }
        }
        EXPECT_TRUE(a.silent()) << "the sender never gets its own frame back";
    }
    // Three group rows with two receivers each make 6; the two unicast rows add nothing.
    EXPECT_EQ(ctx.counters.broadcast, 6u);
}

TEST_F(PacketRelay, FromSupernodeGoesOnUnchanged) {
    endpoint sn;
    add_federated_supernode(sn);
    const wire_sock far = far_edge();
    const std::vector<uint8_t> sent =
        packet("demo", edge_mac(8), edge_mac(2), pattern(33), FLAG_FROM_SUPERNODE | FLAG_SOCKET, 3, far);

    ASSERT_EQ(deliver(sent, sn), 0);
    auto got = b.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, sent) << "the ttl byte included";
    EXPECT_TRUE(log.contains("Rx PACKET fwd unmodified"));
    EXPECT_TRUE(sn.silent());
    EXPECT_TRUE(a.silent());
}

TEST_F(PacketRelay, TooLargeToRelayIsDropped) {
    // The 8-byte socket field makes 2040 received bytes exactly 2048.
    const std::size_t head = COMMON_HEADER_SIZE + 14;
    const std::vector<uint8_t> fits = pattern(2040 - head);
    ASSERT_EQ(deliver(packet("demo", edge_mac(1), edge_mac(2), fits), a), 0);
    auto got = b.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), MAX_DATAGRAM);
    EXPECT_EQ(decode(*got).rest, fits);

    // These 2048 bytes can still be received, but the added socket field would make them 2056,
    // over the limit.
    const std::vector<uint8_t> too_big = pattern(MAX_DATAGRAM - head);
    EXPECT_EQ(deliver(packet("demo", edge_mac(1), edge_mac(2), too_big), a), -1);
    EXPECT_TRUE(log.contains("dropped PACKET too large to relay"));
    EXPECT_TRUE(b.silent());
    EXPECT_EQ(ctx.counters.last_fwd, NOW);
}

TEST_F(PacketRelay, EncryptedHeaderCoversFirstPayloadBytesOnlyWithUsers) {
    const std::size_t relayed_head = COMMON_HEADER_SIZE + 14 + 8;
    for (bool with_users : {false, true}) {
        SCOPED_TRACE(with_users ? "with users" : "without users");
        const char* name = with_users ? "users" : "plainusers";
        community_entry* enc =
            &add_community(ctx, name, {.header_mode = HEADER_MODE_ENCRYPTED, .keys = header_keys::from_name});
        if (with_users) {
            enc->users.add([](user_entry& u) { u.public_key[0] = 1; });
            view_follow_community(*enc);
        }
        add_edge(*enc, edge_mac(1), a);
        add_edge(*enc, edge_mac(2), b);

        const std::vector<uint8_t> payload = pattern(40);
        ASSERT_EQ(deliver(packet(name, edge_mac(1), edge_mac(2), payload), a), 0);
        auto got = b.next();
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), relayed_head + payload.size());

        const std::size_t covered = with_users ? 16 : 0;
        const std::vector<uint8_t> wire_tail(got->begin() + static_cast<std::ptrdiff_t>(relayed_head + covered),
                                             got->end());
        EXPECT_EQ(wire_tail, std::vector<uint8_t>(payload.begin() + static_cast<std::ptrdiff_t>(covered),
                                                  payload.end()));
        EXPECT_EQ(std::memcmp(got->data() + relayed_head, payload.data(), 16) != 0, with_users);

        time_stamp stamp = 0;
        ASSERT_EQ(packet_header_decrypt(got->data(), static_cast<uint16_t>(got->size()), enc->community.data(),
                                        *enc->hdr_key_dynamic, *enc->hdr_iv_key_dynamic, &stamp),
                  1);
        const decoded d = decode(*got);
        EXPECT_EQ(d.hdr.flags, 0x0060);
        expect_loopback_address(d.packet.sock, a);
        EXPECT_EQ(d.rest, payload);
    }
}

TEST_F(PacketRelay, UnknownCommunityIsDropped) {
    EXPECT_EQ(deliver(packet("nowhere", edge_mac(1), edge_mac(2), pattern(10)), a), -1);
    EXPECT_TRUE(log.contains("PACKET with unknown community nowhere"));
    EXPECT_EQ(deliver(registration("nowhere", edge_mac(1), edge_mac(2)), a), -1);
    EXPECT_TRUE(log.contains("REGISTER from unknown community nowhere"));
    // Neither drop touches the forwarding time, unlike a REGISTER with a multicast destination.
    EXPECT_EQ(ctx.counters.last_fwd, 0);
    EXPECT_TRUE(b.silent());
}

TEST_F(RegisterRelay, RelayedWithSenderAddress) {
    ASSERT_EQ(deliver(registration("demo", edge_mac(1), edge_mac(2), 0, 3), a), 0);
    auto got = b.next();
    ASSERT_TRUE(got);
    const decoded d = decode(*got);
    EXPECT_TRUE(header_is(d.hdr, MSG_TYPE_REGISTER, 0x0060, 2, "demo"));
    EXPECT_EQ(d.reg.cookie, 0xC0FFEE01u);
    EXPECT_EQ(d.reg.src_mac, edge_mac(1));
    EXPECT_EQ(d.reg.dst_mac, edge_mac(2));
    expect_loopback_address(d.reg.sock, a);
    EXPECT_EQ(d.reg.tap_addr, 0x0A800505u);
    EXPECT_EQ(d.reg.tap_prefix, 24);
    EXPECT_STREQ(d.reg.desc.data(), "peer");
    EXPECT_TRUE(d.rest.empty());
    EXPECT_EQ(ctx.counters.last_fwd, NOW);
    EXPECT_TRUE(a.silent());
    EXPECT_TRUE(c.silent());
}

// This drop returns 0, not -1, and still records the forwarding time although no edge gets
// anything.
TEST_F(RegisterRelay, MulticastDestinationIsDropped) {
    EXPECT_EQ(deliver(registration("demo", edge_mac(1), BROADCAST), a), 0);
    const std::string text = log.text();
    const std::string line = "ERROR: Rx REGISTER with multicast destination";
    const std::size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos);
    // Searching again from one character past the first hit finds a second copy of the line if
    // there is one.
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "exactly one line";
    EXPECT_EQ(ctx.counters.last_fwd, NOW);
    for (endpoint& e : edges) EXPECT_TRUE(e.silent());
}

}  // namespace

// Encrypted frames taken in whole by the intake, trial decryption included,
// so that the relayed header's checksum is the one taken ahead beside the
// received one's: from an edge (the header grows by the sender's address)
// and from a supernode (it goes on unchanged), with and without room
// before the datagram, headers encrypted in part or reaching into the
// payload, odd lengths. What arrives must open under the community's keys
// to the frame relayed in the clear.
TEST_F(PacketRelay, EncryptedFramesTakenWholeArriveWithTheirChecksum) {
    endpoint sn;
    add_federated_supernode(sn);
    const wire_sock far = far_edge();
    const std::size_t edge_head = COMMON_HEADER_SIZE + 14;
    struct frame_case {
        bool users;
        bool from_supernode;
        std::size_t headroom;
        std::size_t header_extra;  // encrypted bytes past the head (negative: fewer)
        bool fewer;
        std::size_t payload;
    } cases[] = {
        {false, false, 64, 0, false, 1024}, {false, false, 0, 0, false, 1024},
        {false, false, 64, 14, true, 1001}, {false, false, 64, 0, false, 0},
        {true, false, 64, 16, false, 7},    {true, false, 0, 16, false, 1999},
        {false, true, 64, 0, false, 1024},  {true, true, 0, 16, false, 333},
    };
    int round = 0;
    for (const frame_case& f : cases) {
        SCOPED_TRACE(::testing::Message() << "users " << f.users << " from sn " << f.from_supernode << " headroom "
                                          << f.headroom << " payload " << f.payload);
        const std::string name = "enc" + std::to_string(round++);
        community_entry* enc =
            &add_community(ctx, name.c_str(), {.header_mode = HEADER_MODE_ENCRYPTED, .keys = header_keys::from_name});
        if (f.users) {
            enc->users.add([](user_entry& u) { u.public_key[0] = 1; });
            view_follow_community(*enc);
        }
        add_edge(*enc, edge_mac(1), a);
        add_edge(*enc, edge_mac(2), b);

        const std::vector<uint8_t> payload = pattern(f.payload);
        const std::vector<uint8_t> sent =
            f.from_supernode ? packet(name.c_str(), edge_mac(8), edge_mac(2), payload, FLAG_FROM_SUPERNODE | FLAG_SOCKET, 3, far)
                             : packet(name.c_str(), edge_mac(1), edge_mac(2), payload);
        const std::size_t head = sent.size() - payload.size();
        const std::size_t h =
            std::min(sent.size(), std::max<std::size_t>(COMMON_HEADER_SIZE, f.fewer ? head - f.header_extra : head + f.header_extra));
        std::vector<uint8_t> wire = sent;
        ASSERT_EQ(packet_header_encrypt(wire.data(), static_cast<uint16_t>(h), static_cast<uint16_t>(wire.size()),
                                        *enc->hdr_key_dynamic, *enc->hdr_iv_key_dynamic, make_time_stamp()),
                  0);
        std::vector<uint8_t> room(f.headroom + wire.size());
        std::memcpy(room.data() + f.headroom, wire.data(), wire.size());
        const endpoint& from = f.from_supernode ? sn : a;
        ASSERT_EQ(process_received(ctx,
                                   {room.data() + f.headroom, wire.size(), f.headroom,
                                    reinterpret_cast<const sockaddr*>(&from.addr), sizeof from.addr},
                                   ctx.main_sock, NOW),
                  0);
        auto got = b.next();
        ASSERT_TRUE(got);
        ASSERT_EQ(packet_header_decrypt(got->data(), static_cast<uint16_t>(got->size()), enc->community.data(),
                                        *enc->hdr_key_dynamic, *enc->hdr_iv_key_dynamic, nullptr),
                  1);
        if (f.from_supernode) {
            EXPECT_EQ(*got, sent) << "the ttl byte included";
            continue;
        }
        ASSERT_EQ(got->size(), edge_head + 8 + payload.size());
        const decoded d = decode(*got);
        EXPECT_EQ(d.hdr.flags, 0x0060);
        EXPECT_EQ(d.hdr.ttl, 1);
        expect_loopback_address(d.packet.sock, a);
        EXPECT_EQ(d.rest, payload);
    }
}
