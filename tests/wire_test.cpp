/*
 * Checks the byte layout that the encoders and decoders of the wire format produce and accept,
 * from single integers up to whole messages, and the conversion between host socket addresses and
 * the wire's own socket record. Small builders at the top make headers, records and expected
 * bytes. One table of sample messages pairs each encoder with hand-written bytes and a
 * decode-then-encode function, and both the exact-byte test and the two bounds tests walk it. The
 * decoders share a cursor, an index that grows while a remaining count shrinks, so the tests keep
 * checking that the two still add up to the input length. Records are often filled with odd values
 * before a decode, which shows whether a field was really written.
 */
#include "qev/wire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "wire_values.h"

namespace {

using bytes = std::vector<uint8_t>;

// Spaces only group the digits for the reader, so they go first and the rest is read two digits at
// a time: "0001 7F" gives 00, 01, 7F. A leftover single digit is dropped without notice, and
// std::stoi throws where a pair does not start with a hex digit.
bytes from_hex(std::string hex) {
    std::erase(hex, ' ');
    bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

bytes zeros(std::size_t n) {
    // The parentheses matter: with braces this would be a list of two bytes, n and 0, instead of n
    // zero bytes.
    return bytes(n, 0);
}

// Joins the parts in order. A braced list of characters or numbers works as a part too, which is
// how the expected messages below mix text, hex and padding.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 2001:db8::<last>
wire_sock ipv6(uint8_t last, uint16_t port, uint8_t transport = SOCK_TRANSPORT_UDP) {
    wire_sock s;
    s.family = SOCK_FAMILY_IPV6;
    s.transport = transport;
    s.port = port;
    // Assigning a short list to the array zeroes the remaining twelve bytes, so setting the last
    // one afterwards completes the address.
    s.addr = {0x20, 0x01, 0x0d, 0xb8};
    s.addr[15] = last;
    return s;
}

// A first byte of 0x02 marks a unicast, locally administered address. The three differ only in the
// last byte, so a swapped field shows up in a comparison.
constexpr mac_address MAC1 = {0x02, 0, 0, 0, 0, 0x01};
constexpr mac_address MAC2 = {0x02, 0, 0, 0, 0, 0x02};
constexpr mac_address MAC3 = {0x02, 0, 0, 0, 0, 0x03};

// Sets two characters of the community and leaves the rest as the record starts out.
// header_bytes() counts on those being zero, so the two helpers must be changed together.
common_header header(uint8_t type, uint16_t flags) {
    common_header h;
    h.ttl = 2;
    h.msg_type = type;
    h.flags = flags;
    h.community[0] = 'k';
    h.community[1] = '1';
    return h;
}

// The header that header(type, flags) encodes to.
bytes header_bytes(uint8_t type, uint16_t flags) {
    // Type and flags share one 16-bit word, high byte first. Nothing is masked here, so a caller
    // must pass a type and flags that do not overlap: type 5 with flag bits 0x0060 gives 0x0065,
    // sent as 00 65.
    const uint16_t word = static_cast<uint16_t>(type | flags);
    // Version 3, ttl 2, the two bytes of the word, then a community of 20 bytes: 4 + 2 + 18 makes
    // the 24 bytes of a full header.
    return cat({{3, 2, static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)}, {'k', '1'}, zeros(18)});
}

// Makes a fixed-width text field with zeros after the text. The length is not checked, so the text
// must have at most N characters; with exactly N there is no terminating zero.
template <std::size_t N>
std::array<char, N> text(const char* s) {
    std::array<char, N> a{};
    std::memcpy(a.data(), s, std::strlen(s));
    return a;
}

// The size field is taken from the content, so the two agree. The copy has no bound of its own:
// the content must fit the record's token array, which the tests further down show to hold 48
// bytes.
auth_token token(uint16_t scheme, bytes content) {
    auth_token t;
    t.scheme = scheme;
    t.token_size = static_cast<uint16_t>(content.size());
    std::copy(content.begin(), content.end(), t.token.begin());
    return t;
}

bytes encoded(const uint8_t* buf, std::size_t len) {
    return bytes(buf, buf + len);
}

// ---- one sample message of every type ----
//
// Each case builds its message with the encoder and can decode any byte
// string as that type and encode the result again. Comparing re-encoded
// bytes stands in for comparing records, and lets the bounds tests below see
// whether a decoder's result depends on anything outside the bytes it was
// given.

struct recoded {
    // The bytes that the decoded record encodes to again. The two fields after it are the cursor
    // as the decoder left it, before the encoding.
    bytes out;
    std::size_t idx = 0;
    std::size_t rem = 0;
};

// One row of the sample table. The last two members are plain function pointers, so the lambdas
// that fill them cannot capture anything and must build their message themselves.
struct message_case {
    const char* name;
    bytes expected;  // what the encoder must produce
    std::size_t (*encode)(uint8_t* buf);
    recoded (*recode)(const uint8_t* base, std::size_t len);
};

// Decodes the header and then the body from one cursor, and encodes the result with the same
// decoded header, so that the flags choose the same optional fields both ways. The decode callback
// returns a fresh record, which keeps values of an earlier run out of the comparison.
template <typename Decode, typename Encode>
recoded recode_with(const uint8_t* base, std::size_t len, Decode decode, Encode encode) {
    recoded r;
    common_header h;
    r.rem = len;
    // The result is ignored on purpose of the bounds tests: a prefix of no bytes has no valid
    // header, yet the body decoder must still cope with the cursor it is left with.
    decode_common(h, base, r.rem, r.idx);
    uint8_t out[4096];
    std::size_t n = 0;
    auto msg = decode(h, base, r.rem, r.idx);
    encode(out, n, h, msg);
    r.out = encoded(out, n);
    return r;
}

msg_register sample_register() {
    msg_register m;
    m.cookie = 0x11223344;
    m.src_mac = MAC1;
    m.dst_mac = MAC2;
    m.sock = ipv4_sock(10, 0, 0, 1, 7654);
    m.tap_addr = 0x0A400001;
    m.tap_prefix = 24;
    m.desc = text<16>("edge");
    return m;
}

// The socket is IPv6 over TCP and the token has an odd length of 3, so the fields behind them sit
// at offsets that a fixed-size assumption would miss.
msg_register_super sample_register_super() {
    msg_register_super m;
    m.cookie = 0xA1B2C3D4;
    m.edge_mac = MAC1;
    m.sock = ipv6(1, 7654, SOCK_TRANSPORT_TCP);
    m.tap_addr = 0x0A400005;
    m.tap_prefix = 16;
    m.desc = text<16>("d");
    m.auth = token(AUTH_FIXED_TOKEN, {0xAA, 0xBB, 0xCC});
    m.key_time = 0x01020304;
    return m;
}

// The count of 1 describes a list that is not part of the record: whoever encodes this must pass a
// list with one entry or set the count to 0 first.
msg_register_super_ack sample_ack() {
    msg_register_super_ack m;
    m.cookie = 0xA1B2C3D4;
    m.src_mac = MAC3;
    m.tap_addr = 0x0A400002;
    m.tap_prefix = 24;
    m.reg_lifetime = 120;
    m.sock = ipv4_sock(192, 168, 1, 2, 40000);
    m.auth = token(AUTH_USER_PASSWORD, {0x55});
    m.sn_count = 1;
    m.key_time = 0x0000ABCD;
    return m;
}

// The two sockets differ in address, port and transport, so the decoder cannot mix them up
// unnoticed. Port 80 over TCP goes out as 4000 0050.
msg_peer_info sample_peer_info() {
    msg_peer_info m;
    m.peer_flags = 1;
    m.src_mac = MAC1;
    m.peer_mac = MAC2;
    m.sock = ipv4_sock(10, 0, 0, 1, 7654);
    m.alt_sock = ipv4_sock(10, 0, 0, 2, 80, SOCK_TRANSPORT_TCP);
    m.load = 5;
    m.uptime = 3600;
    m.version = text<20>("3.0");
    return m;
}

const std::vector<message_case>& message_cases() {
    // Built at the first call and kept, so the tests can hold references into it. The expected
    // bytes are written out by hand rather than taken from the encoder, so a mistake made alike in
    // encoder and decoder still fails.
    static const std::vector<message_case> cases = {
        {"REGISTER with socket",
         cat({header_bytes(MSG_TYPE_REGISTER, FLAG_SOCKET),
              from_hex("11223344 020000000001 020000000002 00001DE6 0A000001 0A400001 18"),
              {'e', 'd', 'g', 'e'}, zeros(12)}),
         [](uint8_t* buf) {
             std::size_t i = 0;
             encode_register(buf, i, header(MSG_TYPE_REGISTER, FLAG_SOCKET), sample_register());
             return i;
         },
         [](const uint8_t* base, std::size_t len) {
             return recode_with(
                 base, len,
                 [](const common_header& h, const uint8_t* b, std::size_t& r, std::size_t& i) {
                     msg_register m;
                     decode_register(m, h, b, r, i);
                     return m;
                 },
                 [](uint8_t* o, std::size_t& n, const common_header& h, const msg_register& m) {
                     encode_register(o, n, h, m);
                 });
         }},
        {"PACKET",
         cat({header_bytes(MSG_TYPE_PACKET, 0), from_hex("020000000001 020000000002 12 34")}),
         [](uint8_t* buf) {
             msg_packet m;
             m.src_mac = MAC1;
             m.dst_mac = MAC2;
             m.sock = ipv4_sock(1, 2, 3, 4, 5);  // not carried without FLAG_SOCKET
             // Two single bytes with no byte order to settle; different values show that they keep
             // their order.
             m.descriptor1 = 0x12;
             m.descriptor2 = 0x34;
             std::size_t i = 0;
             encode_packet(buf, i, header(MSG_TYPE_PACKET, 0), m);
             return i;
         },
         [](const uint8_t* base, std::size_t len) {
             return recode_with(
                 base, len,
                 [](const common_header& h, const uint8_t* b, std::size_t& r, std::size_t& i) {
                     msg_packet m;
                     decode_packet(m, h, b, r, i);
                     return m;
                 },
                 [](uint8_t* o, std::size_t& n, const common_header& h, const msg_packet& m) {
                     encode_packet(o, n, h, m);
                 });
         }},
        {"REGISTER_SUPER with IPv6 socket",
         cat({header_bytes(MSG_TYPE_REGISTER_SUPER, FLAG_FROM_SUPERNODE | FLAG_SOCKET),
              from_hex("A1B2C3D4 020000000001 C000 1DE6 20010DB8000000000000000000000001 0A400005 10"),
              {'d'}, zeros(15), from_hex("0001 0003 AABBCC 01020304")}),
         [](uint8_t* buf) {
             // The socket's first word is C000 here: 0x8000 for IPv6 together with 0x4000 for TCP.
             // With the port and the 16 address bytes it takes 20 bytes, against 8 for IPv4.
             std::size_t i = 0;
             encode_register_super(buf, i, header(MSG_TYPE_REGISTER_SUPER, FLAG_FROM_SUPERNODE | FLAG_SOCKET),
                                   sample_register_super());
             return i;
         },
         [](const uint8_t* base, std::size_t len) {
             return recode_with(
                 base, len,
                 [](const common_header& h, const uint8_t* b, std::size_t& r, std::size_t& i) {
                     msg_register_super m;
                     decode_register_super(m, h, b, r, i);
                     return m;
                 },
                 [](uint8_t* o, std::size_t& n, const common_header& h, const msg_register_super& m) {
                     encode_register_super(o, n, h, m);
                 });
         }},
        {"REGISTER_SUPER_ACK with one supernode",
         cat({header_bytes(MSG_TYPE_REGISTER_SUPER_ACK, FLAG_FROM_SUPERNODE),
              from_hex("A1B2C3D4 020000000003 0A400002 18 0078 0000 9C40 C0A80102 0002 0001 55 01"),
              from_hex("02 00 E61D 0A000001"), zeros(12), from_hex("020000000002 0000ABCD")}),
         [](uint8_t* buf) {
             // One entry takes 26 bytes: family, a spare byte, a two-byte port, 16 address bytes
             // and the MAC. Unlike the socket inside a message, its port has the low byte first,
             // so 7654 reads E6 1D.
             uint8_t list[SN_ENTRY_SIZE];
             sn_entry_write(list, ipv4_sock(10, 0, 0, 1, 7654), MAC2);
             std::size_t i = 0;
             encode_register_super_ack(buf, i, header(MSG_TYPE_REGISTER_SUPER_ACK, FLAG_FROM_SUPERNODE),
                                       sample_ack(), list);
             return i;
         },
         [](const uint8_t* base, std::size_t len) {
             // Written out instead of using recode_with(), because the supernode list travels
             // beside the record and has to be handed from the decoder to the encoder.
             recoded r;
             common_header h;
             r.rem = len;
             decode_common(h, base, r.rem, r.idx);
             // Sized for the largest list that the decoder accepts, since random input can carry a
             // high count. Zeroed so that the re-encoded bytes do not depend on what was on the
             // stack.
             uint8_t list[SN_LIST_MAX_BYTES] = {};
             msg_register_super_ack m;
             decode_register_super_ack(m, h, list, base, r.rem, r.idx);
             uint8_t out[4096];
             std::size_t n = 0;
             encode_register_super_ack(out, n, h, m, list);
             r.out = encoded(out, n);
             return r;
         }},
        {"REGISTER_SUPER_NAK",
         cat({header_bytes(MSG_TYPE_REGISTER_SUPER_NAK, FLAG_FROM_SUPERNODE),
              from_hex("00000001 020000000001 0001 0002 BEEF")}),
         [](uint8_t* buf) {
             msg_register_super_nak m;
             m.cookie = 1;
             m.edge_mac = MAC1;
             // A token of two bytes gives the size field 0002, and the message ends directly
             // behind the token.
             m.auth = token(AUTH_FIXED_TOKEN, {0xBE, 0xEF});
             std::size_t i = 0;
             encode_register_super_nak(buf, i, header(MSG_TYPE_REGISTER_SUPER_NAK, FLAG_FROM_SUPERNODE), m);
             return i;
         },
         [](const uint8_t* base, std::size_t len) {
             return recode_with(
                 base, len,
                 [](const common_header& h, const uint8_t* b, std::size_t& r, std::size_t& i) {
                     msg_register_super_nak m;
                     decode_register_super_nak(m, h, b, r, i);
                     return m;
                 },
                 [](uint8_t* o, std::size_t& n, const common_header& h, const msg_register_super_nak& m) {
                     encode_register_super_nak(o, n, h, m);
                 });
         }},
        {"UNREGISTER_SUPER",
         cat({header_bytes(MSG_TYPE_UNREGISTER_SUPER, 0), from_hex("0001 0001 7F 020000000001")}),
         [](uint8_t* buf) {
             msg_unregister_super m;
             // The token stands before the MAC in this message, so the MAC's place depends on the
             // token size: one token byte puts it 5 bytes into the body.
             m.auth = token(AUTH_FIXED_TOKEN, {0x7F});
             m.src_mac = MAC1;
             std::size_t i = 0;
             encode_unregister_super(buf, i, header(MSG_TYPE_UNREGISTER_SUPER, 0), m);
             return i;
         },
         [](const uint8_t* base, std::size_t len) {
             return recode_with(
                 base, len,
                 [](const common_header&, const uint8_t* b, std::size_t& r, std::size_t& i) {
                     // The header goes unused because this decoder takes none: the layout of this
                     // message does not depend on the flags.
                     msg_unregister_super m;
                     decode_unregister_super(m, b, r, i);
                     return m;
                 },
                 [](uint8_t* o, std::size_t& n, const common_header& h, const msg_unregister_super& m) {
                     encode_unregister_super(o, n, h, m);
                 });
         }},
        {"QUERY_PEER",
         cat({header_bytes(MSG_TYPE_QUERY_PEER, 0), from_hex("020000000001 020000000002 0001")}),
         [](uint8_t* buf) {
             msg_query_peer m;
             m.src_mac = MAC1;
             m.target_mac = MAC2;
             // The flags follow the two addresses here, while in PEER_INFO they come first.
             m.peer_flags = 1;
             std::size_t i = 0;
             encode_query_peer(buf, i, header(MSG_TYPE_QUERY_PEER, 0), m);
             return i;
         },
         [](const uint8_t* base, std::size_t len) {
             return recode_with(
                 base, len,
                 [](const common_header&, const uint8_t* b, std::size_t& r, std::size_t& i) {
                     msg_query_peer m;
                     decode_query_peer(m, b, r, i);
                     return m;
                 },
                 [](uint8_t* o, std::size_t& n, const common_header& h, const msg_query_peer& m) {
                     encode_query_peer(o, n, h, m);
                 });
         }},
        {"PEER_INFO with two sockets",
         cat({header_bytes(MSG_TYPE_PEER_INFO, FLAG_FROM_SUPERNODE | FLAG_SOCKET),
              from_hex("0001 020000000001 020000000002 00001DE60A000001 400000500A000002 00000005 00000E10"),
              {'3', '.', '0'}, zeros(17)}),
         [](uint8_t* buf) {
             std::size_t i = 0;
             // The socket flag adds the second socket only; the first one is carried either way.
             // That is 8 bytes for each IPv4 socket in the expected hex.
             encode_peer_info(buf, i, header(MSG_TYPE_PEER_INFO, FLAG_FROM_SUPERNODE | FLAG_SOCKET),
                              sample_peer_info());
             return i;
         },
         [](const uint8_t* base, std::size_t len) {
             return recode_with(
                 base, len,
                 [](const common_header& h, const uint8_t* b, std::size_t& r, std::size_t& i) {
                     msg_peer_info m;
                     decode_peer_info(m, h, b, r, i);
                     return m;
                 },
                 [](uint8_t* o, std::size_t& n, const common_header& h, const msg_peer_info& m) {
                     encode_peer_info(o, n, h, m);
                 });
         }},
    };
    return cases;
}

// ---- common header ----

TEST(WireHeader, Decode) {
    struct Case {
        const char* name;
        bytes in;
        int rc;
        std::size_t consumed;
        uint8_t ttl, msg_type;
        uint16_t flags;
    } cases[] = {
        {"empty", {}, -1, 0, 0x77, 0x1F, 0xFFE0},
        {"version 2", {2, 2, 0, 5}, -1, 1, 0x77, 0x1F, 0xFFE0},
        {"version 4", {4, 2, 0, 5}, -1, 1, 0x77, 0x1F, 0xFFE0},
        // Fields the input cannot hold keep what the caller had.
        {"version byte alone", {3}, 0, 1, 0x77, 0x1F, 0xFFE0},
        {"ttl, half a word", {3, 9, 0}, 0, 2, 9, 0x1F, 0xFFE0},
        {"word 0x0065", {3, 2, 0x00, 0x65}, 0, 4, 2, 5, FLAG_FROM_SUPERNODE | FLAG_SOCKET},
        {"full", header_bytes(MSG_TYPE_PEER_INFO, FLAG_SOCKET), 0, 24, 2, 10, FLAG_SOCKET},
    };
    for (const Case& c : cases) {
        // These starting values are in no input below, so a field that still has them was not
        // written. 0x1F and 0xFFE0 also fill the type bits and the flag bits completely, which
        // means that a decoded word has to clear bits as well as set them.
        common_header h;
        h.ttl = 0x77;
        h.msg_type = 0x1F;
        h.flags = 0xFFE0;
        h.community.fill('x');
        std::size_t rem = c.in.size(), idx = 0;
        EXPECT_EQ(decode_common(h, c.in.data(), rem, idx), c.rc) << c.name;
        // After a rejected version only the return value is checked; the remaining columns of
        // those rows are not compared.
        if (c.rc) continue;
        EXPECT_EQ(idx, c.consumed) << c.name;
        EXPECT_EQ(rem, c.in.size() - c.consumed) << c.name;
        EXPECT_EQ(h.ttl, c.ttl) << c.name;
        EXPECT_EQ(h.msg_type, c.msg_type) << c.name;
        EXPECT_EQ(h.flags, c.flags) << c.name;
        // The community is read whole or not at all: it takes all 24 bytes to get "k1", and a
        // shorter input leaves the 'x' filling.
        EXPECT_EQ(h.community == text<20>("k1"), c.consumed == 24) << c.name;
    }
}

TEST(WireHeader, EncodeKeepsTypeAndFlagsInTheirBits) {
    // Both values reach outside their own bits. The type keeps its low five, 0x05, and the flags
    // keep 0xFFE0, so the word is 0xFFE5; flags that were not masked would turn the last byte into
    // 0xFF.
    common_header h = header(0xE5, 0xFFFF);
    uint8_t buf[COMMON_HEADER_SIZE];
    std::size_t idx = 0;
    encode_common(buf, idx, h);
    ASSERT_EQ(idx, COMMON_HEADER_SIZE);
    EXPECT_EQ(encoded(buf, 4), (bytes{3, 2, 0xFF, 0xE5}));
}

// ---- wire_sock ----

TEST(WireSock, Encode) {
    // The rows cover both families with both transports. The top bit of the first word stands for
    // IPv6 and the next one for TCP, which gives 0000, 4000, 8000 and C000.
    struct Case {
        const char* name;
        wire_sock sock;
        const char* hex;
    } cases[] = {
        {"IPv4 UDP", ipv4_sock(10, 0, 0, 1, 7654), "0000 1DE6 0A000001"},
        {"IPv4 TCP", ipv4_sock(10, 0, 0, 1, 7654, SOCK_TRANSPORT_TCP), "4000 1DE6 0A000001"},
        {"IPv6 UDP", ipv6(1, 7654), "8000 1DE6 20010DB8000000000000000000000001"},
        {"IPv6 TCP", ipv6(1, 7654, SOCK_TRANSPORT_TCP), "C000 1DE6 20010DB8000000000000000000000001"},
    };
    for (const Case& c : cases) {
        uint8_t buf[32];
        std::size_t idx = 0;
        EXPECT_EQ(encode_sock(buf, idx, c.sock), 0) << c.name;
        EXPECT_EQ(encoded(buf, idx), from_hex(c.hex)) << c.name;

        wire_sock back;
        // An IPv4 address uses 4 of the 16 bytes. With this filling, the address comparison below
        // holds only if the decoder also zeroes the other 12.
        back.addr.fill(0xEE);
        // The decoder gets exactly the bytes just written, so a length that differs between the
        // two directions shows in the final position.
        std::size_t rem = idx, pos = 0;
        decode_sock(back, buf, rem, pos);
        EXPECT_EQ(pos, idx) << c.name;
        EXPECT_EQ(back.family, c.sock.family) << c.name;
        EXPECT_EQ(back.transport, c.sock.transport) << c.name;
        EXPECT_EQ(back.port, c.sock.port) << c.name;
        EXPECT_EQ(back.addr, c.sock.addr) << c.name;
    }
}

// A family that the wire cannot express must be refused before the first byte is written,
// otherwise a message would hold half a socket. The index starts at 3 so that a reset to 0 would
// be noticed too.
TEST(WireSock, OtherFamilyWritesNothing) {
    for (uint8_t family : {uint8_t{0}, uint8_t{10}, SOCK_FAMILY_NONE}) {
        wire_sock s = ipv4_sock(1, 2, 3, 4, 5);
        s.family = family;
        uint8_t buf[32];
        std::memset(buf, 0xAA, sizeof buf);
        std::size_t idx = 3;
        EXPECT_EQ(encode_sock(buf, idx, s), -1);
        EXPECT_EQ(idx, 3u);
        EXPECT_TRUE(std::all_of(buf, buf + sizeof buf, [](uint8_t b) { return b == 0xAA; }));
    }
}

TEST(WireSock, DecodeFromTooFewBytes) {
    // Family and transport come from the first word alone. With no input that word counts as 0,
    // which means IPv4 over UDP.
    struct Case {
        bytes in;
        uint8_t family, transport;
    } cases[] = {
        {{}, SOCK_FAMILY_IPV4, SOCK_TRANSPORT_UDP},
        {{0x00, 0x00}, SOCK_FAMILY_IPV4, SOCK_TRANSPORT_UDP},
        {{0x40, 0x00}, SOCK_FAMILY_IPV4, SOCK_TRANSPORT_TCP},
        {{0x80, 0x00}, SOCK_FAMILY_IPV6, SOCK_TRANSPORT_UDP},
        {{0xC0, 0x00, 0x1D}, SOCK_FAMILY_IPV6, SOCK_TRANSPORT_TCP},
    };
    for (const Case& c : cases) {
        wire_sock s;
        std::size_t rem = c.in.size(), idx = 0;
        decode_sock(s, c.in.data(), rem, idx);
        EXPECT_EQ(s.family, c.family);
        EXPECT_EQ(s.transport, c.transport);
        EXPECT_EQ(s.port, 0);
        EXPECT_EQ(s.addr, (std::array<uint8_t, 16>{}));
        // At most the first word is consumed: in the last row the single byte 0x1D is half a port,
        // so it stays unread and the index stops at 2.
        EXPECT_EQ(idx, std::min<std::size_t>(c.in.size(), 2));
    }
    // An IPv4 address leaves no trace of what the record held before.
    const bytes in = from_hex("0000 0050 0A000001");
    // Starts as an IPv6 record whose last address byte is 9, which would remain if the decoder
    // wrote just the four IPv4 bytes.
    wire_sock s = ipv6(9, 1);
    std::size_t rem = in.size(), idx = 0;
    decode_sock(s, in.data(), rem, idx);
    EXPECT_EQ(s.addr, ipv4_sock(10, 0, 0, 1, 0).addr);
}

// ---- primitives ----

TEST(WirePrimitives, CutOffFieldReadsZeroAndConsumesNothing) {
    const uint8_t data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    // The index starts at 2 with more bytes in the array than the count admits, so a decoder that
    // ignored the count would read real, nonzero data.
    for (std::size_t avail = 0; avail < 6; ++avail) {
        std::size_t rem = avail, idx = 2;
        uint16_t v16 = 0;
        uint32_t v32 = 0;
        mac_address mac{};
        // Each integer is tried only while it does not fit; one that fits would move the cursor
        // and spoil the checks below. The MAC needs 6 bytes and so is cut off in each round.
        if (avail < 2) decode_uint16(v16, data, rem, idx);
        if (avail < 4) decode_uint32(v32, data, rem, idx);
        decode_mac(mac, data, rem, idx);
        EXPECT_EQ(v16, 0) << avail;
        EXPECT_EQ(v32, 0u) << avail;
        EXPECT_EQ(mac, mac_address{}) << avail;
        EXPECT_EQ(rem, avail) << avail;
        EXPECT_EQ(idx, 2u) << avail;
    }
    // The same start with all 6 bytes available: the first two give 0x3344, the next four
    // 0x55667788, and the cursor ends exactly at the end of the array.
    std::size_t rem = 6, idx = 2;
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    decode_uint16(v16, data, rem, idx);
    decode_uint32(v32, data, rem, idx);
    EXPECT_EQ(v16, 0x3344);
    EXPECT_EQ(v32, 0x55667788u);
    EXPECT_EQ(rem, 0u);
    EXPECT_EQ(idx, 8u);
}

// ---- message bodies ----

TEST(WireBodies, EncodeExactBytesAndDecodeBack) {
    for (const message_case& c : message_cases()) {
        uint8_t buf[MAX_DATAGRAM];
        const std::size_t len = c.encode(buf);
        EXPECT_EQ(encoded(buf, len), c.expected) << c.name;

        // Decodes the hand-written bytes and not the encoder's output, so the two directions are
        // judged separately.
        const recoded r = c.recode(c.expected.data(), c.expected.size());
        EXPECT_EQ(r.idx, c.expected.size()) << c.name;
        EXPECT_EQ(r.rem, 0u) << c.name;
        EXPECT_EQ(r.out, c.expected) << c.name;
    }
}

TEST(WireBodies, SizesWithoutSocketAndWithEmptyToken) {
    const common_header plain = header(0, 0);
    msg_register_super rs = sample_register_super();
    // An empty token still takes 4 bytes, for its scheme and its size.
    rs.auth = auth_token{};
    uint8_t buf[MAX_DATAGRAM];
    std::size_t n = 0;
    // The encoders write at n, so it has to return to 0 before each one; the callbacks share it by
    // reference.
    auto size = [&](auto encode) {
        n = 0;
        encode();
        return n;
    };
    // The sums are a header of 24 plus the fixed fields. For REGISTER that is cookie 4, two MACs
    // 12, tap address 4, prefix 1 and description 16, together 37.
    EXPECT_EQ(size([&] { encode_register(buf, n, plain, sample_register()); }), 24u + 37);
    // Cookie 4, MAC 6, tap address 4, prefix 1, description 16, empty token 4 and key time 4 make
    // 39.
    EXPECT_EQ(size([&] { encode_register_super(buf, n, plain, rs); }), 24u + 39);
    EXPECT_EQ(size([&] { encode_register_super_nak(buf, n, plain, msg_register_super_nak{}); }), 24u + 14);
    EXPECT_EQ(size([&] { encode_unregister_super(buf, n, plain, msg_unregister_super{}); }), 24u + 10);
    EXPECT_EQ(size([&] { encode_packet(buf, n, plain, msg_packet{}); }), 24u + 14);
    EXPECT_EQ(size([&] { encode_query_peer(buf, n, plain, msg_query_peer{}); }), 24u + 14);
}

TEST(WireBodies, RegisterSuperSocketSitsBetweenMacAndTapAddr) {
    msg_register_super m = sample_register_super();
    struct Case {
        uint16_t flags;
        // Header 24, cookie 4 and MAC 6 put the tap address at 34. The IPv6 socket adds 20 bytes
        // and moves it to 54.
        std::size_t tap_at;
    } cases[] = {{0, 34}, {FLAG_SOCKET, 54}};
    for (const Case& c : cases) {
        const common_header h = header(MSG_TYPE_REGISTER_SUPER, c.flags);
        uint8_t buf[MAX_DATAGRAM];
        std::size_t n = 0;
        encode_register_super(buf, n, h, m);
        EXPECT_EQ(encoded(buf + c.tap_at, 5), from_hex("0A400005 10")) << c.flags;

        msg_register_super back;
        // A socket that no input here contains. Without the flag the family must come back as 0,
        // so the decoder has to clear the record and not just skip the field.
        back.sock = ipv4_sock(9, 9, 9, 9, 9);
        // Starts behind the header, which is not decoded here; the header record passed in
        // supplies the flags.
        std::size_t rem = n - 24, idx = 24;
        decode_register_super(back, h, buf, rem, idx);
        EXPECT_EQ(back.tap_addr, m.tap_addr);
        EXPECT_EQ(back.key_time, m.key_time);
        EXPECT_EQ(back.sock.family, c.flags ? SOCK_FAMILY_IPV6 : 0);
    }
}

TEST(WireBodies, AckCarriesItsSocketWithoutTheFlag) {
    const common_header h = header(MSG_TYPE_REGISTER_SUPER_ACK, 0);
    msg_register_super_ack m = sample_ack();
    m.sn_count = 0;
    uint8_t buf[MAX_DATAGRAM];
    std::size_t n = 0;
    // A null list is fine with a count of 0, as there is no entry to copy.
    encode_register_super_ack(buf, n, h, m, nullptr);
    // The socket begins after header 24, cookie 4, MAC 6, tap address 4, prefix 1 and lifetime 2,
    // which is 41.
    EXPECT_EQ(encoded(buf + 41, 8), from_hex("0000 9C40 C0A80102"));

    msg_register_super_ack back;
    std::size_t rem = n - 24, idx = 24;
    decode_register_super_ack(back, h, nullptr, buf, rem, idx);
    EXPECT_EQ(back.sock.port, 40000);
    EXPECT_EQ(back.sock.addr, m.sock.addr);
    EXPECT_EQ(back.key_time, m.key_time);
    EXPECT_EQ(rem, 0u);
}

TEST(WireBodies, AckSupernodeList) {
    const common_header h = header(MSG_TYPE_REGISTER_SUPER_ACK, FLAG_FROM_SUPERNODE);
    msg_register_super_ack m = sample_ack();
    m.sn_count = 2;
    const wire_sock sn_a = ipv4_sock(10, 0, 0, 1, 7654);
    // The second entry is IPv6 with a port of two different bytes, so its read-back below covers
    // the full address and the port's byte order.
    const wire_sock sn_b = ipv6(7, 0x1234);
    uint8_t list[2 * SN_ENTRY_SIZE];
    sn_entry_write(list, sn_a, MAC1);
    sn_entry_write(list + SN_ENTRY_SIZE, sn_b, MAC2);
    uint8_t buf[MAX_DATAGRAM];
    std::size_t n = 0;
    encode_register_super_ack(buf, n, h, m, list);

    // sn_count sits right before the list, key_time right after its 52 bytes.
    const std::size_t count_at = n - 4 - 52 - 1;
    EXPECT_EQ(buf[count_at], 2);
    // The start of the first entry: family, the spare byte, then port 7654 with its low byte
    // first.
    EXPECT_EQ(encoded(buf + count_at + 1, 4), from_hex("02 00 E6 1D"));
    EXPECT_EQ(encoded(buf + n - 4, 4), from_hex("0000ABCD"));

    uint8_t got[SN_LIST_MAX_BYTES] = {};
    msg_register_super_ack back;
    std::size_t rem = n - 24, idx = 24;
    decode_register_super_ack(back, h, got, buf, rem, idx);
    EXPECT_EQ(back.sn_count, 2);
    EXPECT_EQ(back.key_time, m.key_time);

    wire_sock s;
    mac_address mac;
    got[SN_ENTRY_SIZE + 1] = 0x99;  // the spare byte carries nothing
    // Reads the entry from the decoded list, so it passed through both the encoder and the
    // decoder. The transport is 0 even with 0x99 in the spare byte, because an entry does not
    // record one.
    sn_entry_read(got + SN_ENTRY_SIZE, s, mac);
    EXPECT_EQ(s.family, SOCK_FAMILY_IPV6);
    EXPECT_EQ(s.transport, 0);
    EXPECT_EQ(s.port, 0x1234);
    EXPECT_EQ(s.addr, sn_b.addr);
    EXPECT_EQ(mac, MAC2);
}

TEST(WireBodies, RegisterSuperEndingAfterDesc) {
    const common_header h = header(MSG_TYPE_REGISTER_SUPER, 0);
    uint8_t buf[MAX_DATAGRAM];
    std::size_t n = 0;
    encode_register_super(buf, n, h, sample_register_super());
    msg_register_super back;
    // Both fields start as 7, so reading 0 afterwards shows that the decoder cleared them.
    back.auth.scheme = 7;
    back.key_time = 7;
    // The remaining count ends with the description, though the buffer goes on with a real token
    // and key time. Nonzero results below would mean that the decoder read past its count.
    std::size_t rem = 4 + 6 + 4 + 1 + 16, idx = 24;
    decode_register_super(back, h, buf, rem, idx);
    EXPECT_EQ(back.desc, text<16>("d"));
    EXPECT_EQ(back.auth.scheme, 0);
    EXPECT_EQ(back.auth.token_size, 0);
    EXPECT_EQ(back.key_time, 0u);
    EXPECT_EQ(rem, 0u);
}

TEST(WireBodies, TokenLongerThanWhatIsLeft) {
    // Token claims 8 bytes but only 6 follow: the size stays, no token byte
    // is taken, and key_time comes from the first 4 of those 6.
    const bytes body = from_hex("0001 0008 DEADBEEF 0102");
    // Here the token is followed by the MAC, so the six bytes that the token could not claim are
    // read as that address.
    msg_unregister_super m;
    std::size_t rem = body.size(), idx = 0;
    decode_unregister_super(m, body.data(), rem, idx);
    EXPECT_EQ(m.auth.token_size, 8);
    EXPECT_EQ(m.auth.token, (std::array<uint8_t, AUTH_TOKEN_CAPACITY>{}));
    EXPECT_EQ(m.src_mac, (mac_address{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02}));

    const common_header h = header(MSG_TYPE_REGISTER_SUPER, 0);
    // The 31 zeros stand for cookie, MAC, tap address, prefix and description. Of the 6 bytes
    // behind the size, the key time takes 4 and leaves 2.
    const bytes rs = cat({zeros(31), from_hex("0001 0008 01020304 0506")});
    msg_register_super r;
    rem = rs.size(), idx = 0;
    decode_register_super(r, h, rs.data(), rem, idx);
    EXPECT_EQ(r.auth.token_size, 8);
    EXPECT_EQ(r.key_time, 0x01020304u);
    EXPECT_EQ(rem, 2u);
}

TEST(WireBodies, PeerInfoCarriesAltSockOnlyWithFlag) {
    for (uint16_t flags : {uint16_t{0}, FLAG_SOCKET}) {
        const common_header h = header(MSG_TYPE_PEER_INFO, flags);
        uint8_t buf[MAX_DATAGRAM];
        std::size_t n = 0;
        encode_peer_info(buf, n, h, sample_peer_info());
        // The terms follow the wire order: flags, two MACs, the first socket, the optional second
        // one, load, uptime and version.
        EXPECT_EQ(n, 24u + 2 + 6 + 6 + 8 + (flags ? 8 : 0) + 4 + 4 + 20);

        msg_peer_info back;
        std::size_t rem = n - 24, idx = 24;
        decode_peer_info(back, h, buf, rem, idx);
        EXPECT_EQ(back.sock.port, 7654);
        // Without the flag the second socket decodes as port 0 and the fields behind it still come
        // out right, so it is left out entirely and not sent as zeros.
        EXPECT_EQ(back.alt_sock.port, flags ? 80 : 0);
        EXPECT_EQ(back.load, 5u);
        EXPECT_EQ(back.uptime, 3600u);
        EXPECT_EQ(back.version, text<20>("3.0"));
    }
}

TEST(WireBodies, QueryPeerReadsFourteenBytes) {
    // A zero target marks a PING; the decoder reports it as it is.
    const bytes body = cat({from_hex("020000000001 000000000000 0000"), {0xFF, 0xFF}});
    msg_query_peer m;
    // Set to a real address first, so that the zero found below must come from the message.
    m.target_mac = MAC3;
    std::size_t rem = body.size(), idx = 0;
    decode_query_peer(m, body.data(), rem, idx);
    EXPECT_EQ(m.src_mac, MAC1);
    EXPECT_TRUE(mac_is_zero(m.target_mac));
    EXPECT_EQ(idx, 14u);
    EXPECT_EQ(rem, 2u);
}

// ---- what a record cannot hold ----

TEST(WireMend, TokenSizeAboveCapacity) {
    // 49 token bytes are really there; the record cannot take them, so
    // nothing is copied or consumed and key_time is read where the token
    // begins.
    const common_header h = header(MSG_TYPE_REGISTER_SUPER, 0);
    // The size 0x0031 is 49, one more than the record holds, so this is the smallest size that has
    // to be refused.
    const bytes rs = cat({zeros(31), from_hex("0001 0031"), bytes(49, 0xAB), from_hex("00000001")});
    msg_register_super m;
    std::size_t rem = rs.size(), idx = 0;
    decode_register_super(m, h, rs.data(), rem, idx);
    EXPECT_EQ(m.auth.scheme, AUTH_FIXED_TOKEN);
    EXPECT_EQ(m.auth.token_size, 49);
    EXPECT_EQ(m.auth.token, (std::array<uint8_t, AUTH_TOKEN_CAPACITY>{}));
    EXPECT_EQ(m.key_time, 0xABABABABu);
    // Fixed fields 31, scheme and size 4, key time 4: the 49 token bytes were not skipped.
    EXPECT_EQ(idx, 31u + 4 + 4);

    // Sending such a record again puts out at most the capacity, with a size
    // field that matches.
    auth_token big = token(AUTH_USER_PASSWORD, bytes(48, 0x5A));
    // One above the capacity and the largest value the field can have. In both cases 48 bytes go
    // out with size 0x0030; following the record's own size would read beyond its token array.
    for (uint16_t size : {uint16_t{49}, uint16_t{0xFFFF}}) {
        big.token_size = size;
        uint8_t buf[MAX_DATAGRAM];
        std::size_t n = 0;
        encode_auth_token(buf, n, big);
        ASSERT_EQ(n, 4u + 48);
        EXPECT_EQ(encoded(buf, 4), from_hex("0002 0030"));

        auth_token back;
        std::size_t r = n, i = 0;
        decode_auth_token(back, buf, r, i);
        EXPECT_EQ(back.token_size, 48);
        EXPECT_EQ(back.token, big.token);
        EXPECT_EQ(r, 0u);
    }
}

TEST(WireMend, SnCountAboveCapacity) {
    // 45 entries are really there; the count decodes as 0, the caller's list
    // is not touched and key_time is read where the list begins.
    const common_header h = header(MSG_TYPE_REGISTER_SUPER_ACK, 0);
    // 17 zero bytes for cookie, MAC, tap address, prefix and lifetime, then an IPv4 socket and an
    // empty token. The last byte before the list is the count, 0x2D or 45.
    const bytes ack = cat({zeros(4 + 6 + 4 + 1 + 2), from_hex("0000 0000 00000000"), from_hex("0000 0000 2D"),
                           bytes(45 * SN_ENTRY_SIZE, 0x02), from_hex("00000009")});
    uint8_t list[SN_LIST_MAX_BYTES];
    // Marks the list so that a single copied byte would show, since the entries consist of 0x02.
    std::memset(list, 0xEE, sizeof list);
    msg_register_super_ack m;
    std::size_t rem = ack.size(), idx = 0;
    decode_register_super_ack(m, h, list, ack.data(), rem, idx);
    EXPECT_EQ(m.sn_count, 0);
    EXPECT_EQ(m.key_time, 0x02020202u);
    EXPECT_TRUE(std::all_of(list, list + sizeof list, [](uint8_t b) { return b == 0xEE; }));

    // Exactly the capacity is accepted.
    const bytes full = cat({zeros(4 + 6 + 4 + 1 + 2), from_hex("0000 0000 00000000"), from_hex("0000 0000 2C"),
                            bytes(44 * SN_ENTRY_SIZE, 0x02), from_hex("00000009")});
    rem = full.size(), idx = 0;
    // The count 0x2C is 44, so 44 times 26 bytes, 1144 in all, are copied and the key time is
    // found behind them.
    decode_register_super_ack(m, h, list, full.data(), rem, idx);
    EXPECT_EQ(m.sn_count, 44);
    EXPECT_EQ(m.key_time, 9u);
    EXPECT_EQ(list[44 * SN_ENTRY_SIZE - 1], 0x02);
    // The byte right after the last entry keeps its mark, so the copy stops at the entries
    // received and does not fill the whole array.
    EXPECT_EQ(list[44 * SN_ENTRY_SIZE], 0xEE);

    // The encoder never sends more than the capacity either.
    m.sn_count = 60;
    // All 60 entries exist, so the limit comes from the encoder's cap and not from a short list.
    std::vector<uint8_t> many(60 * SN_ENTRY_SIZE, 0x03);
    uint8_t buf[MAX_DATAGRAM];
    std::size_t n = 0;
    encode_register_super_ack(buf, n, h, m, many.data());
    // Counts back from the end: key time 4, then 44 entries, then the count byte. It has to say 44
    // too, or a receiver would look for the key time in the wrong place.
    EXPECT_EQ(buf[n - 4 - 44 * SN_ENTRY_SIZE - 1], 44);
    EXPECT_EQ(encoded(buf + n - 4, 4), from_hex("00000009"));
}

// ---- hostile input ----

// Every prefix of every sample, handed over in an allocation of exactly its
// length (so that a sanitizer build traps any read past it) and again with
// varying bytes behind it (so that any build sees a result that depends on
// bytes the decoder was not given).
TEST(WireDecode, EveryPrefixStaysWithinItsBytes) {
    for (const message_case& c : message_cases()) {
        const bytes& full = c.expected;
        // Starts with no bytes and includes the full length, so a cut falls inside each field as
        // well as between fields.
        for (std::size_t len = 0; len <= full.size(); ++len) {
            std::unique_ptr<uint8_t[]> exact(new uint8_t[len]);
            std::copy(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len), exact.get());
            const recoded a = c.recode(exact.get(), len);
            EXPECT_LE(a.idx, len) << c.name << " " << len;
            // Whatever the decoder takes must move from one side of the cursor to the other; a
            // lost byte would shift the fields that follow.
            EXPECT_EQ(a.idx + a.rem, len) << c.name << " " << len;

            // Two fillings, because a stray read of zeros could look the same as a field that was
            // left at 0.
            for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
                bytes padded(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
                padded.resize(len + 64, fill);
                // Passes len and not the padded size: the 64 extra bytes are present in memory but
                // are not part of the input.
                const recoded b = c.recode(padded.data(), len);
                EXPECT_EQ(b.out, a.out) << c.name << " " << len;
                EXPECT_EQ(b.idx, a.idx) << c.name << " " << len;
            }
        }
    }
}

