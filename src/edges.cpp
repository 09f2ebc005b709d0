// Edge records: creating and refreshing them on registration, and the
// authentication that decides whether a registration may do so.
#include "qev/edges.h"

#include <cstring>

#include "qev/edge_index.h"
#include "qev/log.h"
#include "qev/block_cipher.h"
#include "qev/relay_view_feed.h"
#include "qev/timestamp.h"

namespace {

constexpr std::size_t PUBLIC_KEY_SIZE = 32;
constexpr std::size_t CHALLENGE_OFFSET = 32;
constexpr std::size_t BLOCK_SIZE = 16;

// The user whose public key is the first 32 bytes of the presented token.
// A user without a key schedule cannot be answered and counts as unknown.
const user_entry* find_user(const auth_token& presented, const community_entry& comm) {
    const user_entry* user = comm.users.find(presented.token.data(), PUBLIC_KEY_SIZE);
    if (!user || !user->secret_cipher) return nullptr;
    return user;
}

void set_announced(peer_entry& e, const common_header& cmn, const msg_register_super& reg) {
    if (cmn.flags & FLAG_SOCKET)
        e.announced_sockaddr = reg.sock;
    else
        e.announced_sockaddr.family = SOCK_FAMILY_NONE;
}

}  // namespace

void compute_user_answer(const auth_token& presented, const user_entry& user,
                         const community_entry& comm, auth_token& answer) {
    const speck_key_schedule& ks = *user.secret_cipher;
    answer = presented;

    uint8_t block[BLOCK_SIZE];
    std::memcpy(block, presented.token.data() + CHALLENGE_OFFSET, BLOCK_SIZE);
    speck_block_encrypt(block, ks);
    std::memcpy(answer.token.data(), block, BLOCK_SIZE);

    // Bytes 32..47 carry the dynamic key to the edge, wrapped so that only
    // the holder of the user's secret can take it out.
    std::memcpy(block, presented.token.data() + CHALLENGE_OFFSET, BLOCK_SIZE);
    speck_block_decrypt(block, ks);
    for (std::size_t i = 0; i < BLOCK_SIZE; ++i)
        block[i] = static_cast<uint8_t>(block[i] ^ comm.dyn_key[i] ^ user.shared_secret[i]);
    speck_block_encrypt(block, ks);
    std::memcpy(answer.token.data() + CHALLENGE_OFFSET, block, BLOCK_SIZE);
}

int authenticate_new_edge(const auth_token& presented, auth_token& answer,
                          const community_entry& comm) {
    bool has_users = !comm.users.empty();
    // A community with users takes nothing but user logins, and one without
    // users has nobody to log in as.
    if ((presented.scheme == AUTH_USER_PASSWORD) != has_users) return -1;

    if (presented.scheme == AUTH_NONE || presented.scheme == AUTH_FIXED_TOKEN) {
        answer = auth_token{};
        return 0;
    }
    if (presented.scheme > AUTH_USER_PASSWORD) return -1;

    const user_entry* user = find_user(presented, comm);
    if (!user) return -1;
    compute_user_answer(presented, *user, comm, answer);
    return 0;
}

int authenticate_known_edge(const auth_token& stored, const auth_token& presented,
                            auth_token* answer, const community_entry& comm) {
    if (stored.scheme == AUTH_NONE) {
        if (answer) *answer = auth_token{};
        return 0;
    }
    if (stored.scheme == AUTH_FIXED_TOKEN && presented.scheme == AUTH_FIXED_TOKEN) {
        if (answer) *answer = auth_token{};
        return stored == presented ? 0 : -1;
    }
    if (stored.scheme == AUTH_USER_PASSWORD && presented.scheme == AUTH_USER_PASSWORD) {
        if (comm.users.empty()) return -1;
        const user_entry* user = find_user(presented, comm);
        if (!user) return -1;
        if (answer) compute_user_answer(presented, *user, comm, *answer);
        return 0;
    }
    return -1;
}

