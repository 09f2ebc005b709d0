// Writes the seed inputs of every fuzz target into <dir>/<target>/, built
// with the product's own encoders, so that the seeds follow the message
// formats when they change: `make_seeds fuzz/seeds` (target make_seeds of
// the fuzz build).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../harness/udp_world.h"
#include "qev/curve25519.h"
#include "qev/hash.h"
#include "qev/federation.h"
#include "qev/options.h"
#include "qev/state_snapshot.h"
#include "qev/wire.h"

namespace {

// Builds sample messages and texts with the encoders and writes one file per sample under root, in
// a directory named after the fuzz target. main sets root before it calls the *_seeds functions,
// since all of them end in write_seed, which reads it and counts files in written. Main-port
// samples pass through write_udp, which puts the two harness bytes in front of the datagram; the
// others are strings handed to write_text. The inputs are fixed values, with no clock or random
// source read here, so a sample changes only when this code or an encoder does.
std::string root;
int written = 0;

// The result of mkdir is ignored because the directory usually exists from the previous seed; if
// it could not be made, the fopen below fails and reports the path. mkdir makes one level only, so
// root must exist already. An old file of the same name is truncated, so names must be unique
// within a target or the later seed replaces the earlier.
void write_seed(const char* target, const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string dir = root + "/" + target;
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        return;
    }
    // An empty vector may return a null data(), so nothing is passed to fwrite then; the opened
    // file still remains as an empty seed.
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    ++written;
}

// The copy goes by the string's length, not to a terminator, so zero bytes inside the text
// survive. regex_seeds and options_seeds depend on that.
void write_text(const char* target, const std::string& name, const std::string& text) {
    write_seed(target, name, std::vector<uint8_t>(text.begin(), text.end()));
}

// ---- main port ----

std::array<char, 20> community(const char* name) {
    std::array<char, 20> c{};
    // strncpy fills the rest of the 20 bytes with zeros: "*Federation" takes 11 and leaves 9. A
    // name of 20 or more characters would be cut and leave no terminator in the field.
    std::strncpy(c.data(), name, c.size());
    return c;
}

const char* const FEDERATION = "*Federation";

// The first byte 0x02 marks a locally administered address and leaves the multicast bit clear, so
// whatever the last byte is, the result is a unicast MAC.
mac_address edge_mac(uint8_t last) { return {0x02, 0, 0, 0, 0, last}; }

// A unique-local address no record of the world has.
constexpr uint8_t UNKNOWN_IPV6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Fields not set here stay zero. The hop count of 2 suits ordinary messages; plain_ping_ttl0 is
// the caller that passes 0.
common_header header(const char* comm, uint8_t type, uint16_t flags, uint8_t ttl = 2) {
    common_header h{};
    h.ttl = ttl;
    h.msg_type = type;
    h.flags = flags;
    h.community = community(comm);
    return h;
}

struct datagram {
    // sender and options have no default, so a datagram declared without braces must have both
    // assigned before write_udp reads them. len starts at 0 and moves on as encoders write, which
    // is why a message built in several calls passes the same buf and len each time.
    uint8_t sender;   // edge index 0..3, and the address bits (udp_sender_byte)
    uint8_t options;  // UDP_* bits
    uint8_t buf[MAX_DATAGRAM] = {};
    std::size_t len = 0;
};

void write_udp(const std::string& name, const datagram& d) {
    std::vector<uint8_t> bytes{d.sender, d.options};
    bytes.insert(bytes.end(), d.buf, d.buf + d.len);
    write_seed("fuzz_process_udp", name, bytes);
}

// The 48 token bytes are the user's public key in 0..31 and a fixed filler a0..af in 32..47. The
// private key is the hash of UDP_USER_KEY_SEED, so the public key agrees with whatever else
// derives this user's key from that seed in the same way.
auth_token user_token() {
    uint8_t private_key[32];
    hash256(private_key, UDP_USER_KEY_SEED, static_cast<uint32_t>(std::strlen(UDP_USER_KEY_SEED)));
    // The base point of Curve25519 is u = 9 in little-endian order, so the 9 goes in the first
    // byte; multiplying it by the private key gives the public key.
    uint8_t base[32] = {9};
    auth_token t{};
    t.scheme = AUTH_USER_PASSWORD;
    t.token_size = 48;
    x25519(t.token.data(), private_key, base);
    for (int i = 0; i < 16; ++i) t.token[32 + i] = static_cast<uint8_t>(0xa0 + i);
    return t;
}

