// Sealing and answering: what every message the supernode builds goes
// through before it leaves.
#include "qev/reply.h"

#include <cstring>

#include "qev/hash.h"
#include "qev/header_encryption.h"
#include "qev/send.h"

// Hashes the first len bytes, encrypts the digest in place and appends it, so buf needs
// AUTH_TRAILER_SIZE free bytes beyond len.
void append_auth_trailer(uint8_t* buf, std::size_t& len, const speck_key_schedule& key) {
    uint8_t trailer[AUTH_TRAILER_SIZE];
    hash128(trailer, buf, static_cast<uint32_t>(len));
    speck_block_encrypt(trailer, key);
    std::memcpy(buf + len, trailer, sizeof trailer);
    len += sizeof trailer;
}

void seal(outgoing& out, community_entry* comm, header_keys keys, const auth_trailer& trailer) {
    if (!comm || comm->header_mode != HEADER_MODE_ENCRYPTED) return;
    if (keys == header_keys::static_pair)
        encrypt_static(*comm, out.buf, out.len, out.len);
    else
        encrypt_dynamic(*comm, out.buf, out.len, out.len);
    // Header encryption has to come first: the proof then hashes the bytes as they are sent,
    // encrypted header included.
    if (comm->users.empty()) return;
    if (trailer.proof) {
        append_auth_trailer(out.buf, out.len, *trailer.proof);
    } else if (trailer.echo) {
        // The echo goes out as it stands, with no new hash; send_nak passes the trailer_check that
        // user_proof_holds may already have encrypted. With neither proof nor echo, nothing is
        // appended.
        std::memcpy(out.buf + out.len, trailer.echo->data(), trailer.echo->size());
        out.len += trailer.echo->size();
    }
}

void reply_to_sender(sn_context& ctx, const intake& in, const outgoing& out) {
    queue_datagram(ctx, in.socket, in.sender, in.sender_len, out.buf, out.len);
}