namespace {

// The record of a registering edge: by its MAC address, or else the record
// of an edge that comes back under a new MAC with the address it had
// (`take_over`). An address of 0 is an edge that has none yet and asks for
// one: it is nobody's record.
peer_entry* find_edge_record(community_entry& comm, const msg_register_super& reg, bool& take_over) {
    take_over = false;
    if (peer_entry* edge = comm.edges.find(reg.edge_mac.data(), reg.edge_mac.size())) return edge;
    if (reg.tap_addr == 0) return nullptr;
    peer_entry* edge = first_edge_with_address(comm.edges, reg.tap_addr);
    take_over = edge != nullptr;
    return edge;
}

edge_update refresh_known_edge(community_entry& comm, peer_entry& edge, const common_header& cmn,
                               const msg_register_super& reg, const wire_sock& sender, int sock, int64_t now) {
    mac_text_buf mac_text;
    sock_text_buf sock_text;
    edge_update result;
    if (same_endpoint(sender, edge.sockaddr)) {
        edge.cookie = reg.cookie;
        qlog(LOG_DEBUG, "edge unchanged %s ==> %s", mac_to_text(mac_text, reg.edge_mac),
             sock_to_text(sock_text, &sender));
        result = EDGE_SAME_SOCKET;
    } else {
        const wire_sock was = edge.sockaddr;
        edge.sockaddr = sender;
        edge.fd = sock;
        edge.cookie = reg.cookie;
        set_announced(edge, cmn, reg);
        relay_view_peer_moved(comm.edges, edge, was);
        qlog(LOG_INFO, "updated edge  %s ==> %s", mac_to_text(mac_text, reg.edge_mac),
             sock_to_text(sock_text, &sender));
        result = EDGE_MOVED;
    }
    edge.last_seen = now;
    return result;
}

void create_edge(const sn_context& ctx, community_entry& comm, const common_header& cmn,
                 const msg_register_super& reg, const wire_sock& sender, int sock, int64_t now) {
    comm.edges.add([&](peer_entry& e) {
        e.mac = reg.edge_mac;
        e.tunnel_ip = ipv4_net{reg.tap_addr, reg.tap_prefix};
        e.desc = reg.desc;
        e.sockaddr = sender;
        e.fd = sock;
        set_announced(e, cmn, reg);
        e.cookie = reg.cookie;
        e.auth = reg.auth;
        // -M: a fixed token is kept but no longer checked.
        if (ctx.spoofing_check_off && e.auth.scheme == AUTH_FIXED_TOKEN) e.auth.scheme = AUTH_NONE;
        e.purgeable = 1;
        e.last_seen = now;
        e.last_time_stamp = initial_peer_time_stamp();
    });
    mac_text_buf mac_text;
    sock_text_buf sock_text;
    qlog(LOG_INFO, "created edge  %s ==> %s", mac_to_text(mac_text, reg.edge_mac),
         sock_to_text(sock_text, &sender));
}

}  // namespace

edge_update update_edge(sn_context& ctx, const common_header& cmn, const msg_register_super& reg,
                        community_entry& comm, const wire_sock& sender, int sock, auth_token& answer,
                        bool no_create, int64_t now) {
    mac_text_buf mac_text;
    sock_text_buf sock_text;
    qlog(LOG_DEBUG, "update_edge for %s [%s]", mac_to_text(mac_text, reg.edge_mac), sock_to_text(sock_text, &sender));

    bool take_over = false;
    if (peer_entry* edge = find_edge_record(comm, reg, take_over)) {
        // The registration has to pass the record's own authentication before
        // it may move the record to its MAC address; otherwise anybody could
        // steal another edge's record by naming its address.
        if (authenticate_known_edge(edge->auth, reg.auth, &answer, comm) != 0) {
            qlog(LOG_INFO, "authentication failed");
            return EDGE_REJECTED;
        }
        if (take_over) comm.edges.rekey(edge, [&](peer_entry& e) { e.mac = reg.edge_mac; });
        return refresh_known_edge(comm, *edge, cmn, reg, sender, sock, now);
    }

    if (authenticate_new_edge(reg.auth, answer, comm) != 0) {
        qlog(LOG_INFO, "authentication failed");
        return EDGE_REJECTED;
    }
    if (!no_create) create_edge(ctx, comm, cmn, reg, sender, sock, now);
    return EDGE_NEW;
}