// The 16 bytes count up from fill: 0x30 gives 30..3f. Equal fills give equal tokens, so the
// register_super3 and unregister_auth seeds of a route carry the same token, except in the users
// community, which registers with user_token.
auth_token fixed_token(uint8_t fill) {
    auth_token t{};
    t.scheme = AUTH_FIXED_TOKEN;
    t.token_size = 16;
    for (int i = 0; i < 16; ++i) t.token[i] = static_cast<uint8_t>(fill + i);
    return t;
}

// The ways a message reaches the supernode: which community it names, who
// sends it and how it is encrypted.
struct route {
    // tag begins the seed's file name and so must differ between routes. sender and options become
    // bytes 0 and 1 of the input; sender is also used as the edge's MAC number in registrations.
    const char* tag;
    const char* comm;
    uint8_t sender;
    uint8_t options;
};

// Sender and community must fit the world: "secret" comes from index 3, port 40003, where its edge
// is, and with the matching encryption bit. Index 0 is port 40000, which has no edge, so "new"
// arrives from a stranger; with UDP_FROM_SUPERNODE, "fed" moves to 40000 + 100 = 40100, the known
// supernode.
const route ROUTES[] = {
    {"plain", "plain", 1, 0},
    {"unknown", "unknown", 2, 0},
    {"new", "ondemand", 0, 0},
    {"secret", "secret", 3, UDP_ENCRYPT_SECRET},
    {"users", UDP_USERS_COMMUNITY, 1, UDP_ENCRYPT_USERS},
    {"fed", FEDERATION, 0, UDP_FROM_SUPERNODE | UDP_ENCRYPT_FEDERATION},
};

