// REGISTER_SUPER: admitting a community, authenticating the registrant,
// answering with an ACK (assigned address, a window of federated
// supernodes) or a NAK, passing the registration on to the federation and
// taking a newer dynamic key time from a federated supernode.
#include <cstring>
#include <new>

#include "qev/auth.h"
#include "qev/auto_ip.h"
#include "qev/community_list.h"
#include "qev/edges.h"
#include "qev/federation.h"
#include "qev/handlers.h"
#include "qev/hash.h"
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/random.h"
#include "qev/regex.h"
#include "qev/send.h"
#include "qev/block_cipher.h"
#include "qev/timestamp_verify.h"
#include "qev/wire.h"

namespace {

// floor(sqrt(v)) by bisection; only used to fill the tables at compile time.
constexpr uint64_t exact_isqrt(uint64_t v) {
    uint64_t lo = 0;
    uint64_t hi = uint64_t{1} << 32;  // hi * hi > v for every v used here
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (mid * mid <= v)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

// 32768 * sqrt(1 + i/32) = sqrt(2^30 * (32 + i) / 32) = sqrt(2^25 * (32 + i)).
constexpr std::array<uint32_t, 32> make_mantissa_table() {
    std::array<uint32_t, 32> t{};
    for (uint64_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<uint32_t>(exact_isqrt((uint64_t{1} << 25) * (32 + i)));
    return t;
}

constexpr std::array<uint32_t, 33> make_scale_table() {
    std::array<uint32_t, 33> t{};
    for (uint64_t b = 1; b < t.size(); ++b)
        t[b] = static_cast<uint32_t>(exact_isqrt(uint64_t{1} << (b - 1)));
    return t;
}

}  // namespace

constexpr std::array<uint32_t, 32> ISQRT_MANTISSA = make_mantissa_table();
constexpr std::array<uint32_t, 33> ISQRT_SCALE = make_scale_table();

namespace {

unsigned bit_length(uint32_t v) {
    unsigned b = 0;
    while (v) {
        ++b;
        v >>= 1;
    }
    return b;
}

// The table estimate: never above the square root.
uint32_t isqrt_estimate(uint32_t v) {
    const unsigned b = bit_length(v);
    const uint32_t top = b > 6 ? v >> (b - 6) : v << (6 - b);
    const uint64_t product = uint64_t{ISQRT_MANTISSA[top & 31]} * ISQRT_SCALE[b];
    return static_cast<uint32_t>(product >> 15);
}


// The header of everything this handler sends.
common_header reply_header(const common_header& received, uint8_t msg_type) {
    common_header h;
    h.ttl = 2;
    h.msg_type = msg_type;
    h.flags = FLAG_FROM_SUPERNODE | FLAG_SOCKET;
    h.community = received.community;
    return h;
}


// Edges that come without a usable address for their virtual interface get
// one: none at all, the limited broadcast address, a link-local address or
// no prefix.
bool wants_address(const msg_register_super& reg) {
    return reg.tap_addr == 0 || reg.tap_addr == 0xFFFFFFFFu ||
           (reg.tap_addr & 0xFFFF0000u) == 0xA9FE0000u || reg.tap_prefix == 0;
}

// The user's proof over the message as it goes on the wire: its hash,
// encrypted with the key the user shares with us.
void append_auth_trailer(uint8_t* buf, std::size_t& len, const speck_key_schedule& key) {
    uint8_t trailer[16];
    hash128(trailer, buf, static_cast<uint32_t>(len));
    speck_block_encrypt(trailer, key);
    std::memcpy(buf + len, trailer, sizeof trailer);
    len += sizeof trailer;
}

bool community_allowed(const sn_context& ctx, const char* name) {
    return !ctx.restrict_communities || name_matches_patterns(ctx, name);
}

community_entry* admit_community(sn_context& ctx, const char* name) {
    if (!community_allowed(ctx, name)) return nullptr;
    std::unique_ptr<community_entry> fresh(new (std::nothrow) community_entry());
    if (!fresh) return nullptr;
    set_community_name(fresh->community, name);
    fresh->is_federation = 0;
    fresh->purgeable = 1;
    // It is created by a registration that came with a plain header, so it
    // stays plain and needs no key schedules.
    fresh->header_mode = HEADER_MODE_PLAIN;
    community_entry* comm = ctx.communities.adopt(std::move(fresh));
    qlog(LOG_INFO, "new community: %s", comm->name());
    assign_community_subnet(ctx, *comm);
    return comm;
}

void send_nak(sn_context& ctx, const intake& in, community_entry& comm,
              const msg_register_super& reg) {
    msg_register_super_nak nak{};
    nak.cookie = reg.cookie;
    nak.edge_mac = reg.edge_mac;

    uint8_t pkt[MAX_DATAGRAM];
    std::size_t len = 0;
    encode_register_super_nak(pkt, len, reply_header(in.cmn, MSG_TYPE_REGISTER_SUPER_NAK), nak);
    if (comm.header_mode == HEADER_MODE_ENCRYPTED) {
        encrypt_static(comm, pkt, len, len);
        // The edge checks the refusal against the trailer it sent itself.
        if (!comm.users.empty()) {
            std::memcpy(pkt + len, in.trailer_check.data(), in.trailer_check.size());
            len += in.trailer_check.size();
        }
    }
    send_datagram(ctx, in.socket, in.sender, in.sender_len, pkt, len);
    ++ctx.counters.reg_super_naks;

    mac_text_buf mt;
    qlog(LOG_DEBUG, "Tx REGISTER_SUPER_NAK for %s", mac_to_text(mt, reg.edge_mac));
}

// Passes the registration on to the federated supernodes, with the address
// we saw it come from, so that they know where the edge lives.
void forward_to_federation(sn_context& ctx, const intake& in, community_entry& comm,
                           const msg_register_super& reg, const user_entry* user) {
    msg_register_super fwd = reg;
    fwd.sock = in.sender_sock;

    uint8_t pkt[MAX_DATAGRAM];
    std::size_t len = 0;
    encode_register_super(pkt, len, reply_header(in.cmn, MSG_TYPE_REGISTER_SUPER), fwd);
    if (comm.header_mode == HEADER_MODE_ENCRYPTED) {
        encrypt_static(comm, pkt, len, len);
        if (!comm.users.empty() && user && user->secret_cipher)
            append_auth_trailer(pkt, len, *user->secret_cipher);
    }
    try_broadcast(ctx, nullptr, reg.edge_mac, in.from_supernode, pkt, len, in.now);
}

}  // namespace

uint32_t approx_isqrt(uint32_t x) {
    const uint32_t r0 = isqrt_estimate(x);
    const uint64_t square = uint64_t{r0} * r0;
    const uint32_t d = square < x ? static_cast<uint32_t>(x - square) : 0;
    return r0 + isqrt_estimate(d) / 16;
}

int build_sn_list(const sn_context& ctx, const wire_sock& registrant, int64_t now, uint64_t r,
                  uint8_t* sn_list) {
    if (!ctx.federation) return 0;
    const peer_table& supernodes = ctx.federation->edges;
    const uint64_t n = supernodes.size();
    if (n == 0) return 0;

    // The window starts at a random place around the middle, nearer to it
    // more often than not, so that edges spread over the federation.
    r %= (n + 1) * (n + 1);
    const int64_t s = approx_isqrt(static_cast<uint32_t>(r)) / 2;
    int64_t offset = static_cast<int64_t>((n - 1) / 2) + ((r & 1) ? s : -s);
    if (offset < 0) offset = 0;
    if (offset > static_cast<int64_t>(n - 1)) offset = static_cast<int64_t>(n - 1);

    int count = 0;
    int64_t position = 0;
    for (const peer_entry& p : supernodes) {
        if (position++ < offset) continue;
        if (p.sockaddr.family == SOCK_FAMILY_NONE) continue;
        if (wire_sock_equal(p.sockaddr, registrant)) continue;
        if (now - p.last_seen >= 60) continue;
        if ((static_cast<std::size_t>(count) + 1) * SN_ENTRY_SIZE > SN_LIST_MAX_BYTES) break;
        sn_entry_write(sn_list + static_cast<std::size_t>(count) * SN_ENTRY_SIZE, p.sockaddr, p.mac);
        ++count;
    }
    return count;
}

void take_new_key_time(sn_context& ctx, uint32_t key_time, int64_t now) {
    qlog(LOG_DEBUG, "setting new key time");
    // The edges are told while the keys they hold still work.
    send_re_register_super(ctx);
    ctx.key_time = key_time;
    compute_dynamic_keys(ctx);
    int64_t unused_last_run = 0;
    refresh_federation(ctx, ctx.federation, unused_last_run, now, true);
}

int handle_register_super(sn_context& ctx, intake& in) {
    ++ctx.counters.reg_super;
    ctx.counters.last_reg_super = in.now;

    msg_register_super reg;
    std::size_t rem = in.remaining;
    std::size_t idx = in.position;
    decode_register_super(reg, in.cmn, in.buf, rem, idx);

    community_entry* comm = in.comm;
    if (comm && comm->header_mode == HEADER_MODE_ENCRYPTED &&
        !verify_sender_time_stamp(&comm->edges, in.sn, reg.edge_mac, in.stamp, 0)) {
        qlog(LOG_DEBUG, "dropped REGISTER_SUPER due to time stamp error");
        return -1;
    }

    if (!comm) {
        char name[COMMUNITY_NAME_SIZE];
        header_community_text(in.cmn, name);
        comm = admit_community(ctx, name);
        if (!comm) {
            qlog(LOG_INFO, "discarded registration with unallowed community '%s'", name);
            return -1;
        }
    }

    const user_entry* user = nullptr;
    if (!comm->users.empty()) {
        user = comm->users.find(reg.auth.token.data(), 32);
        if (user) {
            // trailer_check keeps the encrypted value: a NAK sends it back.
            if (user->secret_cipher) speck_block_encrypt(in.trailer_check.data(), *user->secret_cipher);
            if (!user->secret_cipher || in.len < in.trailer_check.size() ||
                std::memcmp(in.trailer_check.data(), in.buf + in.len - in.trailer_check.size(),
                            in.trailer_check.size()) != 0) {
                qlog(LOG_INFO, "Rx REGISTER_SUPER with wrong hash");
                return -1;
            }
        } else {
            qlog(LOG_INFO, "Rx REGISTER_SUPER from unknown user");
        }
    }

    if (reg.edge_mac == ctx.own_mac) {
        qlog(LOG_DEBUG, "Rx REGISTER_SUPER from self, ignoring");
        return -1;
    }

    msg_register_super_ack ack{};
    ack.cookie = reg.cookie;
    ack.src_mac = ctx.own_mac;
    if (!comm->is_federation && wants_address(reg)) {
        // On exhaustion the result stays 0/0, and that is what the edge gets.
        ipv4_net assigned{};
        assign_edge_address(*comm, reg.desc, assigned);
        ack.tap_addr = assigned.net_ip;
        ack.tap_prefix = assigned.net_prefix;
    }
    ack.reg_lifetime = 15;
    ack.sock = in.sender_sock;

    if (comm->is_federation) {
        int mode = MAY_ADD;
        if (peer_entry* sn = find_or_add_supernode(comm->edges, in.sender_sock, reg.edge_mac, mode)) {
            sn->last_seen = in.now;
            sn->fd = ctx.main_sock;
        }
    }

    uint8_t sn_list[SN_LIST_MAX_BYTES];
    const bool have_supernodes = ctx.federation && !ctx.federation->edges.empty();
    const uint64_t r = have_supernodes ? random_next() : 0;
    ack.sn_count = static_cast<uint8_t>(build_sn_list(ctx, in.sender_sock, in.now, r, sn_list));

    mac_text_buf mt;
    sock_text_buf st;
    qlog(LOG_DEBUG, "Rx REGISTER_SUPER for %s [%s]", mac_to_text(mt, reg.edge_mac),
         sock_to_text(st, &in.sender_sock));

    if (!comm->is_federation) {
        const bool no_create = in.from_supernode || mac_is_zero(reg.edge_mac);
        if (update_edge(ctx, in.cmn, reg, *comm, in.sender_sock, in.socket, ack.auth, no_create,
                        in.now) == EDGE_REJECTED) {
            send_nak(ctx, in, *comm, reg);
            return 0;
        }
    }

    // Forwarded by another supernode for an edge that lives there: remember
    // where it is and forget any record of it here. Only a federated
    // supernode we know may move an edge away from us.
    const uint16_t forwarded = FLAG_FROM_SUPERNODE | FLAG_SOCKET;
    if ((in.cmn.flags & forwarded) == forwarded && in.sn) {
        associate_remote_edge(*comm, reg.edge_mac, in.sender, in.sender_len, in.now);
        if (peer_entry* local = comm->edges.find(reg.edge_mac.data(), reg.edge_mac.size()))
            comm->edges.erase(local);
        return 0;
    }

    if (!mac_is_zero(reg.edge_mac)) forward_to_federation(ctx, in, *comm, reg, user);

    ack.key_time = 0;
    if (comm->is_federation) {
        if (reg.key_time > ctx.key_time) take_new_key_time(ctx, reg.key_time, in.now);
        ack.key_time = ctx.key_time;
    }

    uint8_t pkt[MAX_DATAGRAM];
    std::size_t len = 0;
    encode_register_super_ack(pkt, len, reply_header(in.cmn, MSG_TYPE_REGISTER_SUPER_ACK), ack,
                              sn_list);
    if (comm->header_mode == HEADER_MODE_ENCRYPTED) {
        encrypt_static(*comm, pkt, len, len);
        if (!comm->users.empty() && user && user->secret_cipher)
            append_auth_trailer(pkt, len, *user->secret_cipher);
    }
    send_datagram(ctx, in.socket, in.sender, in.sender_len, pkt, len);

    qlog(LOG_DEBUG, "Tx REGISTER_SUPER_ACK for %s [%s]", mac_to_text(mt, reg.edge_mac),
         sock_to_text(st, &in.sender_sock));
    return 0;
}
