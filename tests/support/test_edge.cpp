#include "test_edge.h"

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "qev/log.h"

using namespace std::chrono_literals;

mac_address make_mac(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5) {
    return mac_address{b0, b1, b2, b3, b4, b5};
}

mac_address mac_from_text(const char* text) {
    mac_address m{};
    text_to_mac(m, text);
    return m;
}

std::string mac_text(const mac_address& mac) {
    mac_text_buf buf;
    return mac_to_text(buf, mac);
}

wire_sock loopback_sock(uint16_t port) {
    wire_sock s{};
    s.family = SOCK_FAMILY_IPV4;
    s.transport = SOCK_TRANSPORT_UDP;
    s.port = port;
    s.addr[0] = 127;
    s.addr[3] = 1;
    return s;
}

std::string sock_text(const wire_sock& sock) {
    sock_text_buf buf;
    const char* t = sock_to_text(buf, &sock);
    return t ? t : "";
}

auth_token make_token(uint16_t scheme, const std::string& bytes) {
    auth_token a{};
    a.scheme = scheme;
    std::size_t n = std::min(bytes.size(), AUTH_TOKEN_CAPACITY);
    a.token_size = static_cast<uint16_t>(n);
    std::memcpy(a.token.data(), bytes.data(), n);
    return a;
}

common_header make_header(const std::string& community, uint8_t msg_type, uint16_t flags, uint8_t ttl) {
    common_header h{};
    h.ttl = ttl;
    h.msg_type = msg_type;
    h.flags = flags;
    // At most 19 characters: a plain header keeps its last byte 0.
    std::memcpy(h.community.data(), community.data(), std::min<std::size_t>(community.size(), 19));
    return h;
}

std::optional<parsed_msg> parse_message(const std::vector<uint8_t>& bytes) {
    parsed_msg m;
    m.raw = bytes;
    const uint8_t* base = m.raw.data();
    std::size_t rem = m.raw.size();
    std::size_t idx = 0;
    if (decode_common(m.hdr, base, rem, idx) != 0) return std::nullopt;
    switch (m.hdr.msg_type) {
    case MSG_TYPE_REGISTER:
        decode_register(m.reg, m.hdr, base, rem, idx);
        break;
    case MSG_TYPE_PACKET:
        decode_packet(m.packet, m.hdr, base, rem, idx);
        m.payload.assign(m.raw.begin() + static_cast<std::ptrdiff_t>(idx), m.raw.end());
        break;
    case MSG_TYPE_REGISTER_SUPER:
        decode_register_super(m.reg_super, m.hdr, base, rem, idx);
        break;
    case MSG_TYPE_REGISTER_SUPER_ACK: {
        std::vector<uint8_t> list(SN_LIST_MAX_BYTES);
        decode_register_super_ack(m.ack, m.hdr, list.data(), base, rem, idx);
        list.resize(std::min<std::size_t>(m.ack.sn_count, SN_LIST_MAX_ENTRIES) * SN_ENTRY_SIZE);
        m.sn_list = std::move(list);
        break;
    }
    case MSG_TYPE_REGISTER_SUPER_NAK:
        decode_register_super_nak(m.nak, m.hdr, base, rem, idx);
        break;
    case MSG_TYPE_UNREGISTER_SUPER:
        decode_unregister_super(m.unreg, base, rem, idx);
        break;
    case MSG_TYPE_QUERY_PEER:
        decode_query_peer(m.query, base, rem, idx);
        break;
    case MSG_TYPE_PEER_INFO:
        decode_peer_info(m.peer_info, m.hdr, base, rem, idx);
        break;
    default:
        break;
    }
    m.body_end = idx;
    return m;
}

// ---- test_edge ----

test_edge::test_edge(uint16_t supernode_port, std::string community_name, mac_address own_mac)
    : sn_port(supernode_port), community(std::move(community_name)), mac(own_mac) {}

bool test_edge::transmit(std::vector<uint8_t> msg, std::size_t header_len) {
    // Plain headers: the whole message goes out unchanged.
    (void)header_len;
    return sock.send_to(sn_port, msg.data(), msg.size());
}

std::optional<parsed_msg> test_edge::open(std::vector<uint8_t> bytes, uint16_t from_port) {
    auto m = parse_message(bytes);
    if (m) m->from_port = from_port;
    return m;
}

bool test_edge::send_raw(const std::vector<uint8_t>& bytes) {
    return sock.send_to(sn_port, bytes.data(), bytes.size());
}

bool test_edge::send_register_super(const register_super_opts& o) {
    msg_register_super reg{};
    reg.cookie = o.cookie;
    reg.edge_mac = o.edge_mac.value_or(mac);
    reg.sock = o.sock;
    reg.tap_addr = o.tap_addr;
    reg.tap_prefix = o.tap_prefix;
    std::memcpy(reg.desc.data(), o.desc.data(), std::min(o.desc.size(), reg.desc.size()));
    reg.auth = o.auth;
    reg.key_time = o.key_time;
    std::vector<uint8_t> buf(MAX_DATAGRAM);
    std::size_t idx = 0;
    encode_register_super(buf.data(), idx, make_header(community, MSG_TYPE_REGISTER_SUPER, o.flags, o.ttl), reg);
    buf.resize(idx);
    return transmit(std::move(buf), idx);
}