// A route yields 15 files: 3 register, 3 packet, 4 register_super, 2 unregister, 2 query and 1
// re-register, so six routes give 90. The supernode answers add 5 for each of two communities and
// the last block 2, for 102.
void udp_seeds() {
    for (const route& r : ROUTES) {
        const std::string p = r.tag;
        // The header flag follows the option bit that selects the supernode's port, so the
        // message's claim and its source address agree.
        const uint16_t from_sn = r.options & UDP_FROM_SUPERNODE ? FLAG_FROM_SUPERNODE : 0;
        // Gives an empty datagram with len 0. Calling it again before the next encode matters:
        // with the old len, the second message would land behind the first. extra sets option bits
        // for one message without touching the route.
        auto start = [&](uint8_t extra = 0) {
            datagram d;
            d.sender = r.sender;
            d.options = static_cast<uint8_t>(r.options | extra);
            return d;
        };
        {
            datagram d = start();
            msg_register m{};
            m.cookie = 0x01020304;
            m.src_mac = edge_mac(1);
            m.dst_mac = edge_mac(2);
            m.tap_addr = 0x0a800002;
            m.tap_prefix = 24;
            // Copies the 8 letters without a terminator; the rest of desc is zero from m{}.
            std::memcpy(m.desc.data(), "edge-one", 8);
            encode_register(d.buf, d.len, header(r.comm, MSG_TYPE_REGISTER, from_sn), m);
            write_udp(p + "_register", d);
            d = start();
            // The socket field and FLAG_SOCKET go together: the field is filled here and the flag
            // announces it in the header. The acknowledgement below reuses m with the socket still
            // filled, but its header does not carry the flag.
            m.sock = udp_world_ipv4(40001);
            encode_register(d.buf, d.len, header(r.comm, MSG_TYPE_REGISTER, FLAG_SOCKET | from_sn), m);
            write_udp(p + "_register_sock", d);
            d = start();
            encode_register(d.buf, d.len, header(r.comm, MSG_TYPE_REGISTER_ACK, from_sn), m);
            write_udp(p + "_register_ack", d);
        }
        for (int kind = 0; kind < 3; ++kind) {
            datagram d = start();
            msg_packet m{};
            // The three destinations are edge 2, the broadcast address, and 01:00:5e:00:00:01, an
            // Ethernet address for IPv4 multicast.
            m.src_mac = edge_mac(1);
            m.dst_mac = kind == 0 ? edge_mac(2) : kind == 1 ? mac_address{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}
                                                            : mac_address{0x01, 0x00, 0x5e, 0, 0, 1};
            uint16_t flags = from_sn;
            // A packet relayed by a supernode names the original sender's socket, since the
            // datagram's own source is the relay. Port 40009 lies outside the edges' 40001 to
            // 40003.
            if (from_sn) {
                m.sock = udp_world_ipv4(40009);
                flags |= FLAG_SOCKET;
            }
            encode_packet(d.buf, d.len, header(r.comm, MSG_TYPE_PACKET, flags), m);
            const char payload[] = "\x45\x00\x00\x1c payload of an ip packet";
            // sizeof less 1 drops the string's terminator. strlen would not do, because the second
            // byte of the payload is zero and it would return 1. The payload goes behind the
            // packet header because encode_packet has moved len.
            encode_buf(d.buf, d.len, payload, sizeof payload - 1);
            write_udp(p + (kind == 0 ? "_packet_unicast" : kind == 1 ? "_packet_broadcast" : "_packet_multicast"), d);
        }
        // Variant 0 is a plain registration; 1 uses a MAC no edge of the world has and an IPv4
        // socket; 2 asks with tap address 0 and carries an IPv6 socket; 3 brings a fixed token. In
        // the users community all four carry the user's token and ask for the trailer instead.
        for (int variant = 0; variant < 4; ++variant) {
            const bool users = std::strcmp(r.comm, UDP_USERS_COMMUNITY) == 0;
            datagram d = start(users ? UDP_USER_TRAILER : 0);
            msg_register_super m{};
            m.cookie = 0x11223344u + static_cast<uint32_t>(variant);
            // Sender index 0 is no edge, so edge 1's MAC stands in for it; the other indexes name
            // the edge at that port, as 3 does for "secret".
            m.edge_mac = variant == 1 ? edge_mac(0x40) : edge_mac(r.sender ? r.sender : 1);
            m.tap_addr = variant == 2 ? 0 : 0x0a800005;
            m.tap_prefix = 24;
            std::memcpy(m.desc.data(), "registering", 11);
            m.auth = users ? user_token() : variant == 3 ? fixed_token(0x30) : auth_token{};
            // 1700000000 is below 2^32, so the cast loses nothing, and the key time equals the
            // time the input arrives at.
            m.key_time = static_cast<uint32_t>(UDP_NOW);
            uint16_t flags = from_sn;
            if (variant == 1) {
                m.sock = udp_world_ipv4(40077);
                flags |= FLAG_SOCKET;
            }
            if (variant == 2) {
                m.sock = udp_world_ipv6(UNKNOWN_IPV6, 40078);
                flags |= FLAG_SOCKET;
            }
            encode_register_super(d.buf, d.len, header(r.comm, MSG_TYPE_REGISTER_SUPER, flags), m);
            write_udp(p + "_register_super" + std::to_string(variant), d);
        }
        {
            datagram d = start();
            msg_unregister_super m{};
            m.src_mac = edge_mac(r.sender ? r.sender : 1);
            encode_unregister_super(d.buf, d.len, header(r.comm, MSG_TYPE_UNREGISTER_SUPER, from_sn), m);
            write_udp(p + "_unregister", d);
            d = start();
            m.auth = fixed_token(0x30);
            encode_unregister_super(d.buf, d.len, header(r.comm, MSG_TYPE_UNREGISTER_SUPER, from_sn), m);
            write_udp(p + "_unregister_auth", d);
        }
        for (int kind = 0; kind < 2; ++kind) {
            datagram d = start();
            msg_query_peer m{};
            m.src_mac = edge_mac(1);
            // The second query leaves the target MAC all zero, the form the seeds call a ping;
            // plain_ping_ttl0 uses it too by not setting the field.
            m.target_mac = kind == 0 ? edge_mac(2) : mac_address{};
            encode_query_peer(d.buf, d.len, header(r.comm, MSG_TYPE_QUERY_PEER, from_sn), m);
            write_udp(p + (kind == 0 ? "_query_peer" : "_ping"), d);
        }
        {
            datagram d = start();
            common_header h = header(r.comm, MSG_TYPE_RE_REGISTER_SUPER, from_sn);
            // This message is the common header alone, so no body encoder follows.
            encode_common(d.buf, d.len, h);
            write_udp(p + "_re_register_super", d);
        }
    }

    // Answers that only supernodes send, from the known supernode, in the
    // federation and in a community.
    for (int in_fed = 0; in_fed < 2; ++in_fed) {
        const char* comm = in_fed ? FEDERATION : "plain";
        const std::string p = in_fed ? "fed_sn" : "plain_sn";
        // With sender 0 both passes come from port 40100. The options are 0x80 in "plain", sent
        // unencrypted, and 0xa0 in the federation, which needs its header encrypted.
        const uint8_t opts = static_cast<uint8_t>(UDP_FROM_SUPERNODE | (in_fed ? UDP_ENCRYPT_FEDERATION : 0));
        {
            datagram d{0, opts};
            msg_register_super_ack m{};
            m.cookie = 0x55667788;
            m.src_mac = edge_mac(1);
            m.tap_addr = 0x0a800001;
            m.tap_prefix = 24;
            m.reg_lifetime = 60;
            m.sock = udp_world_ipv4(40001);
            // sn_count, the size of list and the number of sn_entry_write calls must change
            // together, as the encoder gets the list as a bare pointer without a length.
            m.sn_count = 2;
            m.key_time = static_cast<uint32_t>(UDP_NOW);
            uint8_t list[2 * SN_ENTRY_SIZE] = {};
            sn_entry_write(list, udp_world_ipv4(40100), mac_address{0x02, 0x5e, 0, 0, 0, 1});
            sn_entry_write(list + SN_ENTRY_SIZE, udp_world_ipv4(40200), mac_address{0x02, 0x5e, 0, 0, 0, 2});
            encode_register_super_ack(d.buf, d.len, header(comm, MSG_TYPE_REGISTER_SUPER_ACK, FLAG_FROM_SUPERNODE), m,
                                      list);
            write_udp(p + "_register_super_ack", d);
        }
        {
            datagram d{0, opts};
            msg_register_super_nak m{};
            m.cookie = 0x55667788;
            m.edge_mac = edge_mac(1);
            encode_register_super_nak(d.buf, d.len, header(comm, MSG_TYPE_REGISTER_SUPER_NAK, FLAG_FROM_SUPERNODE), m);
            write_udp(p + "_register_super_nak", d);
        }
        // Both passes fill alt_sock; what differs is FLAG_SOCKET, which announces the second
        // address in the header.
        for (int with_alt = 0; with_alt < 2; ++with_alt) {
            datagram d{0, opts};
            msg_peer_info m{};
            m.src_mac = edge_mac(1);
            m.peer_mac = edge_mac(2);
            m.sock = udp_world_ipv4(40002);
            m.alt_sock = udp_world_ipv6(UNKNOWN_IPV6, 40002);
            m.load = 3;
            m.uptime = 100;
            std::memcpy(m.version.data(), "3.0.0", 5);
            const uint16_t flags = static_cast<uint16_t>(FLAG_FROM_SUPERNODE | (with_alt ? FLAG_SOCKET : 0));
            encode_peer_info(d.buf, d.len, header(comm, MSG_TYPE_PEER_INFO, flags), m);
            write_udp(p + (with_alt ? "_peer_info_alt" : "_peer_info"), d);
        }
        {
            datagram d{0, opts};
            msg_register_super m{};
            m.edge_mac = mac_address{0x02, 0x5e, 0, 0, 0, 9};
            m.sock = udp_world_ipv4(40100);
            m.key_time = static_cast<uint32_t>(UDP_NOW);
            encode_register_super(d.buf, d.len,
                                  header(comm, MSG_TYPE_REGISTER_SUPER, FLAG_FROM_SUPERNODE | FLAG_SOCKET), m);
            write_udp(p + "_register_super", d);
        }
    }
    // A message that has run out of hops, and one of a later version.
    {
        datagram d{1, 0};
        msg_query_peer m{};
        m.src_mac = edge_mac(1);
        encode_query_peer(d.buf, d.len, header("plain", MSG_TYPE_QUERY_PEER, 0, 0), m);
        write_udp("plain_ping_ttl0", d);
        // Reuses the datagram just written and changes its first byte, the protocol version. The
        // hop count of 0 stays, so this seed differs from the previous one in that byte alone.
        d.buf[0] = PROTOCOL_VERSION + 1;
        write_udp("plain_ping_version", d);
    }
}

