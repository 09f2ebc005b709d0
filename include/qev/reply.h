// The tail of every message the supernode builds in a community: the header
// encrypted with the community's static or dynamic pair and a fresh stamp,
// then, in communities with users, the trailer that goes with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "qev/block_cipher.h"
#include "qev/received.h"
#include "qev/sn_context.h"
#include "qev/wire.h"

enum class header_keys { static_pair, dynamic_pair };

// What follows an encrypted message in a community with users: the user's
// proof over the message made with `proof`, or else `echo` sent back as it
// came (a refusal is checked against the trailer the edge sent itself).
struct auth_trailer {
    const speck_key_schedule* proof = nullptr;
    const std::array<uint8_t, AUTH_TRAILER_SIZE>* echo = nullptr;
};

// A message being built: the buffer it is encoded into and its length.
struct outgoing {
    uint8_t buf[MAX_DATAGRAM];
    std::size_t len = 0;
};

// Encrypts the whole message's header in `comm` and appends the trailer;
// nothing when comm is nullptr or uses plain headers.
void seal(outgoing& out, community_entry* comm, header_keys keys, const auth_trailer& trailer = {});

// The user's proof over a message as it goes on the wire: its hash, encrypted
// with the key the user shares with us, appended at buf[len].
void append_auth_trailer(uint8_t* buf, std::size_t& len, const speck_key_schedule& key);

// Sends the message back to where the datagram of `in` came from.
void reply_to_sender(sn_context& ctx, const intake& in, const outgoing& out);
