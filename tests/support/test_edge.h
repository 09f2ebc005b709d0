// A scripted edge for integration tests: it builds every message it sends
// and parses every datagram it receives with the product's own codec
// (qev/wire.h), over a loopback UDP socket of its own. Also a handle on a
// running supernode with log-line counting, so that tests can wait for the
// supernode to have finished a piece of work instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "qev/block_cipher.h"
#include "qev/timestamp.h"
#include "qev/wire.h"
#include "sn_process.h"
#include "temp_dir.h"
#include "user_keys.h"
#include "wire_values.h"

// ---- values ----

mac_address make_mac(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5);
// "hh:hh:hh:hh:hh:hh", read with the product's own text_to_mac.
mac_address mac_from_text(const char* text);
// The supernode's own log form, "%02X:%02X:...".
std::string mac_text(const mac_address& mac);
// "a.b.c.d:port", the form log lines use.
std::string sock_text(const wire_sock& sock);
// Host-order IPv4 address from dotted parts.
constexpr uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}
auth_token make_token(uint16_t scheme, const std::string& bytes);
// The community name of a header, without the padding.
std::string community_of(const common_header& h);

// ---- header keys ----

// The two key pairs of a community with encrypted headers. Without a dynamic
// key both pairs are the static one, as in a community without users.
struct edge_keys {
    speck_key_schedule hdr_static{};
    speck_key_schedule iv_static{};
    speck_key_schedule hdr_dynamic{};
    speck_key_schedule iv_dynamic{};
    bool has_dynamic = false;
};

// The static pair from the community name, keyed as the supernode keys it.
edge_keys static_keys(const std::string& community);
// Replaces the dynamic pair: K1d = hash128(dyn_key), K2d = hash128(K1d).
void set_dynamic_key(edge_keys& keys, const block_bytes& dyn_key);

// Which pair a message is sent under. `usual`: REGISTER_SUPER under the
// static pair, everything else under the dynamic one.
enum class header_pair : uint8_t { usual, static_pair, dynamic_pair, plain };

// ---- parsing ----

// One received datagram: the common header, the body decoded for its type
// (the records of other types stay zero) and the bytes as they arrived.
struct parsed_msg {
    common_header hdr{};
    std::vector<uint8_t> raw{};  // the plain message, without a trailer
    uint16_t from_port = 0;
    std::size_t body_end = 0;  // index just past the decoded body

    // How the header came: 0 plain, 1 under the static pair, 2 under the
    // dynamic pair (only an edge with a dynamic key tells 2 from 1).
    uint8_t key_used = 0;
    time_stamp stamp = 0;       // from the decrypted header
    std::vector<uint8_t> wire{};  // the datagram as it arrived
    // A datagram that decrypted under the static pair over all but its last
    // 16 bytes carries them as trailer; `trailer_ok` says whether they are
    // the user's encryption of hash128 of the bytes before them.
    bool has_trailer = false;
    block_bytes trailer{};
    bool trailer_ok = false;

    msg_register reg{};
    msg_packet packet{};
    std::vector<uint8_t> payload{};  // PACKET: every byte after the body
    msg_register_super reg_super{};
    msg_register_super_ack ack{};
    std::vector<uint8_t> sn_list{};  // ACK: sn_count * SN_ENTRY_SIZE bytes
    msg_register_super_nak nak{};
    msg_unregister_super unreg{};
    msg_query_peer query{};
    msg_peer_info peer_info{};
};

// nullopt when the common header does not decode.
std::optional<parsed_msg> parse_message(const std::vector<uint8_t>& bytes);

// ---- the edge ----

struct register_super_opts {
    uint32_t cookie = 0x1234abcd;
    uint32_t tap_addr = 0;
    uint8_t tap_prefix = 0;
    std::string desc{};
    auth_token auth{};
    uint16_t flags = 0;
    wire_sock sock{};  // written only when flags has FLAG_SOCKET
    uint32_t key_time = 0;
    std::optional<mac_address> edge_mac{};  // default: the edge's own
    uint8_t ttl = 2;
    header_pair pair = header_pair::usual;
    bool wrong_trailer = false;  // one trailer bit flipped
};

struct packet_opts {
    uint16_t flags = 0;
    wire_sock sock{};  // written only when flags has FLAG_SOCKET
    uint8_t ttl = 2;
    uint8_t descriptor1 = 0;
    uint8_t descriptor2 = 0;
    header_pair pair = header_pair::usual;
};

struct register_opts {
    uint32_t cookie = 0x0badf00d;
    uint16_t flags = 0;
    wire_sock sock{};
    uint8_t ttl = 2;
    uint32_t tap_addr = 0;
    uint8_t tap_prefix = 0;
    std::string desc{};
};

constexpr std::chrono::milliseconds EDGE_REPLY_TIMEOUT{4000};

// Not copyable or movable (it owns its socket); keep several in an array or
// a std::deque.
struct test_edge {
    udp_client sock;
    uint16_t sn_port;
    std::string community;
    mac_address mac;
    // Set: every message goes out header-encrypted with a fresh stamp and
    // every datagram is decrypted on receipt (dynamic pair over the whole
    // datagram first, then the static pair over all but the last 16 bytes).
    std::optional<edge_keys> keys;
    // Set in a community with users: whatever goes out under the static pair
    // (REGISTER_SUPER, as usual) carries the user's trailer, and a PACKET's
    // encrypted part covers the first 16 payload bytes.
    std::optional<user_identity> user;
    // The last datagram sent, as it went out.
    std::vector<uint8_t> last_sent;
    // Datagrams that arrived but no key of this edge decrypted.
    std::size_t undecryptable = 0;