// Datagrams from IPv6 senders and to the world's IPv6 edges: relays across
// the families, registrations over IPv6 and from an IPv4-mapped address
// (which must meet the IPv4 edge's record), peer lookups answered with an
// IPv6 socket, and a supernode speaking over IPv6.
void udp_ipv6_seeds() {
    const uint8_t v6_edge = UDP_IPV6_MAC_BASE;
    // The sender byte and the source MAC are independent arguments, so the caller has to pair them
    // as the world does. The header flags are 0: these packets come from edges and carry no socket
    // field.
    const auto packet = [](const std::string& name, uint8_t sender, uint8_t options, const char* comm,
                           const mac_address& src, const mac_address& dst) {
        datagram d{sender, options};
        msg_packet m{};
        m.src_mac = src;
        m.dst_mac = dst;
        encode_packet(d.buf, d.len, header(comm, MSG_TYPE_PACKET, 0), m);
        const char payload[] = "\x60\x00\x00\x00 payload of an ipv6 packet";
        encode_buf(d.buf, d.len, payload, sizeof payload - 1);
        write_udp(name, d);
    };
    const mac_address bcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    packet("v6_plain_packet_to_v4", udp_sender_byte(1, UDP_FROM_IPV6_LOOPBACK), 0, "plain", edge_mac(v6_edge + 1),
           edge_mac(2));
    // The target is at [2001:db8::1]:40002. UDP_LISTEN6 is needed because an IPv4 sender does not
    // get an IPv6 main socket by itself.
    packet("v6_plain_packet_from_v4", udp_sender_byte(1, UDP_FROM_IPV4), UDP_LISTEN6, "plain", edge_mac(1),
           edge_mac(v6_edge + 2));
    // Without an IPv6 main socket the IPv6 edge cannot be reached.
    packet("v6_plain_packet_from_v4_no_listen6", udp_sender_byte(1, UDP_FROM_IPV4), 0, "plain", edge_mac(1),
           edge_mac(v6_edge + 2));
    packet("v6_plain_packet_broadcast", udp_sender_byte(2, UDP_FROM_IPV6_GLOBAL), 0, "plain", edge_mac(v6_edge + 2),
           bcast);
    packet("v6_secret_packet", udp_sender_byte(3, UDP_FROM_IPV6_LOOPBACK), UDP_ENCRYPT_SECRET, "secret",
           edge_mac(v6_edge + 3), edge_mac(3));
    packet("mapped_plain_packet", udp_sender_byte(1, UDP_FROM_IPV4_MAPPED), 0, "plain", edge_mac(1),
           edge_mac(v6_edge + 1));

    // The token for the users community is added here, but the encryption and trailer bits must
    // come from the caller. sock counts as announced only with FLAG_SOCKET in flags, so callers
    // without the flag pass an empty one.
    const auto register_super = [](const std::string& name, uint8_t sender, uint8_t options, const char* comm,
                                   const mac_address& mac, uint16_t flags, const wire_sock& sock) {
        datagram d{sender, options};
        msg_register_super m{};
        m.cookie = 0x66778899;
        m.edge_mac = mac;
        m.tap_addr = 0x0a800006;
        m.tap_prefix = 24;
        m.sock = sock;
        m.key_time = static_cast<uint32_t>(UDP_NOW);
        if (std::strcmp(comm, UDP_USERS_COMMUNITY) == 0) m.auth = user_token();
        encode_register_super(d.buf, d.len, header(comm, MSG_TYPE_REGISTER_SUPER, flags), m);
        write_udp(name, d);
    };
    register_super("v6_plain_register_super", udp_sender_byte(1, UDP_FROM_IPV6_LOOPBACK), 0, "plain",
                   edge_mac(v6_edge + 1), 0, {});
    // The IPv4 edge's MAC from its IPv6 address: a move to the other family.
    register_super("v6_plain_register_super_moved", udp_sender_byte(1, UDP_FROM_IPV6_GLOBAL), 0, "plain", edge_mac(1),
                   0, {});
    register_super("v6_new_register_super", udp_sender_byte(0, UDP_FROM_IPV6_GLOBAL), 0, "ondemand6",
                   edge_mac(0x60), 0, {});
    register_super("v6_users_register_super", udp_sender_byte(1, UDP_FROM_IPV6_LOOPBACK),
                   UDP_ENCRYPT_USERS | UDP_USER_TRAILER, UDP_USERS_COMMUNITY, edge_mac(0x61), 0, {});
    register_super("mapped_plain_register_super", udp_sender_byte(1, UDP_FROM_IPV4_MAPPED), 0, "plain", edge_mac(1), 0,
                   {});
    // The sender byte is 4 and the supernode bit adds 100, so the datagram comes from [::1]:40100,
    // the same endpoint the message names in its socket field.
    register_super("v6_fed_register_super", udp_sender_byte(0, UDP_FROM_IPV6_LOOPBACK),
                   UDP_FROM_SUPERNODE | UDP_ENCRYPT_FEDERATION, FEDERATION, mac_address{0x02, 0x5e, 0, 0, 0, 6},
                   FLAG_FROM_SUPERNODE | FLAG_SOCKET, udp_world_ipv6(UDP_IPV6_LOOPBACK, 40100));

    {
        datagram d{udp_sender_byte(1, UDP_FROM_IPV6_LOOPBACK), 0};
        msg_query_peer m{};
        m.src_mac = edge_mac(v6_edge + 1);
        m.target_mac = edge_mac(v6_edge + 2);
        encode_query_peer(d.buf, d.len, header("plain", MSG_TYPE_QUERY_PEER, 0), m);
        write_udp("v6_plain_query_peer", d);
    }
    // A supernode's answer listing IPv6 supernodes, over IPv6 and over IPv4
    // to a supernode that listens on IPv6 too.
    for (const uint8_t sender : {udp_sender_byte(0, UDP_FROM_IPV6_LOOPBACK), udp_sender_byte(0, UDP_FROM_IPV4)}) {
        datagram d{sender, UDP_FROM_SUPERNODE | UDP_ENCRYPT_FEDERATION | UDP_LISTEN6};
        msg_register_super_ack m{};
        m.cookie = 0x55667789;
        m.src_mac = edge_mac(1);
        m.tap_addr = 0x0a800001;
        m.tap_prefix = 24;
        m.reg_lifetime = 60;
        m.sock = udp_world_ipv6(UDP_IPV6_LOOPBACK, 40001);
        m.sn_count = 3;
        m.key_time = static_cast<uint32_t>(UDP_NOW);
        uint8_t list[3 * SN_ENTRY_SIZE] = {};
        sn_entry_write(list, udp_world_ipv6(UDP_IPV6_LOOPBACK, 40100), mac_address{0x02, 0x5e, 0, 0, 0, 1});
        sn_entry_write(list + SN_ENTRY_SIZE, udp_world_ipv6(UDP_IPV6_GLOBAL, 40200), mac_address{0x02, 0x5e, 0, 0, 0, 2});
        // Unspecified (::): an entry no supernode may take.
        const uint8_t unspecified[16] = {};
        sn_entry_write(list + 2 * SN_ENTRY_SIZE, udp_world_ipv6(unspecified, 40300), mac_address{0x02, 0x5e, 0, 0, 0, 3});
        encode_register_super_ack(d.buf, d.len, header(FEDERATION, MSG_TYPE_REGISTER_SUPER_ACK, FLAG_FROM_SUPERNODE),
                                  m, list);
        // The name depends on the sender byte, so the second pass does not overwrite the first
        // one's file.
        write_udp(sender == udp_sender_byte(0, UDP_FROM_IPV4) ? "v6_fed_sn_register_super_ack_over_v4"
                                                               : "v6_fed_sn_register_super_ack",
                  d);
    }
}