// Random bodies behind a valid header, decoded as every type: the decoders
// stay within the input and whatever they produce re-encodes into one
// datagram.
TEST(WireDecode, RandomInputStaysWithinItsBytes) {
    // A fixed seed gives the same inputs in each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        // Between 25 and 224 bytes, so there is at least one body byte, which the modulo further
        // down needs to avoid dividing by zero.
        const std::size_t len = COMMON_HEADER_SIZE + 1 + rng() % 200;
        std::unique_ptr<uint8_t[]> buf(new uint8_t[len]);
        for (std::size_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(rng());
        // With another version the header would be rejected after one byte. Type and flags stay
        // random, so optional sockets come and go, while the table and not the type field picks
        // the decoder.
        buf[0] = PROTOCOL_VERSION;
        // Small sizes and counts now and then, so that tokens and lists fit.
        if (round % 2) buf[COMMON_HEADER_SIZE + rng() % (len - COMMON_HEADER_SIZE)] = rng() % 4;
        for (const message_case& c : message_cases()) {
            const recoded r = c.recode(buf.get(), len);
            EXPECT_EQ(r.idx + r.rem, len) << c.name;
            // Decoded sizes and counts come from random bytes, so this also checks that the limits
            // on tokens and lists hold when the record is sent on.
            EXPECT_LE(r.out.size(), MAX_DATAGRAM) << c.name;
        }
    }
}

