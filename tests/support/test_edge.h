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

#include "qev/wire.h"
#include "sn_process.h"

// ---- values ----

mac_address make_mac(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5);
// "hh:hh:hh:hh:hh:hh", read with the product's own text_to_mac.
mac_address mac_from_text(const char* text);
// The supernode's own log form, "%02X:%02X:...".
std::string mac_text(const mac_address& mac);
// 127.0.0.1:port as the protocol carries it (family 2, UDP).
wire_sock loopback_sock(uint16_t port);
// "a.b.c.d:port", the form log lines use.
std::string sock_text(const wire_sock& sock);
// Host-order IPv4 address from dotted parts.
constexpr uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}
auth_token make_token(uint16_t scheme, const std::string& bytes);
common_header make_header(const std::string& community, uint8_t msg_type, uint16_t flags, uint8_t ttl = 2);

// ---- parsing ----

// One received datagram: the common header, the body decoded for its type
// (the records of other types stay zero) and the bytes as they arrived.
struct parsed_msg {
    common_header hdr{};
    std::vector<uint8_t> raw{};
    uint16_t from_port = 0;
    std::size_t body_end = 0;  // index just past the decoded body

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
};

struct packet_opts {
    uint16_t flags = 0;
    wire_sock sock{};  // written only when flags has FLAG_SOCKET
    uint8_t ttl = 2;
    uint8_t descriptor1 = 0;
    uint8_t descriptor2 = 0;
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

    test_edge(uint16_t supernode_port, std::string community_name, mac_address own_mac);

    uint16_t port() const { return sock.port(); }
    // Where the supernode sees this edge: 127.0.0.1 and the socket's port.
    wire_sock public_sock() const { return loopback_sock(sock.port()); }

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
    // open(). Edges of communities with encrypted headers will protect and
    // recover the header at these two points (with keys added as one more
    // member); callers never see the difference.
    bool transmit(std::vector<uint8_t> msg, std::size_t header_len);
    std::optional<parsed_msg> open(std::vector<uint8_t> bytes, uint16_t from_port);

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

    // Adds "-p port -t mgmt_port -v -v -v" before `extra`; true once the
    // supernode reports that it runs.
    bool start(const std::vector<std::string>& extra = {});
    const std::string& log() { return proc.output(); }
    // Occurrences of `text` in the log so far.
    std::size_t count(const std::string& text);
    // Waits until `text` occurs at least `n` times.
    bool wait_for_count(const std::string& text, std::size_t n,
                        std::chrono::milliseconds timeout = EDGE_REPLY_TIMEOUT);
};

// ---- proving absence ----

// Sends a unicast PACKET whose payload is `text` from `from` to `to` and
// returns the next message `to` receives. The supernode handles datagrams in
// the order they arrive, so whatever it relayed to `to` before the probe
// arrives first: a test that gets its probe back knows that nothing else was
// delivered, without waiting for a time-out. Both edges must be registered.
std::optional<parsed_msg> probe(test_edge& from, test_edge& to, const std::string& text);
// The payload of a PACKET as text.
std::string payload_text(const parsed_msg& m);