// ---- management port ----

void mgmt_seeds() {
    const char* const T = "fuzz_process_mgmt";
    write_text(T, "status", "\n");
    write_text(T, "help", "help\n");
    write_text(T, "question", "?");
    write_text(T, "reload", "reload_communities\n");
    const char* const commands[] = {"supernodes", "stop", "verbose", "reload_communities", "communities",
                                    "edges", "timestamps", "packetstats", "help", "drops", "nosuchcmd"};
    // The counter runs on across the three request types, so 11 commands use tags 1 to 33, clear
    // of the handwritten requests from 90 up.
    int tag = 1;
    for (const char* cmd : commands) {
        const std::string c = cmd;
        write_text(T, "r_" + c, "r " + std::to_string(tag++) + " " + c + "\n");
        write_text(T, "w_" + c, "w " + std::to_string(tag++) + ":1:qev " + c + "\n");
        write_text(T, "s_" + c, "s " + std::to_string(tag++) + ":1:qev " + c + "\n");
    }
    write_text(T, "w_nopass", "w 90 verbose\n");
    write_text(T, "w_badpass", "w 91:1:wrong stop\n");
    write_text(T, "w_verbose_arg", "w 92:1:qev verbose 0x4\n");
    write_text(T, "w_verbose_neg", "w 93:1:qev verbose -1\n");
    write_text(T, "r_colons", "r ::7 communities");
    write_text(T, "r_options", "r 94:0:qev edges\n");
    write_text(T, "r_notag", "r \n");
    write_text(T, "x_type", "x 95 edges\n");
    write_text(T, "r_longtag", "r " + std::string(40, 't') + " edges\n");
}

