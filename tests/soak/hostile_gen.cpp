// The bad datagrams. Well-formed messages are built with the product's own
// encoders and then spoiled, so that every decoder path is reached with
// inputs that are wrong in one place only.
#include <cstring>

#include "hostile.h"
#include "qev/header_encryption.h"

namespace {

constexpr std::size_t MAX_HOSTILE_LEN = 2100;

// valid_message draws an index with sizeof as the count, which holds because each entry is one
// byte. A type without a case in body_of_type ends in its default: a common header with random
// bytes behind it.
const uint8_t MESSAGE_TYPES[] = {MSG_TYPE_REGISTER,        MSG_TYPE_PACKET,           MSG_TYPE_REGISTER_ACK,
                                 MSG_TYPE_REGISTER_SUPER,  MSG_TYPE_UNREGISTER_SUPER, MSG_TYPE_REGISTER_SUPER_ACK,
                                 MSG_TYPE_REGISTER_SUPER_NAK, MSG_TYPE_PEER_INFO,     MSG_TYPE_QUERY_PEER,
                                 MSG_TYPE_RE_REGISTER_SUPER, 0, 2, 9, 13, 31};

uint64_t below(hostile_gen& g, uint64_t n) {
    return n ? g.rng() % n : 0;
}

void fill_random(hostile_gen& g, uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(g.rng());
}

// Hostile MACs start 02:BA; now and then the target is an honest edge
// (02:50:AC:community:edge:01) or the broadcast address.
mac_address hostile_mac(hostile_gen& g) {
    mac_address m{0x02, 0xBA};
    fill_random(g, m.data() + 2, 4);
    return m;
}
// A quarter of the draws fall in the honest range, a quarter are broadcast and half are hostile.
// The honest range spans communities 0 to 2 and edges 0 to 5, so with more than three pairs the
// further edges are not aimed at.
mac_address target_mac(hostile_gen& g) {
    switch (below(g, 4)) {
    case 0: return make_mac(0x02, 0x50, 0xAC, static_cast<uint8_t>(below(g, 3)), static_cast<uint8_t>(below(g, 6)), 1);
    case 1: return mac_address{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    default: return hostile_mac(g);
    }
}

// Half the names are served ones. Flood names 0 to 63 are among those registration_flood uses, so
// other messages can name a community that the flood has already tried to register.
std::string community_for(hostile_gen& g) {
    const auto& served = soak_communities();
    switch (below(g, 6)) {
    case 0: return FLOOD_PREFIX + std::to_string(below(g, 64));
    case 1: return "nosuchcommunity";
    case 2: return SOAK_FEDERATION;
    default: return served[below(g, served.size())].name;
    }
}

uint16_t flags_for(hostile_gen& g) {
    const uint16_t choices[] = {0, FLAG_SOCKET, FLAG_FROM_SUPERNODE, FLAG_SOCKET | FLAG_FROM_SUPERNODE};
    return below(g, 5) == 0 ? static_cast<uint16_t>(g.rng() & 0xFFE0) : choices[below(g, 4)];
}

// Three quarters are 127.x.y.z, the rest ::1. One in eight then gets a random family byte over an
// unchanged address, so the two may not match.
wire_sock sock_for(hostile_gen& g) {
    wire_sock s = below(g, 4) == 0 ? ipv6_loopback_sock(static_cast<uint16_t>(g.rng()))
                                   : ipv4_sock(127, static_cast<uint8_t>(g.rng()), static_cast<uint8_t>(g.rng()),
                                               static_cast<uint8_t>(g.rng()), static_cast<uint16_t>(g.rng()));
    if (below(g, 8) == 0) s.family = static_cast<uint8_t>(g.rng());
    return s;
}

auth_token token_for(hostile_gen& g) {
    auth_token a{};
    a.scheme = static_cast<uint16_t>(below(g, 4));
    // The + 1 lets a full token occur. Sizes stay within the capacity here, since larger ones are
    // the business of oversize, and the array is filled whole whatever the size says.
    a.token_size = static_cast<uint16_t>(below(g, AUTH_TOKEN_CAPACITY + 1));
    fill_random(g, a.token.data(), a.token.size());
    return a;
}

template <class Encode>
std::vector<uint8_t> build(Encode&& encode) {
    return encoded(std::forward<Encode>(encode));
}

// The messages between an edge and its supernode about its registration.
std::vector<uint8_t> registration_of_type(hostile_gen& g, const common_header& h) {
    switch (h.msg_type) {
    case MSG_TYPE_REGISTER_SUPER:
    case MSG_TYPE_RE_REGISTER_SUPER: {
        msg_register_super m{};
        m.cookie = static_cast<uint32_t>(g.rng());
        m.edge_mac = below(g, 8) == 0 ? target_mac(g) : hostile_mac(g);
        m.sock = sock_for(g);
        m.tap_addr = static_cast<uint32_t>(g.rng());
        m.tap_prefix = static_cast<uint8_t>(below(g, 40));
        m.auth = token_for(g);
        m.key_time = static_cast<uint32_t>(g.rng());
        return build([&](uint8_t* b, std::size_t& i) { encode_register_super(b, i, h, m); });
    }
    case MSG_TYPE_UNREGISTER_SUPER: {
        msg_unregister_super m{token_for(g), target_mac(g)};
        return build([&](uint8_t* b, std::size_t& i) { encode_unregister_super(b, i, h, m); });
    }
    case MSG_TYPE_REGISTER_SUPER_ACK: {
        msg_register_super_ack m{};
        m.cookie = static_cast<uint32_t>(g.rng());
        m.src_mac = hostile_mac(g);
        m.sock = sock_for(g);
        m.auth = token_for(g);
        m.sn_count = static_cast<uint8_t>(below(g, SN_LIST_MAX_ENTRIES + 1));
        std::vector<uint8_t> list(SN_LIST_MAX_BYTES);
        fill_random(g, list.data(), list.size());
        // The list starts as noise and about half of the counted entries are overwritten with
        // well-formed ones, so both sorts mix in one message.
        for (std::size_t e = 0; e < m.sn_count; ++e)
            if (below(g, 2)) sn_entry_write(list.data() + e * SN_ENTRY_SIZE, sock_for(g), hostile_mac(g));
        return build([&](uint8_t* b, std::size_t& i) { encode_register_super_ack(b, i, h, m, list.data()); });
    }
    // Any other type would be built as a NAK too, so only the registration types may come in;
    // body_of_type sees to that.
    default: {  // REGISTER_SUPER_NAK
        msg_register_super_nak m{static_cast<uint32_t>(g.rng()), target_mac(g), token_for(g)};
        return build([&](uint8_t* b, std::size_t& i) { encode_register_super_nak(b, i, h, m); });
    }
    }
}

std::vector<uint8_t> body_of_type(hostile_gen& g, const common_header& h) {
    switch (h.msg_type) {
    case MSG_TYPE_REGISTER:
    case MSG_TYPE_REGISTER_ACK: {
        msg_register m{static_cast<uint32_t>(g.rng()), hostile_mac(g), target_mac(g), sock_for(g),
                       static_cast<uint32_t>(g.rng()), static_cast<uint8_t>(below(g, 40)), {}};
        return build([&](uint8_t* b, std::size_t& i) { encode_register(b, i, h, m); });
    }
    case MSG_TYPE_PACKET: {
        msg_packet m{hostile_mac(g), target_mac(g), sock_for(g), static_cast<uint8_t>(g.rng()),
                     static_cast<uint8_t>(g.rng())};
        std::vector<uint8_t> d = build([&](uint8_t* b, std::size_t& i) { encode_packet(b, i, h, m); });
        const std::size_t payload = below(g, 1500);
        d.resize(d.size() + payload);
        fill_random(g, d.data() + d.size() - payload, payload);
        return d;
    }
    case MSG_TYPE_REGISTER_SUPER:
    case MSG_TYPE_RE_REGISTER_SUPER:
    case MSG_TYPE_UNREGISTER_SUPER:
    case MSG_TYPE_REGISTER_SUPER_ACK:
    case MSG_TYPE_REGISTER_SUPER_NAK:
        return registration_of_type(g, h);
    case MSG_TYPE_QUERY_PEER: {
        msg_query_peer m{hostile_mac(g), below(g, 4) == 0 ? mac_address{} : target_mac(g),
                         static_cast<uint16_t>(g.rng())};
        return build([&](uint8_t* b, std::size_t& i) { encode_query_peer(b, i, h, m); });
    }
    case MSG_TYPE_PEER_INFO: {
        msg_peer_info m{};
        m.peer_flags = static_cast<uint16_t>(g.rng());
        m.src_mac = hostile_mac(g);
        m.peer_mac = target_mac(g);
        m.sock = sock_for(g);
        m.alt_sock = sock_for(g);
        m.load = static_cast<uint32_t>(g.rng());
        return build([&](uint8_t* b, std::size_t& i) { encode_peer_info(b, i, h, m); });
    }
    default: {
        std::vector<uint8_t> d = build([&](uint8_t* b, std::size_t& i) { encode_common(b, i, h); });
        const std::size_t extra = below(g, 200);
        d.resize(d.size() + extra);
        // Relies on encode_common having written just COMMON_HEADER_SIZE bytes; with another
        // length the fill would leave a gap or run past the end.
        fill_random(g, d.data() + COMMON_HEADER_SIZE, extra);
        return d;
    }
    }
}

// Header-encrypts a plain message in place with a served community's
// static keys, as an edge of it would (a trailer-less one in the community
// with users, which must refuse it).
void encrypt_as_edge(hostile_gen& g, std::vector<uint8_t>& d) {
    // Both lengths are passed on as 16 bits, and a datagram shorter than the common header is no
    // message to encrypt. Either one stays plain.
    if (d.size() < COMMON_HEADER_SIZE || d.size() > 0xFFFF) return;
    // The keys are picked without regard to the community named in the header, so a message can
    // carry one community's name under another's key.
    const edge_keys& k = below(g, 2) ? g.secret_keys : g.users_keys;
    packet_header_encrypt(d.data(), static_cast<uint16_t>(d.size()), static_cast<uint16_t>(d.size()), k.hdr_static,
                          k.iv_static, make_time_stamp());
}

// A well-formed message of any type, in any community; a quarter of them
// header-encrypted.
std::vector<uint8_t> valid_message(hostile_gen& g, uint8_t ttl = 2) {
    const uint8_t type = MESSAGE_TYPES[below(g, sizeof MESSAGE_TYPES)];
    common_header h = make_header(community_for(g), type, flags_for(g), ttl);
    h.msg_type = type;
    std::vector<uint8_t> d = body_of_type(g, h);
    // Encryption comes last so that it covers the finished body. Where a caller then flips or cuts
    // such a message, the damage falls on the encrypted form.
    if (below(g, 4) == 0) encrypt_as_edge(g, d);
    return d;
}

void flip_bytes(hostile_gen& g, std::vector<uint8_t>& d) {
    if (d.empty()) return;
    const uint64_t flips = 1 + below(g, 4);
    // XOR with 1 to 255 changes the byte at each hit, though two hits on one position can cancel
    // out.
    for (uint64_t i = 0; i < flips; ++i) d[below(g, d.size())] ^= static_cast<uint8_t>(1 + below(g, 255));
}

// A token size or supernode count that claims more than the datagram holds
// or the record can take, with or without bytes behind it.
std::vector<uint8_t> oversize(hostile_gen& g) {
    common_header h = make_header(community_for(g), MSG_TYPE_REGISTER_SUPER, flags_for(g) & ~FLAG_SOCKET);
    const uint16_t sizes[] = {AUTH_TOKEN_CAPACITY + 1, 64, 255, 256, 1400, 2048, 0xFFFF};
    const uint16_t size = sizes[below(g, sizeof sizes / sizeof sizes[0])];
    std::vector<uint8_t> d;
    std::size_t field = 0;
    switch (below(g, 4)) {
    case 0: {  // REGISTER_SUPER: token size just before the key time
        msg_register_super m{};
        m.edge_mac = hostile_mac(g);
        m.auth.scheme = static_cast<uint16_t>(below(g, 3));
        d = build([&](uint8_t* b, std::size_t& i) { encode_register_super(b, i, h, m); });
        // The token is left empty, so nothing lies between its size and the key time. Counting
        // back 4 bytes of time and 2 of size finds the field whatever precedes it.
        field = d.size() - 4 - 2;
        break;
    }
    case 1: {  // NAK: token size last
        h.msg_type = MSG_TYPE_REGISTER_SUPER_NAK;
        msg_register_super_nak m{1, hostile_mac(g), {}};
        d = build([&](uint8_t* b, std::size_t& i) { encode_register_super_nak(b, i, h, m); });
        field = d.size() - 2;
        break;
    }
    case 2: {  // UNREGISTER_SUPER: token size, then the MAC
        h.msg_type = MSG_TYPE_UNREGISTER_SUPER;
        msg_unregister_super m{{}, target_mac(g)};
        d = build([&](uint8_t* b, std::size_t& i) { encode_unregister_super(b, i, h, m); });
        field = d.size() - 6 - 2;
        break;
    }
    default: {  // ACK from a "supernode": sn_count past the list's capacity
        h.msg_type = MSG_TYPE_REGISTER_SUPER_ACK;
        h.flags = FLAG_FROM_SUPERNODE;
        msg_register_super_ack m{};
        m.src_mac = hostile_mac(g);
        m.sock = sock_for(g);
        d = build([&](uint8_t* b, std::size_t& i) { encode_register_super_ack(b, i, h, m, nullptr); });
        // The value runs from SN_LIST_MAX_ENTRIES + 1 to 255, past the capacity yet within one
        // byte. The record was encoded with a count of 0 and no list, which leaves the count just
        // before the last four bytes.
        d[d.size() - 4 - 1] = static_cast<uint8_t>(SN_LIST_MAX_ENTRIES + 1 + below(g, 255 - SN_LIST_MAX_ENTRIES));
        field = 0;
        break;
    }
    }
    // A `field` of 0 means the supernode count was already patched and there is no token size to
    // write. The size goes in big-endian: 1400 is 0x0578, stored as 05 78.
    if (field) {
        d[field] = static_cast<uint8_t>(size >> 8);
        d[field + 1] = static_cast<uint8_t>(size);
    }
    // A third of the messages get nothing behind the false size; the rest grow to less than
    // MAX_HOSTILE_LEN in total. The subtraction is unsigned, so the encoded message must itself be
    // shorter than that.
    const std::size_t extra = below(g, 3) == 0 ? 0 : below(g, MAX_HOSTILE_LEN - d.size());
    d.resize(d.size() + extra);
    fill_random(g, d.data() + d.size() - extra, extra);
    // Encrypting after the patch lets a receiver with the right key decrypt to the false size
    // instead of to noise.
    if (below(g, 4) == 0) encrypt_as_edge(g, d);
    return d;
}

// New registrations: new MACs in the served communities (the encrypted one
// admits them, correctly encrypted), new communities by the list's
// expression, and users nobody knows.
std::vector<uint8_t> registration_flood(hostile_gen& g) {
    const uint64_t id = g.flood_id++;
    const auto& served = soak_communities();
    // The targets rotate with id: 0 to 2 are the served communities, 3 is a new one. An id of 7
    // names flood community 1, and those numbers start over after 200,000 ids.
    const std::size_t which = id % 4;
    const std::string name = which == 3 ? FLOOD_PREFIX + std::to_string(id / 4 % 50000) : served[which].name;
    msg_register_super m{};
    m.cookie = static_cast<uint32_t>(id);
    // The low 32 bits of id become the last four bytes, so id 258 ends in 00:00:01:02 and an
    // address comes back only after 2^32 registrations.
    m.edge_mac = make_mac(0x02, 0xF1, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                          static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id));
    m.auth = make_token(AUTH_FIXED_TOKEN, "flood" + std::to_string(id));
    // The modulo keeps the index in range for the new community, as 3 % 3 is 0, and the second
    // test keeps that one from being treated as a users community.
    if (served[which % 3].kind == community_kind::users && which != 3) {
        m.auth.scheme = AUTH_USER_PASSWORD;
        m.auth.token_size = 48;
        fill_random(g, m.auth.token.data(), 48);
    }
    const common_header h = make_header(name, MSG_TYPE_REGISTER_SUPER);
    std::vector<uint8_t> d = build([&](uint8_t* b, std::size_t& i) { encode_register_super(b, i, h, m); });
    if (which == 1 || which == 2) {
        const edge_keys& k = which == 1 ? g.secret_keys : g.users_keys;
        // Here the key belongs to the community named, unlike in encrypt_as_edge. The trailer is
        // appended afterwards, so the lengths passed cover the message alone.
        packet_header_encrypt(d.data(), static_cast<uint16_t>(d.size()), static_cast<uint16_t>(d.size()),
                              k.hdr_static, k.iv_static, make_time_stamp());
        if (which == 2) {  // a trailer no user made
            d.resize(d.size() + 16);
            fill_random(g, d.data() + d.size() - 16, 16);
        }
    }
    return d;
}

std::vector<uint8_t> random_bytes(hostile_gen& g, std::size_t len) {
    std::vector<uint8_t> d(len);
    fill_random(g, d.data(), d.size());
    return d;
}

}  // namespace

