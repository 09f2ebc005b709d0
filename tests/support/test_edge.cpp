#include "test_edge.h"

#include <signal.h>

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "qev/hash.h"
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/sn_context.h"
#include "qev/socket_group.h"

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

// A null result of sock_to_text() becomes an empty string, since a std::string must not be built
// from a null pointer.
std::string sock_text(const wire_sock& sock) {
    sock_text_buf buf;
    const char* t = sock_to_text(buf, &sock);
    return t ? t : "";
}

// Bytes beyond AUTH_TOKEN_CAPACITY are cut off, and token_size holds the length after the cut. The
// unused rest of the token stays zero.
auth_token make_token(uint16_t scheme, const std::string& bytes) {
    auth_token a{};
    a.scheme = scheme;
    std::size_t n = std::min(bytes.size(), AUTH_TOKEN_CAPACITY);
    a.token_size = static_cast<uint16_t>(n);
    std::memcpy(a.token.data(), bytes.data(), n);
    return a;
}

// strnlen stops at the end of the field, so a name that fills it without a terminating zero is
// still read correctly.
std::string community_of(const common_header& h) {
    return std::string(h.community.data(), strnlen(h.community.data(), h.community.size()));
}

edge_keys static_keys(const std::string& community) {
    // The supernode keys a community from its record; a scratch record with
    // the same name field gives the same schedules.
    community_entry scratch;
    // The copy leaves out the last byte of the field, as name_field() does, so both cut an
    // overlong name at the same kind of limit. The name has to be in place before
    // header_key_setup() derives the keys from it.
    std::memcpy(scratch.community.data(), community.data(),
                std::min<std::size_t>(community.size(), scratch.community.size() - 1));
    header_key_setup(scratch);
    edge_keys k;
    k.hdr_static = *scratch.hdr_key_static;
    k.iv_static = *scratch.hdr_iv_key_static;
    k.hdr_dynamic = *scratch.hdr_key_dynamic;
    k.iv_dynamic = *scratch.hdr_iv_key_dynamic;
    return k;
}

// The second key is the hash of the first, so k1 must be complete before k2 is computed. The
// static pair stays as it is, because REGISTER_SUPER still uses it. Calling encrypt_headers() or
// authenticate_as() afterwards replaces all the keys and loses the dynamic ones.
void set_dynamic_key(edge_keys& keys, const block_bytes& dyn_key) {
    uint8_t k1[16];
    uint8_t k2[16];
    hash128(k1, dyn_key.data(), 16);
    hash128(k2, k1, 16);
    speck_key_setup(keys.hdr_dynamic, k1);
    speck_key_setup(keys.iv_dynamic, k2);
    keys.has_dynamic = true;
}

namespace {

// At most 19 bytes are copied into the zeroed 20-byte field, so it ends in a zero: a name of 25
// characters keeps its first 19.
std::array<char, 20> name_field(const std::string& community) {
    std::array<char, 20> f{};
    std::memcpy(f.data(), community.data(), std::min<std::size_t>(community.size(), 19));
    return f;
}

}  // namespace

// Each decoder advances idx and lowers rem, so the body decoder continues where the common header
// ended. Only the result of the common header decides between a message and nullopt; an unknown
// type gives a message with the header alone.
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
        // The number of entries is known only after decoding, so the decoder gets a buffer of the
        // greatest size, which is then cut to the entries present.
        std::vector<uint8_t> list(SN_LIST_MAX_BYTES);
        decode_register_super_ack(m.ack, m.hdr, list.data(), base, rem, idx);
        // The count comes from the datagram, so it is capped before it sets the size of the list.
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

test_edge::test_edge(uint16_t supernode_port, std::string community_name, mac_address own_mac, int family)
    : sock(family), sn_port(supernode_port), community(std::move(community_name)), mac(own_mac) {}

