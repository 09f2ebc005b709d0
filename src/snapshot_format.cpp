// The snapshot's byte format: its primitives, its records and the check of
// a whole snapshot before anything of it is used.
#include "qev/snapshot_format.h"

#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "qev/federation.h"
#include "qev/hash.h"
#include "qev/own_addresses.h"
#include "qev/purge_limits.h"
#include "qev/resolver.h"

// ---- primitives ----

namespace {

// A number's bytes, least significant first, appended in one step.
template <int N>
void put_number(snap_writer& w, uint64_t v) {
    uint8_t b[N];
    for (int i = 0; i < N; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    w.bytes(b, N);
}

}  // namespace

void snap_writer::u16(uint16_t v) {
    put_number<2>(*this, v);
}
void snap_writer::u32(uint32_t v) {
    put_number<4>(*this, v);
}
void snap_writer::u64(uint64_t v) {
    put_number<8>(*this, v);
}
void snap_writer::bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}
void snap_writer::sock(const wire_sock& s) {
    u8(s.family);
    u8(s.transport);
    u16(s.port);
    bytes(s.addr.data(), s.addr.size());
}
void snap_writer::token(const auth_token& t) {
    u16(t.scheme);
    u16(t.token_size);
    bytes(t.token.data(), t.token.size());
}
void snap_writer::net(const ipv4_net& n) {
    u32(n.net_ip);
    u8(n.net_prefix);
}
void snap_writer::begin(snapshot_record type) {
    u8(type);
    record_at = out.size();
    u32(0);
}
void snap_writer::end() {
    const std::size_t n = out.size() - record_at - 4;
    for (int i = 0; i < 4; ++i) out[record_at + i] = static_cast<uint8_t>(n >> (8 * i));
}

bool snap_reader::take(std::size_t n) {
    if (!ok || n > len - at) {
        ok = false;
        return false;
    }
    at += n;
    return true;
}
namespace {

// A number of N bytes, least significant first; 0 past the end.
template <int N>
uint64_t get_number(snap_reader& r) {
    if (!r.take(N)) return 0;
    const uint8_t* q = r.p + r.at - N;
    uint64_t v = 0;
    for (int i = N - 1; i >= 0; --i) v = (v << 8) | q[i];
    return v;
}

}  // namespace

uint8_t snap_reader::u8() {
    return static_cast<uint8_t>(get_number<1>(*this));
}
uint16_t snap_reader::u16() {
    return static_cast<uint16_t>(get_number<2>(*this));
}
uint32_t snap_reader::u32() {
    return static_cast<uint32_t>(get_number<4>(*this));
}
uint64_t snap_reader::u64() {
    return get_number<8>(*this);
}
void snap_reader::bytes(void* dst, std::size_t n) {
    if (take(n))
        std::memcpy(dst, p + at - n, n);
    else
        std::memset(dst, 0, n);
}
wire_sock snap_reader::sock() {
    wire_sock s;
    s.family = u8();
    s.transport = u8();
    s.port = u16();
    bytes(s.addr.data(), s.addr.size());
    return s;
}
auth_token snap_reader::token() {
    auth_token t;
    t.scheme = u16();
    t.token_size = u16();
    bytes(t.token.data(), t.token.size());
    return t;
}
ipv4_net snap_reader::net() {
    ipv4_net n;
    n.net_ip = u32();
    n.net_prefix = u8();
    return n;
}

// ---- records ----

namespace {

bool fail(std::string& why, std::string text) {
    why = std::move(text);
    return false;
}

bool name_ok(const std::array<char, COMMUNITY_NAME_SIZE>& name) {
    return name[0] != '\0' && std::memchr(name.data(), '\0', name.size()) != nullptr;
}

bool sock_family_ok(const wire_sock& s, bool none_allowed) {
    return s.family == SOCK_FAMILY_IPV4 || s.family == SOCK_FAMILY_IPV6 ||
           (none_allowed && s.family == SOCK_FAMILY_NONE);
}

}  // namespace