const char* hostile_kind_name(hostile_kind k) {
    static const char* const names[HOSTILE_KIND_COUNT] = {
        "random_bytes",        "flipped",          "truncated",    "oversize_counts",
        "wrong_version",       "low_ttl",          "replay",       "looks_encrypted",
        "registration_flood",  "fanout_registration", "fanout_broadcast", "spoofed_join",
        "forwarded_registration", "peer_info_flood", "log_lines"};
    return names[static_cast<std::size_t>(k)];
}

bool is_spoofed_kind(hostile_kind k) {
    return k >= hostile_kind::fanout_registration;
}

std::vector<hostile_kind> hostile_mix(bool with_spoofed) {
    std::vector<hostile_kind> mix;
    for (std::size_t k = 0; k < HOSTILE_KIND_COUNT; ++k)
        if (with_spoofed || !is_spoofed_kind(static_cast<hostile_kind>(k))) mix.push_back(static_cast<hostile_kind>(k));
    return mix;
}

// Positions 1 and 2 must be the community with encrypted headers and the one with users, as
// registration_flood picks its keys by the same positions. The ring may be null.
hostile_gen::hostile_gen(uint64_t seed, capture_ring* ring)
    : rng(seed),
      capture(ring),
      secret_keys(static_keys(soak_communities()[1].name)),
      users_keys(static_keys(soak_communities()[2].name)) {}