std::optional<parsed_msg> test_edge::register_super(const register_super_opts& o,
                                                    std::chrono::milliseconds timeout) {
    if (!send_register_super(o)) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        uint16_t from = 0;
        auto d = sock.receive(left, &from);
        if (!d) return std::nullopt;
        auto m = open(std::move(*d), from);
        if (!m) continue;
        if (m->hdr.msg_type == MSG_TYPE_REGISTER_SUPER_ACK || m->hdr.msg_type == MSG_TYPE_REGISTER_SUPER_NAK)
            return m;
        kept_.push_back(std::move(*m));
    }
}

bool test_edge::send_packet(const mac_address& dst, const std::vector<uint8_t>& payload, const packet_opts& o) {
    msg_packet pkt{};
    pkt.src_mac = mac;
    pkt.dst_mac = dst;
    pkt.sock = o.sock;
    pkt.descriptor1 = o.descriptor1;
    pkt.descriptor2 = o.descriptor2;
    std::vector<uint8_t> buf(MAX_DATAGRAM + payload.size());
    std::size_t idx = 0;
    encode_packet(buf.data(), idx, make_header(community, MSG_TYPE_PACKET, o.flags, o.ttl), pkt);
    std::size_t header_len = idx;
    std::memcpy(buf.data() + idx, payload.data(), payload.size());
    buf.resize(idx + payload.size());
    return transmit(std::move(buf), header_len);
}

bool test_edge::send_register(const mac_address& dst, const register_opts& o) {
    msg_register reg{};
    reg.cookie = o.cookie;
    reg.src_mac = mac;
    reg.dst_mac = dst;
    reg.sock = o.sock;
    reg.tap_addr = o.tap_addr;
    reg.tap_prefix = o.tap_prefix;
    std::memcpy(reg.desc.data(), o.desc.data(), std::min(o.desc.size(), reg.desc.size()));
    std::vector<uint8_t> buf(MAX_DATAGRAM);
    std::size_t idx = 0;
    encode_register(buf.data(), idx, make_header(community, MSG_TYPE_REGISTER, o.flags, o.ttl), reg);
    buf.resize(idx);
    return transmit(std::move(buf), idx);
}

bool test_edge::query_peer(const mac_address& target, uint16_t peer_flags) {
    msg_query_peer q{};
    q.src_mac = mac;
    q.target_mac = target;
    q.peer_flags = peer_flags;
    std::vector<uint8_t> buf(MAX_DATAGRAM);
    std::size_t idx = 0;
    encode_query_peer(buf.data(), idx, make_header(community, MSG_TYPE_QUERY_PEER, 0), q);
    buf.resize(idx);
    return transmit(std::move(buf), idx);
}

bool test_edge::unregister_super(const auth_token& auth) {
    msg_unregister_super u{};
    u.auth = auth;
    u.src_mac = mac;
    std::vector<uint8_t> buf(MAX_DATAGRAM);
    std::size_t idx = 0;
    encode_unregister_super(buf.data(), idx, make_header(community, MSG_TYPE_UNREGISTER_SUPER, 0), u);
    buf.resize(idx);
    return transmit(std::move(buf), idx);
}

std::optional<parsed_msg> test_edge::receive(std::chrono::milliseconds timeout) {
    if (!kept_.empty()) {
        parsed_msg m = std::move(kept_.front());
        kept_.pop_front();
        return m;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        uint16_t from = 0;
        auto d = sock.receive(left, &from);
        if (!d) return std::nullopt;
        if (auto m = open(std::move(*d), from)) return m;
    }
}

std::optional<parsed_msg> test_edge::receive_type(uint8_t msg_type, std::chrono::milliseconds timeout) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->hdr.msg_type == msg_type) {
            parsed_msg m = std::move(*it);
            kept_.erase(it);
            return m;
        }
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::deque<parsed_msg> others;
    std::optional<parsed_msg> found;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        uint16_t from = 0;
        auto d = sock.receive(left, &from);
        if (!d) break;
        auto m = open(std::move(*d), from);
        if (!m) continue;
        if (m->hdr.msg_type == msg_type) {
            found = std::move(m);
            break;
        }
        others.push_back(std::move(*m));
    }
    for (auto& m : others) kept_.push_back(std::move(m));
    return found;
}

std::vector<parsed_msg> test_edge::receive_all(std::chrono::milliseconds quiet) {
    std::vector<parsed_msg> out(std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()));
    kept_.clear();
    for (;;) {
        uint16_t from = 0;
        auto d = sock.receive(quiet, &from);
        if (!d) break;
        if (auto m = open(std::move(*d), from)) out.push_back(std::move(*m));
    }
    return out;
}

// ---- test_supernode ----

test_supernode::~test_supernode() {
    // A clean stop shows shutdown problems in the log; sn_process kills
    // whatever is still running after that.
    if (proc.running()) {
        proc.signal(SIGTERM);
        proc.wait_exit(5s);
    }
}

bool test_supernode::start(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-p", std::to_string(port), "-t", std::to_string(mgmt_port),
                                     "-v", "-v", "-v"};
    args.insert(args.end(), extra.begin(), extra.end());
    return proc.start(args) && proc.wait_for_output("supernode started");
}

std::size_t test_supernode::count(const std::string& text) {
    const std::string& out = proc.output();
    std::size_t n = 0;
    for (std::size_t pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + text.size())) ++n;
    return n;
}

bool test_supernode::wait_for_count(const std::string& text, std::size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (count(text) >= n) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::optional<parsed_msg> probe(test_edge& from, test_edge& to, const std::string& text) {
    if (!from.send_packet(to.mac, std::vector<uint8_t>(text.begin(), text.end()))) return std::nullopt;
    return to.receive();
}

std::string payload_text(const parsed_msg& m) {
    return std::string(m.payload.begin(), m.payload.end());
}
