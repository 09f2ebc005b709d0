// The edge's side of user authentication, for integration tests: a user's key
// pair and its text form for the community list, the supernode's public key
// as every edge derives it from the federation name, the shared secret with
// its cipher, the REGISTER_SUPER token and trailer, and recovering the
// community's dynamic key from the supernode's answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "qev/block_cipher.h"
#include "qev/wire_types.h"

using key_bytes = std::array<uint8_t, 32>;
using block_bytes = std::array<uint8_t, 16>;

// A private key made from a seed text (its hash256), so that every run uses
// the same keys.
key_bytes private_key_from(const std::string& seed);
// X25519 of the private key with the base point 9.
key_bytes public_key_of(const key_bytes& private_key);
// The 43-character form of a key that the community list holds: 6 bits per
// character, most significant first, over 0-9 A-Z a-z + -; the last
// character carries 4 key bits and 2 zero bits.
std::string key_text(const key_bytes& key);

// The supernode's key pair for a federation name as written with its leading
// '*': the private key is hash256 of hash256 of the name without that first
// character.
key_bytes supernode_private_key(const std::string& federation);
key_bytes supernode_public_key(const std::string& federation);

struct user_identity {
    std::string name;
    key_bytes private_key{};
    key_bytes public_key{};
    std::string public_text;  // key_text(public_key)
    // hash256 of X25519(private key, the supernode's public key): the same
    // secret the supernode computes from the public key.
    key_bytes shared_secret{};
    speck_key_schedule secret_cipher{};  // keyed with shared_secret[0..15]
};

user_identity make_user(const std::string& name, const key_bytes& private_key, const std::string& federation);
// "* name key-text", a user line of the community list.
std::string user_line(const user_identity& user);

// A challenge of the edge's own making, different for each seed.
block_bytes challenge_of(uint8_t seed);

// AUTH_USER_PASSWORD with the 32-byte public key and the 16-byte challenge.
auth_token user_token(const user_identity& user, const block_bytes& challenge);
// The authentication trailer over `len` bytes (an already header-encrypted
// message): hash128 of them, encrypted as one block with the user's cipher.
block_bytes user_trailer(const user_identity& user, const uint8_t* data, std::size_t len);

// What the supernode's answer to a user token says. `problem` is empty when
// the answer is what the user can accept: the presented scheme and size,
// bytes 0..15 the challenge encrypted with the user's cipher, bytes 16..31
// echoed. Bytes 32..47 then give the dynamic key: they are the encryption of
// D(challenge) XOR dyn_key XOR shared_secret[0..15].
struct user_answer {
    std::string problem;
    block_bytes dyn_key{};
};
user_answer decode_user_answer(const user_identity& user, const auth_token& presented, const auth_token& answer);