// ---- community list ----

void community_list_seeds() {
    const char* const T = "fuzz_community_list";
    write_text(T, "names", "home\noffice\n# a comment\n\n  spaced  \n");
    write_text(T, "patterns", "guest-.*\n[a-z]+[0-9]?\n^team(x|y)$\n.\n");
    // A key of 43 characters decodes to floor(6 * 43 / 8) = 32 bytes, the length of an X25519
    // public key; "abc" gives floor(18 / 8) = 2, too few for one.
    write_text(T, "users",
               "home\n* alice abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ\n"
               "* bob -------------------------------------------\n"
               "* short abc\n");
    write_text(T, "subnets",
               "office 10.20.0.0/16\nhost-bits 10.20.0.1/16\nzero-prefix 10.20.0.0/0\n"
               "long-prefix 10.20.0.0/31\nno-prefix 10.20.0.0\nhex 0x0a320000/16\n"
               "fixed 10.30.0.0/16 extra words\n");
    write_text(T, "mixed",
               "# served here\nhome\noffice 10.20.0.0/16\n* user1 abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ\n"
               "guest-.*\n*Federation\n");
    // The user line comes before any community name, so there is no community yet for it to belong
    // to.
    write_text(T, "user_first", "* orphan abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ\nlater\n");
    // The first name has 25 characters, more than the 20-byte community field; the second has 19,
    // which with a terminator fills it exactly.
    write_text(T, "long_name", "a-name-longer-than-twenty\nnineteen-characters\n");
    write_text(T, "same_subnet", "a 10.0.0.0/24\nb 10.0.0.0/24\nc\nd\n");
    // With no name and no pattern in the file, load_community_list has its -2 case.
    write_text(T, "comments_only", "# nothing\n#\n\n");
}