bool snap_decode_state(const uint8_t* p, std::size_t n, snap_state& out, std::string& why) {
    if (n != SNAP_STATE_SIZE) return fail(why, "state record of wrong length");
    snap_reader r{p, n};
    out.write_time = r.i64();
    out.start_time = r.i64();
    out.key_time = r.u32();
    out.generator = r.u64();
    r.bytes(out.own_mac.data(), out.own_mac.size());
    out.own_auth = r.token();
    r.bytes(out.federation.data(), out.federation.size());
    out.auto_ip_first = r.net();
    out.auto_ip_last = r.net();
    if (out.own_auth.token_size > AUTH_TOKEN_CAPACITY) return fail(why, "token too long");
    if (!name_ok(out.federation) || out.federation[0] != '*') return fail(why, "bad federation name");
    return true;
}

bool snap_decode_external(const uint8_t* p, std::size_t n, snap_external& out, std::string& why) {
    if (n != SNAP_EXTERNAL_SIZE) return fail(why, "external address record of wrong length");
    snap_reader r{p, n};
    out.ip = r.u32();
    out.port = r.u16();
    out.last_reported = r.i64();
    return true;
}

bool snap_decode_community(const uint8_t* p, std::size_t n, snap_community& out, std::string& why) {
    if (n < SNAP_COMMUNITY_FIXED) return fail(why, "community record too short");
    snap_reader r{p, n};
    r.bytes(out.name.data(), out.name.size());
    out.purgeable = r.u8();
    out.header_mode = r.u8();
    out.subnet = r.net();
    const uint32_t users = r.u32();
    if (!name_ok(out.name) || out.name[0] == '*') return fail(why, "bad community name");
    if (out.purgeable > 1) return fail(why, "bad community flag");
    if (out.header_mode > HEADER_MODE_ENCRYPTED) return fail(why, "bad header mode");
    if (out.subnet.net_prefix > 32) return fail(why, "bad sub-network prefix");
    if (users > SNAP_USERS_MAX) return fail(why, "more users than a community holds");
    if (n != SNAP_COMMUNITY_FIXED + std::size_t{8} * users) return fail(why, "community record of wrong length");
    out.user_digests.resize(users);
    for (uint64_t& d : out.user_digests) d = r.u64();
    std::vector<uint64_t> sorted = out.user_digests;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return fail(why, "duplicate user");
    return true;
}

void snap_encode_peer(snap_writer& w, snapshot_record type, const snap_peer& e) {
    w.begin(type);
    w.bytes(e.mac.data(), e.mac.size());
    w.u8(e.purgeable);
    w.u8(e.socket_family);
    w.u8(e.socket_index);
    w.u8(e.flags);
    w.sock(e.sockaddr);
    w.sock(e.announced);
    w.token(e.auth);
    w.net(e.tunnel_ip);
    w.bytes(e.desc.data(), e.desc.size());
    w.u32(e.cookie);
    w.u64(static_cast<uint64_t>(e.last_seen));
    w.u64(static_cast<uint64_t>(e.selection_criterion));
    w.u64(e.last_stamp);
    w.u16(static_cast<uint16_t>(e.host_text.size()));
    w.bytes(e.host_text.data(), e.host_text.size());
    w.end();
}

