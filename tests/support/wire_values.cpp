/*
 * Builds socket addresses and common headers from zeroed structures, so fields not set here stay
 * zero, and checks headers both as raw bytes and after decoding.
 */
#include "wire_values.h"

#include <algorithm>
#include <cstring>
#include <sstream>

wire_sock ipv4_sock(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port, uint8_t transport) {
    wire_sock s{};
    s.family = SOCK_FAMILY_IPV4;
    s.transport = transport;
    s.port = port;
    s.addr[0] = a;
    s.addr[1] = b;
    s.addr[2] = c;
    s.addr[3] = d;
    return s;
}

wire_sock loopback_sock(uint16_t port) {
    return ipv4_sock(127, 0, 0, 1, port);
}

wire_sock ipv6_loopback_sock(uint16_t port) {
    wire_sock s{};
    s.family = SOCK_FAMILY_IPV6;
    s.transport = SOCK_TRANSPORT_UDP;
    s.port = port;
    s.addr[15] = 1;
    return s;
}

common_header make_header(const std::string& community, uint8_t msg_type, uint16_t flags, uint8_t ttl) {
    common_header h{};
    h.ttl = ttl;
    h.msg_type = msg_type;
    h.flags = flags;
    // Longer names are cut to 19 bytes without notice; shorter ones are padded by the zeroed
    // header.
    std::memcpy(h.community.data(), community.data(), std::min<std::size_t>(community.size(), 19));
    return h;
}

bool header_looks_plain(const std::vector<uint8_t>& b) {
    // Input too short to hold a header counts as plain, which also keeps the indexing below in
    // bounds.
    if (b.size() < COMMON_HEADER_SIZE) return true;
    const unsigned word = (unsigned{b[2]} << 8) | b[3];
    // The low five bits of b[3] are the type. Below 0x0080, b[2] is zero and only bits 5 and 6 may
    // be set as flags: 0x25 passes as type 5, 0x85 fails.
    return b[0] == PROTOCOL_VERSION && b[23] == 0 && (b[3] & 0x1F) <= 11 && word < 0x0080;
}

::testing::AssertionResult header_is(const common_header& h, uint8_t msg_type, uint16_t flags, uint8_t ttl,
                                     const std::string& community) {
    std::ostringstream wrong;
    if (h.msg_type != msg_type) wrong << " type " << int(h.msg_type) << " for " << int(msg_type);
    if (h.flags != flags) wrong << std::hex << std::showbase << " flags " << h.flags << " for " << flags << std::dec;
    if (h.ttl != ttl) wrong << " ttl " << int(h.ttl) << " for " << int(ttl);
    // strnlen stops at the array's end if no zero byte follows the name.
    const std::string name(h.community.data(), strnlen(h.community.data(), h.community.size()));
    if (name != community) wrong << " community '" << name << "' for '" << community << "'";
    if (wrong.str().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "header with" << wrong.str();
}