// The order matters: the type is read while the header is plain, then the header is encrypted, and
// the trailer is computed last, over the encrypted bytes. Without keys, or with
// header_pair::plain, the message goes out unchanged and without a trailer.
bool test_edge::transmit(std::vector<uint8_t> msg, std::size_t header_len, header_pair pair, bool wrong_trailer) {
    // A message shorter than the common header has nothing complete to encrypt, and one above
    // 0xFFFF bytes does not fit the 16-bit lengths passed below; both are sent as they are.
    if (keys && pair != header_pair::plain && msg.size() >= COMMON_HEADER_SIZE && msg.size() <= 0xFFFF) {
        // The type is in the low five bits of the fourth byte, so 0x65 gives 5.
        const uint8_t type = msg[3] & 0x1F;
        const bool use_static =
            pair == header_pair::static_pair || (pair == header_pair::usual && type == MSG_TYPE_REGISTER_SUPER);
        const speck_key_schedule& hdr = use_static ? keys->hdr_static : keys->hdr_dynamic;
        const speck_key_schedule& iv = use_static ? keys->iv_static : keys->iv_dynamic;
        packet_header_encrypt(msg.data(), static_cast<uint16_t>(header_len), static_cast<uint16_t>(msg.size()), hdr,
                              iv, make_time_stamp());
        // In a community with users whatever travels under the static pair
        // carries a trailer; the receiver decrypts it without those 16 bytes.
        if (use_static && user) {
            block_bytes t = user_trailer(*user, msg.data(), msg.size());
            // Flips a single bit, so 0x3A becomes 0x2A: the length stays right and only the
            // content is wrong.
            if (wrong_trailer) t[5] ^= 0x10;
            msg.insert(msg.end(), t.begin(), t.end());
        }
    }
    // Stored before sending, so it holds the encrypted bytes and any trailer even if the send
    // fails.
    last_sent = msg;
    return sock.send_to(sn_port, msg.data(), msg.size());
}

bool test_edge::transmit_whole(std::vector<uint8_t> msg, header_pair pair, bool wrong_trailer) {
    const std::size_t len = msg.size();
    return transmit(std::move(msg), len, pair, wrong_trailer);
}

// Returns nullopt both for a datagram that no key decrypts, which is counted in undecryptable, and
// for one whose common header does not decode, which is not counted.
std::optional<parsed_msg> test_edge::open(std::vector<uint8_t> bytes, uint16_t from_port) {
    // An edge with keys still accepts a plain header; key_used then stays 0, so a test can tell
    // that the answer came unencrypted.
    if (!keys || header_looks_plain(bytes)) {
        auto m = parse_message(bytes);
        if (m) {
            m->from_port = from_port;
            m->wire = std::move(bytes);
        }
        return m;
    }
    const std::array<char, 20> name = name_field(community);
    const std::size_t len = std::min<std::size_t>(bytes.size(), 0xFFFF);
    time_stamp stamp = 0;
    uint8_t key_used = 0;
    bool has_trailer = false;
    // As the supernode tries a community: the dynamic pair over the whole
    // datagram, then the static pair over all but a trailer.
    std::vector<uint8_t> plain = bytes;
    if (packet_header_decrypt(plain.data(), static_cast<uint16_t>(len), name.data(), keys->hdr_dynamic,
                              keys->iv_dynamic, &stamp) == 1) {
        // Without a dynamic key the dynamic schedules equal the static ones, so success here means
        // the static pair.
        key_used = keys->has_dynamic ? 2 : 1;
    } else {
        // Decryption works in place, so the second try starts from the received bytes again and
        // not from what the first one left.
        plain = bytes;
        // The length check comes first, so that len - 16 cannot wrap around for a short datagram.
        if (len < COMMON_HEADER_SIZE + 16 ||
            packet_header_decrypt(plain.data(), static_cast<uint16_t>(len - 16), name.data(), keys->hdr_static,
                                  keys->iv_static, &stamp) != 1) {
            ++undecryptable;
            return std::nullopt;
        }
        key_used = 1;
        has_trailer = true;
        // Drops the trailer, which would otherwise be taken for part of the message.
        plain.resize(len - 16);
    }
    auto m = parse_message(plain);
    if (!m) return m;
    m->from_port = from_port;
    m->key_used = key_used;
    m->stamp = stamp;
    if (has_trailer) {
        m->has_trailer = true;
        // The trailer and its check use the bytes as received, because the sender computed it over
        // the encrypted message. This must come before bytes is moved into wire.
        std::memcpy(m->trailer.data(), bytes.data() + len - 16, 16);
        // Without a user there is nothing to compare with, so trailer_ok stays false.
        m->trailer_ok = user && user_trailer(*user, bytes.data(), len - 16) == m->trailer;
    }
    m->wire = std::move(bytes);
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
    // A longer description is cut to the size of the field; a shorter one leaves zeros behind it.
    std::memcpy(reg.desc.data(), o.desc.data(), std::min(o.desc.size(), reg.desc.size()));
    reg.auth = o.auth;
    reg.key_time = o.key_time;
    const common_header h = make_header(community, MSG_TYPE_REGISTER_SUPER, o.flags, o.ttl);
    return transmit_whole(encoded([&](uint8_t* b, std::size_t& i) { encode_register_super(b, i, h, reg); }), o.pair,
                          o.wrong_trailer);
}