// ---- patterns ----

void regex_seeds() {
    const char* const T = "fuzz_regex";
    const char* const cases[][3] = {
        {"literal", "home", "home"},
        {"dot_star", "guest-.*", "guest-42"},
        {"class", "[a-z]+[0-9]?", "abc7"},
        {"negated", "[^0-9]*", "letters"},
        {"anchors", "^team$", "team"},
        {"alt", "a|b", "b"},
        {"group", "(ab)+c", "ababc"},
        {"optional", "colou?r", "color"},
        {"escape", "a\\.b\\d\\w\\s", "a.b1x "},
        {"range", "[A-Fa-f0-9]+", "DeadBeef"},
        {"plus_nomatch", "x+", "yyy"},
        {"empty_pattern", "", "text"},
    };
    for (const auto& c : cases) {
        std::string bytes = c[1];
        // A zero byte separates pattern and text, which neither can contain as C strings. The
        // empty pattern gives a zero byte followed by "text", 5 bytes in all.
        bytes += '\0';
        bytes += c[2];
        write_text(T, c[0], bytes);
    }
}

// ---- options ----

void options_seeds() {
    const char* const T = "fuzz_options";
    // set_option records: the code byte, then the value.
    auto rec = [](int code, const std::string& value) {
        std::string r(1, static_cast<char>(code < 0x80 ? code : 0x80 + (code - OPTION_LONG_HELP)));
        return r + value + "\n";
    };
    write_text(T, "set_ports", std::string(1, '\0') + rec('p', "7654") + rec('p', "127.0.0.1:7655") + rec('t', "5645") +
                                   rec('t', "nonsense"));
    write_text(T, "set_names", std::string(1, '\0') + rec('F', "*Fed") + rec('F', "NoStar") + rec('V', "version-text") +
                                   rec('m', "02:01:02:03:04:05") + rec('M', "") + rec('c', "/nonexistent.list"));
    write_text(T, "set_supernodes", std::string(1, '\0') + rec('l', "127.0.0.1:7654") + rec('l', "10.0.0.1:1") +
                                        rec('l', "noport") + rec('l', ":") + rec('l', std::string(60, '1') + ":1"));
    write_text(T, "set_autoip", std::string(1, '\0') + rec('a', "10.128.0.0-10.255.255.0/24") +
                                    rec('a', "10.0.0.0-9.0.0.0/8") + rec('a', "bad"));
    write_text(T, "set_limits", std::string(1, '\0') + rec(setting_code("max-communities"), "100") +
                                    rec(setting_code("max-edges"), "0") +
                                    rec(setting_code("max-community-edges"), "12x") +
                                    rec(setting_code("max-supernodes"), "3") +
                                    rec(OPTION_MANAGEMENT_PASSWORD, "secret"));
    write_text(T, "set_help", std::string(1, '\0') + rec('h', "") + rec(OPTION_LONG_HELP, "") + rec('z', "") + rec('v', ""));
    // Configuration files.
    write_text(T, "file_example",
               std::string(1, '\1') +
                   "# supernode configuration\n-p=7654\n-t 5645\n-F *Federation\n-c=/nonexistent.list\n"
                   "-a 10.128.0.0-10.255.255.0/24\n--management-password=pw\n-M\n-V qev-fuzz\n"
                   "-m 02:aa:bb:cc:dd:ee\n-l 127.0.0.1:7655\n--max-edges 1000\n");
    write_text(T, "file_long", std::string(1, '\1') +
                                   "--local-port 7654\n--mgmt-port=5645\n--communities /x\n--autoip "
                                   "10.0.0.0-10.0.255.0/24\n--max-communities=7\n--max-community-edges 9\n"
                                   "--max-supernodes 4\n--verbose\n");
    write_text(T, "file_quoted", std::string(1, '\1') + "  \"-p 7654\"  \n'-t=5645'\n\t-v\n-vM\n-p7656\n");
    write_text(T, "file_refused", std::string(1, '\1') + "-h\n--help\n-l noport\n-a bad\n--max-edges 0\n-z\nnot-an-option\n");
}

}  // namespace