std::vector<uint8_t> hostile_datagram(hostile_gen& g, hostile_kind k) {
    const uint64_t step = g.step[static_cast<std::size_t>(k)]++;
    switch (k) {
    case hostile_kind::random_bytes:
        return random_bytes(g, step % (MAX_HOSTILE_LEN + 1));
    case hostile_kind::flipped: {
        std::vector<uint8_t> d = valid_message(g);
        flip_bytes(g, d);
        return d;
    }
    case hostile_kind::truncated: {
        std::vector<uint8_t> d = valid_message(g);
        d.resize(step % (d.size() + 1));
        return d;
    }
    case hostile_kind::oversize_counts:
        return oversize(g);
    case hostile_kind::wrong_version: {
        std::vector<uint8_t> d = valid_message(g);
        if (!d.empty()) d[0] = static_cast<uint8_t>(PROTOCOL_VERSION + 1 + below(g, 255));
        return d;
    }
    case hostile_kind::low_ttl:
        return valid_message(g, static_cast<uint8_t>(step % 2));
    case hostile_kind::replay: {
        std::vector<uint8_t> d;
        if (!g.capture || !g.capture->take(static_cast<std::size_t>(g.rng()), d)) return valid_message(g);
        if (step % 2) flip_bytes(g, d);
        return d;
    }
    case hostile_kind::looks_encrypted: {
        std::vector<uint8_t> d = random_bytes(g, COMMON_HEADER_SIZE + below(g, MAX_HOSTILE_LEN - COMMON_HEADER_SIZE + 1));
        d[23] |= 0x01;  // a plain header keeps the last name byte 0
        return d;
    }
    case hostile_kind::registration_flood:
        return registration_flood(g);
    default:  // the spoofed kinds: spoofed_datagram
        return {};
    }
}