// The first ACK or NAK read from the socket is returned, whatever its cookie. Replies already in
// kept_ are not considered, so an earlier one left there is not taken for the answer to this
// request. The deadline covers the whole wait, however many other messages arrive.
std::optional<parsed_msg> test_edge::register_super(const register_super_opts& o,
                                                    std::chrono::milliseconds timeout) {
    if (!send_register_super(o)) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto m = next_opened(deadline)) {
        if (m->hdr.msg_type == MSG_TYPE_REGISTER_SUPER_ACK || m->hdr.msg_type == MSG_TYPE_REGISTER_SUPER_NAK)
            return m;
        kept_.push_back(std::move(*m));
    }
    return std::nullopt;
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
    // Encoding the header first makes idx the place where the payload starts. With a user, a
    // payload of 5 bytes gives a header_len of idx + 5 and one of 100 bytes gives idx + 16;
    // without a user it is idx.
    encode_packet(buf.data(), idx, make_header(community, MSG_TYPE_PACKET, o.flags, o.ttl), pkt);
    // In a community with users the encrypted part reaches into the payload.
    std::size_t header_len = idx + (user ? std::min<std::size_t>(16, payload.size()) : 0);
    if (!payload.empty()) std::memcpy(buf.data() + idx, payload.data(), payload.size());
    // Cuts the oversized buffer to the real message, since its size is the length that gets
    // encrypted and sent.
    buf.resize(idx + payload.size());
    return transmit(std::move(buf), header_len, o.pair);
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
    return transmit_whole(encoded([&](uint8_t* b, std::size_t& i) {
                              encode_register(b, i, make_header(community, MSG_TYPE_REGISTER, o.flags, o.ttl), reg);
                          }),
                          header_pair::usual);
}

bool test_edge::query_peer(const mac_address& target, uint16_t peer_flags) {
    msg_query_peer q{};
    q.src_mac = mac;
    q.target_mac = target;
    q.peer_flags = peer_flags;
    return transmit_whole(encoded([&](uint8_t* b, std::size_t& i) {
                              encode_query_peer(b, i, make_header(community, MSG_TYPE_QUERY_PEER), q);
                          }),
                          header_pair::usual);
}

// Under header_pair::usual this type takes the dynamic pair, so it carries no trailer even when a
// user is set.
bool test_edge::unregister_super(const auth_token& auth) {
    msg_unregister_super u{};
    u.auth = auth;
    u.src_mac = mac;
    return transmit_whole(encoded([&](uint8_t* b, std::size_t& i) {
                              encode_unregister_super(b, i, make_header(community, MSG_TYPE_UNREGISTER_SUPER), u);
                          }),
                          header_pair::usual);
}

// A kept message is returned at once, oldest first, without reading the socket; the time-out
// applies only when none is kept.
std::optional<parsed_msg> test_edge::receive(std::chrono::milliseconds timeout) {
    if (!kept_.empty()) {
        parsed_msg m = std::move(kept_.front());
        kept_.pop_front();
        return m;
    }
    return next_opened(std::chrono::steady_clock::now() + timeout);
}

// Kept messages are searched first, then the socket is read until the deadline.
std::optional<parsed_msg> test_edge::receive_type(uint8_t msg_type, std::chrono::milliseconds timeout) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->hdr.msg_type == msg_type) {
            parsed_msg m = std::move(*it);
            kept_.erase(it);
            return m;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::deque<parsed_msg> others;
    std::optional<parsed_msg> found;
    while (auto m = next_opened(deadline)) {
        if (m->hdr.msg_type == msg_type) {
            found = std::move(m);
            break;
        }
        others.push_back(std::move(*m));
    }
    // Done whether or not the type was found, so no message is lost; appending keeps them in order
    // of arrival behind the older ones.
    for (auto& m : others) kept_.push_back(std::move(m));
    return found;
}

std::optional<parsed_msg> test_edge::next_opened(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The remaining time is computed anew for each datagram, so those that do not open cannot
        // extend the wait: with 4000 ms, one arriving after 1500 ms leaves 2500. Less than a whole
        // millisecond rounds to zero and counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        uint16_t from = 0;
        auto d = sock.receive(left, &from);
        if (!d) return std::nullopt;
        if (auto m = open(std::move(*d), from)) return m;
    }
}