// ---- snapshots ----

// A small state of each kind of record: an on-demand community with two
// edges and an association, a supernode, an external address.
void snapshot_seeds() {
    const char* const T = "fuzz_state_snapshot";
    sn_context ctx;
    make_ready_context(ctx);
    community_entry* c = ctx.communities.add([](community_entry& n) {
        n.community = community("room");
        n.purgeable = 1;
        n.header_mode = HEADER_MODE_PLAIN;
        n.subnet = ipv4_net{0x0a800100u, 24};
    });
    for (uint8_t i = 1; i <= 2; ++i)
        c->edges.add([&](peer_entry& e) {
            e.mac = edge_mac(i);
            e.purgeable = 1;
            e.sockaddr.family = SOCK_FAMILY_IPV4;
            e.sockaddr.transport = SOCK_TRANSPORT_UDP;
            e.sockaddr.port = static_cast<uint16_t>(40000 + i);
            e.sockaddr.addr = {127, 0, 0, 1};
            e.announced_sockaddr.family = SOCK_FAMILY_NONE;
            e.tunnel_ip = ipv4_net{0x0a800100u + i, 24};
            e.last_seen = 1700000000 - i;
        });
    c->remote_edges.add([](remote_edge_entry& r) {
        r.mac = edge_mac(9);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(41000);
        sa.sin_addr.s_addr = htonl(0x7f000001u);
        std::memcpy(r.sn_addr.data(), &sa, sizeof sa);
        r.sn_addr_len = sizeof sa;
        r.last_seen = 1700000000;
    });
    ctx.federation->edges.add([](peer_entry& sn) {
        sn.mac = {0x02, 0x55, 0, 0, 0, 1};
        sn.sockaddr.family = SOCK_FAMILY_IPV4;
        sn.sockaddr.port = 41000;
        sn.sockaddr.addr = {127, 0, 0, 1};
        sn.last_seen = 1700000000;
        sn.cookie = 77;
    });
    wire_sock external{};
    external.family = SOCK_FAMILY_IPV4;
    external.port = 45000;
    external.addr = {192, 0, 2, 1};
    own_addresses_note_external(ctx.own, external, 1700000000);
    std::vector<uint8_t> snap;
    snapshot_encode(ctx, 1700000000, snap);
    std::vector<uint8_t> resealed{1};
    resealed.insert(resealed.end(), snap.begin(), snap.end());
    write_seed(T, "resealed", resealed);
    std::vector<uint8_t> as_is{0};
    as_is.insert(as_is.end(), snap.begin(), snap.end());
    write_seed(T, "as_is", as_is);
    sn_context_term(ctx);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
        return 2;
    }
    root = argv[1];
    mkdir(root.c_str(), 0755);
    udp_seeds();
    udp_ipv6_seeds();
    mgmt_seeds();
    community_list_seeds();
    regex_seeds();
    options_seeds();
    snapshot_seeds();
    std::printf("%d seeds written under %s\n", written, root.c_str());
    return 0;
}