// ---- host socket addresses ----

TEST(WireSockaddr, Conversions) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(7654);
    sin.sin_addr.s_addr = htonl(0x0A000001);
    // Starts as an IPv6 record, so the checks also show that family, port and the unused address
    // bytes are replaced.
    wire_sock s = ipv6(5, 5);
    sockaddr_to_wire_sock(reinterpret_cast<sockaddr*>(&sin), sizeof sin, s);
    EXPECT_EQ(s.family, SOCK_FAMILY_IPV4);
    EXPECT_EQ(s.transport, 0);
    EXPECT_EQ(s.port, 7654);
    EXPECT_EQ(s.addr, ipv4_sock(10, 0, 0, 1, 0).addr);

    sockaddr_in back;
    // Goes back to network byte order: the record keeps the port as a plain number, while the
    // sockaddr fields need htons and htonl.
    ASSERT_TRUE(wire_sock_to_sockaddr_in(s, back));
    EXPECT_EQ(back.sin_family, AF_INET);
    EXPECT_EQ(back.sin_port, htons(7654));
    EXPECT_EQ(back.sin_addr.s_addr, htonl(0x0A000001));

    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(443);
    std::memcpy(&sin6.sin6_addr, ipv6(1, 0).addr.data(), 16);
    sockaddr_to_wire_sock(reinterpret_cast<sockaddr*>(&sin6), sizeof sin6, s);
    EXPECT_EQ(s.family, SOCK_FAMILY_IPV6);
    EXPECT_EQ(s.port, 443);
    EXPECT_EQ(s.addr, ipv6(1, 0).addr);
    // An IPv6 record does not fit a sockaddr_in, so the conversion refuses it and the caller must
    // look at the result before using the output.
    EXPECT_FALSE(wire_sock_to_sockaddr_in(s, back));

    // Anything else, or a length too short for what the family promises.
    sockaddr_un unix_addr{};
    unix_addr.sun_family = AF_UNIX;
    sockaddr_to_wire_sock(reinterpret_cast<sockaddr*>(&unix_addr), sizeof unix_addr, s);
    EXPECT_EQ(s.family, SOCK_FAMILY_NONE);
    // One byte short for an IPv4 address. The family field could still be read, but the record
    // comes out as NONE with port and address zero.
    sockaddr_to_wire_sock(reinterpret_cast<sockaddr*>(&sin), sizeof sin - 1, s);
    EXPECT_EQ(s.family, SOCK_FAMILY_NONE);
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(s.addr, (std::array<uint8_t, 16>{}));
    // The family says IPv6 while the length is that of the smaller IPv4 structure, so the length
    // has to be checked against the family that was found.
    sockaddr_to_wire_sock(reinterpret_cast<sockaddr*>(&sin6), sizeof sin, s);
    EXPECT_EQ(s.family, SOCK_FAMILY_NONE);
    EXPECT_FALSE(wire_sock_to_sockaddr_in(s, back));
}

}  // namespace

// A mapped sender is the IPv4 address it maps, so that one peer never has
// two records.
TEST(SockaddrToWireSock, MappedIpv6SenderIsIpv4) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(4321);
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
    std::memcpy(&sa.sin6_addr, mapped, 16);
    wire_sock out;
    sockaddr_to_wire_sock(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, out);
    EXPECT_EQ(out.family, SOCK_FAMILY_IPV4);
    EXPECT_EQ(out.port, 4321);
    EXPECT_EQ(out.addr, (std::array<uint8_t, 16>{192, 0, 2, 7}));

    // ::1 also starts with ten zero bytes but lacks the two of 0xff, so it must stay IPv6 and come
    // back unchanged.
    sa.sin6_addr = in6addr_loopback;
    sockaddr_to_wire_sock(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, out);
    EXPECT_EQ(out.family, SOCK_FAMILY_IPV6);
    EXPECT_EQ(out.addr[15], 1);
    sockaddr_in6 back{};
    ASSERT_TRUE(wire_sock_to_sockaddr_in6(out, back));
    EXPECT_EQ(std::memcmp(&back.sin6_addr, &in6addr_loopback, 16), 0);
    EXPECT_EQ(ntohs(back.sin6_port), 4321);
}