bool snap_decode_peer(const uint8_t* p, std::size_t n, bool supernode, snap_peer& out, std::string& why) {
    if (n < SNAP_PEER_FIXED) return fail(why, "peer record too short");
    snap_reader r{p, n};
    r.bytes(out.mac.data(), out.mac.size());
    out.purgeable = r.u8();
    out.socket_family = r.u8();
    out.socket_index = r.u8();
    out.flags = r.u8();
    out.sockaddr = r.sock();
    out.announced = r.sock();
    out.auth = r.token();
    out.tunnel_ip = r.net();
    r.bytes(out.desc.data(), out.desc.size());
    out.cookie = r.u32();
    out.last_seen = r.i64();
    out.selection_criterion = r.i64();
    out.last_stamp = r.u64();
    const uint16_t host_len = r.u16();
    if (n != SNAP_PEER_FIXED + host_len) return fail(why, "peer record of wrong length");
    out.host_text.assign(reinterpret_cast<const char*>(p + r.at), host_len);
    if (out.purgeable > 1) return fail(why, "bad peer flag");
    if (out.socket_family != SNAP_SOCKET_IPV4 && out.socket_family != SNAP_SOCKET_IPV6)
        return fail(why, "invalid address family of a socket");
    if (out.socket_index >= SOCKET_GROUP_MAX) return fail(why, "bad socket index");
    // A supernode named with -l may wait for the resolver: no address yet.
    if (!sock_family_ok(out.sockaddr, supernode)) return fail(why, "invalid address family");
    // A record that never had an announced socket holds zeros there.
    if (out.announced.family != 0 && !sock_family_ok(out.announced, true))
        return fail(why, "invalid address family of an announced socket");
    // The IPv6 main socket takes IPv6 only.
    if (out.sockaddr.family != SOCK_FAMILY_NONE &&
        (out.sockaddr.family == SOCK_FAMILY_IPV6) != (out.socket_family == SNAP_SOCKET_IPV6))
        return fail(why, "address family differs from its socket's");
    if (out.auth.token_size > AUTH_TOKEN_CAPACITY) return fail(why, "token too long");
    if (out.tunnel_ip.net_prefix > 32) return fail(why, "bad tunnel address prefix");
    if (supernode) {
        if (out.flags > (SNAP_PEER_DORMANT | SNAP_PEER_AWAITING | SNAP_PEER_REPLACED))
            return fail(why, "bad supernode flags");
        if (host_len >= static_cast<std::size_t>(SUPERNODE_TEXT_LIMIT)) return fail(why, "host text too long");
    } else if (out.flags != 0 || host_len != 0) {
        return fail(why, "edge with supernode fields");
    }
    return true;
}

bool snap_association_address_ok(const uint8_t* addr, std::size_t n) {
    sa_family_t family = 0;
    if (n >= sizeof family) std::memcpy(&family, addr, sizeof family);
    return (family == AF_INET && n == sizeof(sockaddr_in)) || (family == AF_INET6 && n == sizeof(sockaddr_in6));
}

bool snap_decode_association(const uint8_t* p, std::size_t n, snap_association& out, std::string& why) {
    if (n < SNAP_ASSOCIATION_FIXED) return fail(why, "association record too short");
    snap_reader r{p, n};
    r.bytes(out.mac.data(), out.mac.size());
    out.addr_len = r.u8();
    if (n != SNAP_ASSOCIATION_FIXED + out.addr_len) return fail(why, "association record of wrong length");
    if (out.addr_len > out.addr.size()) return fail(why, "association address too long");
    r.bytes(out.addr.data(), out.addr_len);
    out.last_seen = r.i64();
    if (!snap_association_address_ok(out.addr.data(), out.addr_len))
        return fail(why, "invalid address family of an association");
    return true;
}

// ---- the whole ----