    // family AF_INET6: the edge lives on ::1 and talks to the supernode's
    // port there (an IPv6 main socket, --listen6).
    test_edge(uint16_t supernode_port, std::string community_name, mac_address own_mac, int family = AF_INET);

    // Encrypted headers with the community's static keys.
    void encrypt_headers() { keys = static_keys(community); }
    // A user edge: static keys, the user's trailer; set_dynamic_key() once the
    // answer has revealed the dynamic key.
    void authenticate_as(const user_identity& u) {
        encrypt_headers();
        user = u;
    }

    uint16_t port() const { return sock.port(); }
    // Where the supernode sees this edge: 127.0.0.1 (or ::1) and the
    // socket's port.
    wire_sock public_sock() const {
        return sock.family() == AF_INET6 ? ipv6_loopback_sock(sock.port()) : loopback_sock(sock.port());
    }

    // Sends REGISTER_SUPER and waits for the ACK or NAK; other datagrams
    // arriving meanwhile are kept for receive().
    std::optional<parsed_msg> register_super(const register_super_opts& o = {},
                                             std::chrono::milliseconds timeout = EDGE_REPLY_TIMEOUT);
    bool send_register_super(const register_super_opts& o = {});
    bool send_packet(const mac_address& dst, const std::vector<uint8_t>& payload, const packet_opts& o = {});
    bool send_register(const mac_address& dst, const register_opts& o = {});
    bool query_peer(const mac_address& target, uint16_t peer_flags = 0);
    bool unregister_super(const auth_token& auth = {});
    // Any message the caller built (a plain header); goes out as is.
    bool send_raw(const std::vector<uint8_t>& bytes);

    // The next datagram (kept ones first) that parses, or nullopt.
    std::optional<parsed_msg> receive(std::chrono::milliseconds timeout = EDGE_REPLY_TIMEOUT);
    // The next one of the given type; others are kept.
    std::optional<parsed_msg> receive_type(uint8_t msg_type,
                                           std::chrono::milliseconds timeout = EDGE_REPLY_TIMEOUT);
    // Everything already kept plus what arrives until `quiet` passes silently.
    std::vector<parsed_msg> receive_all(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));

private:
    // Every outgoing message passes here and every incoming one through
    // open(); with keys set, these two points encrypt and decrypt headers,
    // so that callers build and read plain messages either way.
    bool transmit(std::vector<uint8_t> msg, std::size_t header_len, header_pair pair, bool wrong_trailer = false);
    // transmit() with the encrypted part covering the whole message.
    bool transmit_whole(std::vector<uint8_t> msg, header_pair pair, bool wrong_trailer = false);
    std::optional<parsed_msg> open(std::vector<uint8_t> bytes, uint16_t from_port);
    // The next datagram that arrives before `deadline` and opens; nullopt
    // once the deadline has passed. Kept messages are not looked at.
    std::optional<parsed_msg> next_opened(std::chrono::steady_clock::time_point deadline);

    std::deque<parsed_msg> kept_;
};

// ---- the supernode ----

// The binary on free loopback ports with debug logging; stopped (SIGTERM,
// then killed if need be) when it goes out of scope.
struct test_supernode {
    sn_process proc;
    uint16_t port = free_udp_port();
    uint16_t mgmt_port = free_udp_port();

    test_supernode() = default;
    test_supernode(const test_supernode&) = delete;
    test_supernode& operator=(const test_supernode&) = delete;
    ~test_supernode();

    // Set before start(): the configuration file, given as the first
    // argument (before everything start() adds).
    std::string config_file;

    // Adds "-p port -t mgmt_port -v -v -v" before `extra`; true once the
    // supernode reports that it runs. `env`: extra environment entries.
    bool start(const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {});
    const std::string& log() { return proc.output(); }
    // Occurrences of `text` in the log so far.
    std::size_t count(const std::string& text);
    // Waits until `text` occurs at least `n` times.
    bool wait_for_count(const std::string& text, std::size_t n,
                        std::chrono::milliseconds timeout = EDGE_REPLY_TIMEOUT);
    // The /24 the log says was assigned to `community` (host order), if any.
    std::optional<uint32_t> assigned_subnet(const std::string& community);
};

// ---- proving absence ----

// Sends a unicast PACKET whose payload is `text` from `from` to `to` and
// returns the next message `to` receives. The supernode handles datagrams in
// the order they arrive, so whatever it relayed to `to` before the probe
// arrives first: a test that gets its probe back knows that nothing else was
// delivered, without waiting for a time-out. Both edges must be registered.
// Under the suite's worker switch the probe first waits until every worker
// has handled what reached it in `to`'s community (a PING from a socket of
// each), since several threads then handle datagrams side by side.
std::optional<parsed_msg> probe(test_edge& from, test_edge& to, const std::string& text);
// The payload of a PACKET as text.
std::string payload_text(const parsed_msg& m);
