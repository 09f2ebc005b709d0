// The snapshot's byte format, shared by its writer (snapshot_collect.cpp)
// and its reader (snapshot_restore.cpp); snapshot_format.cpp checks it.
//
// A 40-byte head: magic (8), format version (4), zero (4), body length (8),
// hash128 of the body (16). The body is a sequence of records, each a type
// byte, a payload length (4) and the payload; numbers little-endian. The
// state record comes first and once; the edges and associations of a
// community follow its community record; the external addresses and the
// federation's supernodes stand on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qev/sn_context.h"

constexpr uint8_t SNAPSHOT_MAGIC[8] = {'q', 'e', 'v', 's', 'n', 'a', 'p', 0x1a};
constexpr uint32_t SNAPSHOT_VERSION = 1;
constexpr std::size_t SNAPSHOT_HEAD_SIZE = 40;
constexpr std::size_t SNAPSHOT_RECORD_HEAD_SIZE = 5;

enum snapshot_record : uint8_t {
    SNAP_STATE = 1,
    SNAP_EXTERNAL = 2,
    SNAP_COMMUNITY = 3,
    SNAP_EDGE = 4,
    SNAP_ASSOCIATION = 5,
    SNAP_SUPERNODE = 6,
};

// Payload sizes (a community adds 8 per user digest, an association its
// address, a peer its host text).
constexpr std::size_t SNAP_STATE_SIZE = 116;
constexpr std::size_t SNAP_EXTERNAL_SIZE = 14;
constexpr std::size_t SNAP_COMMUNITY_FIXED = 31;
constexpr std::size_t SNAP_PEER_FIXED = 153;
constexpr std::size_t SNAP_ASSOCIATION_FIXED = 15;
// More user digests than this in one community is no list anyone wrote.
constexpr std::size_t SNAP_USERS_MAX = 1u << 20;

// Which main socket a peer was reached through: its family and the worker
// whose member of the group it was.
constexpr uint8_t SNAP_SOCKET_IPV4 = 4;
constexpr uint8_t SNAP_SOCKET_IPV6 = 6;

// ---- writing ----
struct snap_writer {
    std::vector<uint8_t>& out;
    std::size_t record_at = 0;

    void u8(uint8_t v) { out.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void bytes(const void* p, std::size_t n);
    void sock(const wire_sock& s);
    void token(const auth_token& t);
    void net(const ipv4_net& n);
    void begin(snapshot_record type);
    void end();  // fills in the length of the record begun last
};

// ---- reading ----
// Every read past the end yields zeros and clears ok; callers check ok once.
struct snap_reader {
    const uint8_t* p;
    std::size_t len;
    std::size_t at = 0;
    bool ok = true;

    bool take(std::size_t n);
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    int64_t i64() { return static_cast<int64_t>(u64()); }
    void bytes(void* dst, std::size_t n);
    wire_sock sock();
    auth_token token();
    ipv4_net net();
};

// ---- decoded records ----
struct snap_state {
    int64_t write_time = 0;
    int64_t start_time = 0;
    uint32_t key_time = 0;
    time_stamp generator = 0;
    mac_address own_mac{};
    auth_token own_auth{};
    std::array<char, COMMUNITY_NAME_SIZE> federation{};
    ipv4_net auto_ip_first{};
    ipv4_net auto_ip_last{};
};

struct snap_community {
    std::array<char, COMMUNITY_NAME_SIZE> name{};
    uint8_t purgeable = 0;
    uint8_t header_mode = 0;
    ipv4_net subnet{};
    std::vector<uint64_t> user_digests;
};

// An edge or a supernode record; the fields only supernodes use are zero
// for an edge.
struct snap_peer {
    mac_address mac{};
    uint8_t purgeable = 0;
    uint8_t socket_family = 0;  // SNAP_SOCKET_*
    uint8_t socket_index = 0;   // the worker's member of that family's group
    uint8_t flags = 0;          // SNAP_PEER_* of a supernode
    wire_sock sockaddr{};
    wire_sock announced{};
    auth_token auth{};
    ipv4_net tunnel_ip{};
    std::array<char, DESC_SIZE> desc{};
    uint32_t cookie = 0;
    int64_t last_seen = 0;
    int64_t selection_criterion = 0;
    time_stamp last_stamp = 0;
    std::string host_text;
};
constexpr uint8_t SNAP_PEER_DORMANT = 1;
constexpr uint8_t SNAP_PEER_AWAITING = 2;
constexpr uint8_t SNAP_PEER_REPLACED = 4;

struct snap_association {
    mac_address mac{};
    uint8_t addr_len = 0;
    std::array<uint8_t, SOCKADDR_BUF_SIZE> addr{};
    int64_t last_seen = 0;
};

struct snap_external {
    uint32_t ip = 0;
    uint16_t port = 0;
    int64_t last_reported = 0;
};

// Each decodes one payload; false when its length or a field is not what
// the format allows (the reason in why).
bool snap_decode_state(const uint8_t* p, std::size_t n, snap_state& out, std::string& why);
bool snap_decode_external(const uint8_t* p, std::size_t n, snap_external& out, std::string& why);
bool snap_decode_community(const uint8_t* p, std::size_t n, snap_community& out, std::string& why);
bool snap_decode_peer(const uint8_t* p, std::size_t n, bool supernode, snap_peer& out, std::string& why);
bool snap_decode_association(const uint8_t* p, std::size_t n, snap_association& out, std::string& why);
void snap_encode_peer(snap_writer& w, snapshot_record type, const snap_peer& peer);
// Whether an association's address is one the reader takes: a whole IPv4
// or IPv6 socket address.
bool snap_association_address_ok(const uint8_t* addr, std::size_t n);

// ---- the whole ----
// Fills in the head at out[at], SNAPSHOT_HEAD_SIZE bytes held free before
// the body, which runs to the end of out.
void snapshot_seal(std::vector<uint8_t>& out, std::size_t at);

// What a check of the whole found: the body, and the counts.
struct snapshot_summary {
    const uint8_t* body = nullptr;
    std::size_t body_len = 0;
    snap_state state{};
    std::size_t communities = 0;
    std::size_t edges = 0;
    std::size_t associations = 0;
    std::size_t supernodes = 0;
};
// Checks head, checksum and every record against the format and against
// what ctx allows (its federation name, -a range and table bounds) at `now`.
// Empty when whole; otherwise the reason it is refused.
std::string snapshot_check(const sn_context& ctx, const uint8_t* data, std::size_t len, int64_t now,
                           snapshot_summary& out);

// Calls fn(type, payload, length) for every record of a checked body.
template <class Fn>
void snapshot_each_record(const snapshot_summary& s, Fn&& fn) {
    snap_reader r{s.body, s.body_len};
    while (r.at < s.body_len) {
        const uint8_t type = r.u8();
        const uint32_t n = r.u32();
        const uint8_t* payload = s.body + r.at;
        r.take(n);
        fn(type, payload, static_cast<std::size_t>(n));
    }
}