std::vector<parsed_msg> test_edge::receive_all(std::chrono::milliseconds quiet) {
    // Moving out of the elements leaves them in the deque, so it is cleared afterwards.
    std::vector<parsed_msg> out(std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()));
    kept_.clear();
    for (;;) {
        uint16_t from = 0;
        // Every datagram restarts the quiet period, even one that does not open, so steady traffic
        // keeps this loop running.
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

bool test_supernode::start(const std::vector<std::string>& extra, const std::vector<std::string>& env) {
    std::vector<std::string> args = {"-p", std::to_string(port), "-t", std::to_string(mgmt_port),
                                     "-v", "-v", "-v"};
    // Inserted in front after the list is built, so the order is the file, the ports and -v
    // options, then extra, where a test's own options come last.
    if (!config_file.empty()) args.insert(args.begin(), config_file);
    args.insert(args.end(), extra.begin(), extra.end());
    // If the process does not start, the log is not waited for.
    return proc.start(args, "", env) && proc.wait_for_output("supernode started");
}

// Occurrences do not overlap, so "aa" is found twice in "aaaa" and once in "aaa". The text must
// not be empty, because the search advances by its length.
std::size_t test_supernode::count(const std::string& text) {
    const std::string& out = proc.output();
    std::size_t n = 0;
    for (std::size_t pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + text.size())) ++n;
    return n;
}

// The log is checked before the clock, so text already there counts even with a time-out of zero.
// The count covers the whole log, so to wait for a new line, pass the earlier count plus one.
bool test_supernode::wait_for_count(const std::string& text, std::size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (count(text) >= n) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::optional<uint32_t> test_supernode::assigned_subnet(const std::string& community) {
    std::smatch m;
    std::regex re("assigned sub-network (\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)/24 to community '" + community + "'");
    // The match results point into this string, so it must not change until the four numbers have
    // been read.
    const std::string& out = proc.output();
    if (!std::regex_search(out, m, re)) return std::nullopt;
    return ipv4(static_cast<uint8_t>(std::stoi(m[1])), static_cast<uint8_t>(std::stoi(m[2])),
                static_cast<uint8_t>(std::stoi(m[3])), static_cast<uint8_t>(std::stoi(m[4])));
}

namespace {

// With several relay workers (the suite's worker switch), datagrams from
// different sockets are handled side by side, so a probe from one socket no
// longer comes after what another socket sent before it. A PING in the
// probe's community from a socket of each worker (the group's program picks
// the worker by source address and port) puts it back in order: a worker
// answers only after what reached it earlier, and -- the order rule of the
// queue to the control thread -- after the control thread has handled what
// the worker handed it of that community; once every answer is back, the
// probe follows everything sent before it.
bool settle_workers(const test_edge& like) {
    const std::size_t workers = test_workers();
    if (workers <= 1) return true;
    const bool six = like.sock.family() == AF_INET6;
    std::array<uint8_t, 16> loopback6{};
    loopback6[15] = 1;
    std::deque<test_edge> pingers;
    std::vector<bool> reached(workers, false);
    std::size_t found = 0;
    for (std::size_t i = 0; i < 64 * workers && found < workers; ++i) {
        test_edge& e = pingers.emplace_back(like.sn_port, like.community,
                                            make_mac(0x02, 0x5e, 0x77, 0, static_cast<uint8_t>(i >> 8),
                                                     static_cast<uint8_t>(i)),
                                            like.sock.family());
        const std::size_t k = six ? socket_group_pick6(loopback6, e.port(), workers)
                                  : socket_group_pick4(0x7f000001u, e.port(), workers);
        if (reached[k]) {
            pingers.pop_back();
            continue;
        }
        reached[k] = true;
        ++found;
        e.keys = like.keys;
        e.user = like.user;
    }
    for (test_edge& e : pingers)
        if (!e.query_peer(mac_address{})) return false;
    for (test_edge& e : pingers)
        if (!e.receive_type(MSG_TYPE_PEER_INFO)) return false;
    return true;
}

}  // namespace

std::optional<parsed_msg> probe(test_edge& from, test_edge& to, const std::string& text) {
    if (!settle_workers(to)) return std::nullopt;
    if (!from.send_packet(to.mac, std::vector<uint8_t>(text.begin(), text.end()))) return std::nullopt;
    return to.receive();
}

// Empty for other message types, since parse_message() fills the payload only for a PACKET.
std::string payload_text(const parsed_msg& m) {
    return std::string(m.payload.begin(), m.payload.end());
}
