// The relayed forms of PACKET and REGISTER: what the supernode puts before a
// payload it passes on, where that lands in the room before a received
// datagram, and the checksum of it taken ahead during trial decryption.
// Pure functions of their arguments, shared by the context's handlers and
// the relay workers' view path, so that both relay the same bytes.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "qev/timestamp.h"
#include "qev/wire.h"
#include "qev/wire_types.h"

// Which pair of keys, if any, took the header out of its encrypted form.
enum key_used_kind : int { KEY_USED_PLAIN = 0, KEY_USED_STATIC = 1, KEY_USED_DYNAMIC = 2 };

// Registrations in communities with users end in a 16-byte trailer that the
// header checksum does not cover.
constexpr std::size_t AUTH_TRAILER_SIZE = 16;

// The most bytes a relayed PACKET puts before its payload: the common
// header, two MACs, an IPv6 socket and two descriptors.
constexpr std::size_t RELAYED_HEAD_MAX = COMMON_HEADER_SIZE + 6 + 6 + 20 + 1 + 1;

// A rebuilt REGISTER is its header and body alone: cookie, two MACs, an
// IPv6 socket at most, tap_addr, tap_prefix and desc.
constexpr std::size_t REGISTER_REBUILT_MAX = COMMON_HEADER_SIZE + 4 + 6 + 6 + 20 + 4 + 1 + 16;
static_assert(REGISTER_REBUILT_MAX <= MAX_DATAGRAM, "a rebuilt REGISTER always fits the relay buffer");

// In communities with users the first payload bytes of a frame are encrypted
// with its header.
constexpr std::size_t USER_PAYLOAD_COVERED = 16;

// The checksum of a relayed PACKET's encrypted header, taken ahead, in the
// same pass over the payload as the received header's checksum: valid for
// a frame of exactly `head` followed by the datagram's bytes from `from` to
// `end`.
struct relay_ahead {
    bool valid = false;
    uint32_t head_len = 0;
    uint32_t from = 0;
    uint32_t end = 0;
    uint64_t digest = 0;
    std::array<uint8_t, RELAYED_HEAD_MAX> head{};
};

// What an intake learned about one datagram of the main port: the same for
// the context's path and the relay workers' view path, but for the records
// its community and its sending supernode are (the tables' or the view's).
template <class Community, class Supernode>
struct datagram_intake {
    uint8_t* buf = nullptr;  // the datagram, its header decrypted in place
    std::size_t len = 0;
    std::size_t headroom = 0;  // writable bytes before buf, where a relayed header may grow
    const struct sockaddr* sender = nullptr;
    socklen_t sender_len = 0;
    wire_sock sender_sock{};
    int socket = -1;
    int64_t now = 0;
    common_header cmn{};  // ttl already decremented when a handler sees it
    std::size_t position = 0;   // where the body starts in buf
    std::size_t remaining = 0;  // bytes from there to the end
    Community* comm = nullptr;
    key_used_kind key_used = KEY_USED_PLAIN;
    time_stamp stamp = 0;
    std::array<uint8_t, AUTH_TRAILER_SIZE> trailer_check{};
    // hash64 of buf[0, checked_len) in its plain form, from the header's
    // checksum; checked_len 0: none taken.
    uint64_t checked_digest = 0;
    std::size_t checked_len = 0;
    relay_ahead ahead;
    bool from_supernode = false;
    Supernode* sn = nullptr;  // the sender's record when a federated supernode sent it
};

// Broadcast, IPv4 multicast (01:00:5E with the top bit of byte 3 clear) and
// IPv6 multicast (33:33) destinations.
bool is_multicast_mac(const mac_address& mac);

// Header and body of a PACKET with the socket field: src_mac, dst_mac, the
// socket, descriptor1 and descriptor2.
std::size_t packet_head_size(const wire_sock& sock);

// The payload bytes encrypted with a relayed frame's header: the first ones
// in communities with users, none elsewhere.
inline std::size_t covered_payload(bool has_users, std::size_t payload_len) {
    if (!has_users) return 0;
    return payload_len < USER_PAYLOAD_COVERED ? payload_len : USER_PAYLOAD_COVERED;
}

// The header of a message relayed from an edge: from a supernode, with the
// sender's socket.
common_header relayed_header(const common_header& received);

// Where a relayed frame with a header of `head` bytes starts: the header
// ends where the payload lies, growing into the `headroom` writable bytes
// before the datagram `buf` of `len` bytes, so that the payload stays where
// it arrived. The encoder writes from the decoded fields, never from the
// bytes it overwrites. A datagram without enough room before it is put
// together in `spare` instead.
uint8_t* relayed_frame_start(uint8_t* buf, std::size_t len, std::size_t headroom, std::size_t payload_len,
                             std::size_t head, uint8_t (&spare)[MAX_DATAGRAM]);

// The header and body of a PACKET from an edge as relayed: the sender's
// address added. Returns its length.
std::size_t relayed_packet_head(uint8_t* out, const common_header& received, const msg_packet& pkt,
                                const wire_sock& sender);

// A REGISTER from an edge as relayed, rebuilt into `out` (REGISTER_REBUILT_MAX
// bytes at most): the sender's address added, nothing after the body carried
// over. Returns its length.
std::size_t relayed_register(uint8_t* out, const common_header& received, const msg_register& reg,
                             const wire_sock& sender);

// A PACKET from an edge as relayed: `frame` (`len` bytes, its header
// `head_len` of them) written where relayed_frame_start puts it, the
// sender's address added.
struct relayed_packet {
    uint8_t* frame = nullptr;
    std::size_t len = 0;
    std::size_t head_len = 0;
};
// Builds it from the datagram `buf` (`len` bytes, `headroom` writable ones
// before it) whose payload starts at `payload_at`; false (nothing written)
// when it would be too large to relay.
bool relay_packet_from_edge(uint8_t* buf, std::size_t len, std::size_t headroom, std::size_t payload_at,
                            const common_header& received, const msg_packet& pkt, const wire_sock& sender,
                            uint8_t (&spare)[MAX_DATAGRAM], relayed_packet& out);

// The checksum taken ahead for a relayed frame of `head_len` bytes at `out`
// followed by the payload from `payload_at` of a datagram of `len` bytes, if
// it was taken for these very bytes; else nullptr.
const uint64_t* digest_ahead(const relay_ahead& ahead, std::size_t len, const uint8_t* out, std::size_t head_len,
                             std::size_t payload_at);

// What a PACKET relayed from an edge at `sender` would put before the
// payload, from `plain` (the first `len` bytes of a datagram in its plain
// form): ahead.head, head_len and from (where the payload starts) filled
// and valid set, or valid false when the datagram is no PACKET relayed so.
void relay_head_ahead(const uint8_t* plain, std::size_t len, const wire_sock& sender, relay_ahead& ahead);

// The answers to peer queries, as both paths send them before sealing. A
// PONG to a PING in `community`: our MAC, where the asker was seen, our
// load, uptime and version. Returns the length written into out
// (MAX_DATAGRAM bytes).
std::size_t encode_pong(uint8_t* out, const std::array<char, 20>& community, const mac_address& own_mac,
                        const wire_sock& asker, uint32_t load, uint32_t uptime,
                        const std::array<char, 20>& version);
// A PEER_INFO that tells the asker where the target is (and where it
// announced itself, when it did).
std::size_t encode_peer_description(uint8_t* out, const std::array<char, 20>& community, const mac_address& asker,
                                    const mac_address& target, const wire_sock& sock, const wire_sock& announced);