namespace {

void put_le(uint8_t* at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_le(const uint8_t* at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

std::string quoted(const std::array<char, COMMUNITY_NAME_SIZE>& name) {
    return "'" + std::string(name.data()) + "'";
}

// What the records say in all, checked record by record.
struct check_state {
    const sn_context& ctx;
    snapshot_summary& sum;
    bool have_state = false;
    bool in_community = false;
    std::size_t community_index = 0;
    std::size_t community_edges = 0;
    std::size_t on_demand = 0;
    std::size_t externals = 0;
    std::unordered_set<std::string> names{};
    // (community, MAC) of every edge and association, sorted at the end.
    std::vector<std::pair<uint32_t, uint64_t>> edge_keys{};
    std::vector<std::pair<uint32_t, uint64_t>> association_keys{};
    std::vector<uint64_t> supernode_macs{};
    std::vector<std::string> supernode_addrs{};
};

uint64_t mac_key(const mac_address& m) {
    uint64_t v = 0;
    for (uint8_t b : m) v = (v << 8) | b;
    return v;
}

bool same_net(const ipv4_net& a, const ipv4_net& b) {
    return a.net_ip == b.net_ip && a.net_prefix == b.net_prefix;
}

std::string check_state_record(check_state& c, const uint8_t* p, std::size_t n, int64_t now) {
    std::string why;
    if (c.have_state) return "state record repeated";
    if (!snap_decode_state(p, n, c.sum.state, why)) return why;
    c.have_state = true;
    const snap_state& s = c.sum.state;
    if (c.ctx.federation && std::strncmp(s.federation.data(), c.ctx.federation->name(), COMMUNITY_NAME_SIZE) != 0)
        return "federation name differs";
    if (!same_net(s.auto_ip_first, c.ctx.auto_ip_first) || !same_net(s.auto_ip_last, c.ctx.auto_ip_last))
        return "-a range differs";
    if (now - s.write_time > PURGE_EDGE_IDLE_LIMIT)
        return "older than an edge's lifetime (" + std::to_string(now - s.write_time) + " s)";
    if (s.write_time - now > PURGE_EDGE_IDLE_LIMIT) return "written in the future";
    return "";
}

std::string check_community_record(check_state& c, const uint8_t* p, std::size_t n) {
    std::string why;
    snap_community comm;
    if (!snap_decode_community(p, n, comm, why)) return why;
    if (c.ctx.federation && std::strncmp(comm.name.data(), c.ctx.federation->name(), COMMUNITY_NAME_SIZE) == 0)
        return "community named as the federation";
    if (!c.names.insert(comm.name.data()).second) return "duplicate community " + quoted(comm.name);
    c.on_demand += comm.purgeable;
    if (c.on_demand > c.ctx.limits.max_communities) return "more communities than --max-communities";
    c.in_community = true;
    c.community_index = c.sum.communities++;
    c.community_edges = 0;
    return "";
}

std::string check_edge_record(check_state& c, const uint8_t* p, std::size_t n) {
    std::string why;
    snap_peer e;
    if (!c.in_community) return "edge before any community";
    if (!snap_decode_peer(p, n, false, e, why)) return why;
    if (++c.sum.edges > c.ctx.limits.max_edges) return "more edges than --max-edges";
    if (++c.community_edges > c.ctx.limits.max_community_edges) return "more edges than --max-community-edges";
    c.edge_keys.emplace_back(static_cast<uint32_t>(c.community_index), mac_key(e.mac));
    return "";
}

std::string check_association_record(check_state& c, const uint8_t* p, std::size_t n) {
    std::string why;
    snap_association a;
    if (!c.in_community) return "association before any community";
    if (!snap_decode_association(p, n, a, why)) return why;
    if (++c.sum.associations > c.ctx.limits.max_remote_edges) return "more associations than --max-remote-edges";
    c.association_keys.emplace_back(static_cast<uint32_t>(c.community_index), mac_key(a.mac));
    return "";
}

std::string check_supernode_record(check_state& c, const uint8_t* p, std::size_t n) {
    std::string why;
    snap_peer sn;
    if (!snap_decode_peer(p, n, true, sn, why)) return why;
    if (++c.sum.supernodes > c.ctx.limits.max_supernodes + SUPERNODE_DORMANT_MAX)
        return "more supernodes than --max-supernodes";
    if (!mac_is_zero(sn.mac)) c.supernode_macs.push_back(mac_key(sn.mac));
    if (sn.sockaddr.family != SOCK_FAMILY_NONE)
        c.supernode_addrs.emplace_back(reinterpret_cast<const char*>(&sn.sockaddr), sizeof sn.sockaddr);
    return "";
}

std::string check_record(check_state& c, uint8_t type, const uint8_t* p, std::size_t n, int64_t now) {
    if (!c.have_state && type != SNAP_STATE) return "state record missing";
    switch (type) {
    case SNAP_STATE:
        return check_state_record(c, p, n, now);
    case SNAP_EXTERNAL: {
        std::string why;
        snap_external x;
        if (!snap_decode_external(p, n, x, why)) return why;
        if (++c.externals > OWN_EXTERNAL_ADDRESSES_MAX) return "more external addresses than are kept";
        return "";
    }
    case SNAP_COMMUNITY:
        return check_community_record(c, p, n);
    case SNAP_EDGE:
        return check_edge_record(c, p, n);
    case SNAP_ASSOCIATION:
        return check_association_record(c, p, n);
    case SNAP_SUPERNODE:
        return check_supernode_record(c, p, n);
    default:
        return "unknown record type " + std::to_string(type);
    }
}

template <class T>
bool has_duplicate(std::vector<T>& v) {
    std::sort(v.begin(), v.end());
    return std::adjacent_find(v.begin(), v.end()) != v.end();
}

std::string check_head(const uint8_t* data, std::size_t len, snapshot_summary& out) {
    if (len < SNAPSHOT_HEAD_SIZE) return "shorter than its head";
    if (std::memcmp(data, SNAPSHOT_MAGIC, sizeof SNAPSHOT_MAGIC) != 0) return "bad magic";
    const uint32_t version = static_cast<uint32_t>(get_le(data + 8, 4));
    if (version != SNAPSHOT_VERSION) return "unknown version " + std::to_string(version);
    if (get_le(data + 12, 4) != 0) return "bad head";
    const uint64_t body_len = get_le(data + 16, 8);
    if (body_len > len - SNAPSHOT_HEAD_SIZE) return "length past the end";
    if (body_len < len - SNAPSHOT_HEAD_SIZE) return "bytes after the end";
    if (body_len > UINT32_MAX) return "larger than the checksum covers";
    uint8_t sum[16];
    hash128(sum, data + SNAPSHOT_HEAD_SIZE, static_cast<uint32_t>(body_len));
    if (std::memcmp(sum, data + 24, sizeof sum) != 0) return "checksum mismatch";
    out.body = data + SNAPSHOT_HEAD_SIZE;
    out.body_len = static_cast<std::size_t>(body_len);
    return "";
}

}  // namespace

void snapshot_seal(std::vector<uint8_t>& out, std::size_t at) {
    uint8_t* head = out.data() + at;
    const std::size_t body_len = out.size() - at - SNAPSHOT_HEAD_SIZE;
    std::memset(head, 0, SNAPSHOT_HEAD_SIZE);
    std::memcpy(head, SNAPSHOT_MAGIC, sizeof SNAPSHOT_MAGIC);
    put_le(head + 8, SNAPSHOT_VERSION, 4);
    put_le(head + 16, body_len, 8);
    hash128(head + 24, head + SNAPSHOT_HEAD_SIZE, static_cast<uint32_t>(body_len));
}

std::string snapshot_check(const sn_context& ctx, const uint8_t* data, std::size_t len, int64_t now,
                           snapshot_summary& out) {
    out = snapshot_summary{};
    std::string why = check_head(data, len, out);
    if (!why.empty()) return why;
    check_state c{ctx, out};
    snap_reader r{out.body, out.body_len};
    while (r.at < out.body_len) {
        const uint8_t type = r.u8();
        const uint32_t n = r.u32();
        if (!r.ok) return "record head past the end";
        const uint8_t* payload = out.body + r.at;
        if (!r.take(n)) return "record length past the end";
        why = check_record(c, type, payload, n, now);
        if (!why.empty()) return why;
    }
    if (!c.have_state) return "state record missing";
    if (has_duplicate(c.edge_keys)) return "duplicate edge";
    if (has_duplicate(c.association_keys)) return "duplicate association";
    if (has_duplicate(c.supernode_macs) || has_duplicate(c.supernode_addrs)) return "duplicate supernode";
    return "";
}
