#include "user_keys.h"

#include <cstring>

#include "qev/curve25519.h"
#include "qev/hash.h"

namespace {

// X25519 takes the coordinate in little-endian order: first byte 9, the other 31 zero.
const key_bytes BASE_POINT = {9};

// `b` is a plain pointer so that the 32-byte shared secret can be passed too; only its first 16
// bytes are read.
block_bytes xor_blocks(const block_bytes& a, const uint8_t* b) {
    block_bytes out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
    return out;
}

}  // namespace

key_bytes private_key_from(const std::string& seed) {
    key_bytes k{};
    hash256(k.data(), seed.data(), static_cast<uint32_t>(seed.size()));
    return k;
}

key_bytes public_key_of(const key_bytes& private_key) {
    key_bytes pub{};
    x25519(pub.data(), private_key.data(), BASE_POINT.data());
    return pub;
}

std::string key_text(const key_bytes& key) {
    static const char ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+-";
    std::string out;
    // 256 key bits and 2 zero bits make 43 characters of 6 bits.
    for (std::size_t c = 0; c < 43; ++c) {
        unsigned v = 0;
        for (std::size_t b = 0; b < 6; ++b) {
            // Character 1 takes bits 6..11, the last two of key[0] and the first four of key[1].
            // Character 42 takes bits 252..257, of which 256 and 257 lie past the key and become
            // zeros.
            std::size_t bit = c * 6 + b;
            unsigned set = bit < 256 ? (key[bit / 8] >> (7 - bit % 8)) & 1u : 0u;
            v = (v << 1) | set;
        }
        out += ALPHABET[v];
    }
    return out;
}

key_bytes supernode_private_key(const std::string& federation) {
    // "*abc" gives "abc"; the first character is dropped whatever it is. An empty name is passed
    // through, since substr(1) would throw on it.
    const std::string name = federation.empty() ? federation : federation.substr(1);
    key_bytes k{};
    hash256(k.data(), name.data(), static_cast<uint32_t>(name.size()));
    hash256(k.data(), k.data(), static_cast<uint32_t>(k.size()));
    return k;
}

key_bytes supernode_public_key(const std::string& federation) {
    return public_key_of(supernode_private_key(federation));
}

block_bytes challenge_of(uint8_t seed) {
    block_bytes c{};
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return c;
}

user_identity make_user(const std::string& name, const key_bytes& private_key, const std::string& federation) {
    user_identity u;
    u.name = name;
    u.private_key = private_key;
    u.public_key = public_key_of(private_key);
    u.public_text = key_text(u.public_key);
    const key_bytes sn_public = supernode_public_key(federation);
    x25519(u.shared_secret.data(), private_key.data(), sn_public.data());
    // The hash replaces the raw X25519 result in place, so it has to come before the cipher setup,
    // which must use the hashed bytes.
    hash256(u.shared_secret.data(), u.shared_secret.data(), static_cast<uint32_t>(u.shared_secret.size()));
    speck_key_setup(u.secret_cipher, u.shared_secret.data());
    return u;
}

std::string user_line(const user_identity& user) {
    return "* " + user.name + " " + user.public_text;
}

auth_token user_token(const user_identity& user, const block_bytes& challenge) {
    auth_token a{};
    a.scheme = AUTH_USER_PASSWORD;
    a.token_size = 48;
    std::memcpy(a.token.data(), user.public_key.data(), 32);
    // 32 key bytes and 16 challenge bytes fill the 48 of token_size. decode_user_answer reads the
    // challenge back from offset 32.
    std::memcpy(a.token.data() + 32, challenge.data(), 16);
    return a;
}

block_bytes user_trailer(const user_identity& user, const uint8_t* data, std::size_t len) {
    block_bytes t{};
    hash128(t.data(), data, static_cast<uint32_t>(len));
    speck_block_encrypt(t.data(), user.secret_cipher);
    return t;
}

user_answer decode_user_answer(const user_identity& user, const auth_token& presented, const auth_token& answer) {
    user_answer r;
    // The checks stop at the first mismatch, leaving dyn_key all zero, so look at `problem` before
    // using the key.
    if (answer.scheme != presented.scheme || answer.token_size != presented.token_size) {
        r.problem = "scheme/size " + std::to_string(answer.scheme) + "/" + std::to_string(answer.token_size) +
                    " instead of " + std::to_string(presented.scheme) + "/" + std::to_string(presented.token_size);
        return r;
    }
    block_bytes challenge{};
    std::memcpy(challenge.data(), presented.token.data() + 32, 16);
    block_bytes expected = challenge;
    speck_block_encrypt(expected.data(), user.secret_cipher);
    if (std::memcmp(answer.token.data(), expected.data(), 16) != 0) {
        r.problem = "bytes 0..15 are not the encrypted challenge";
        return r;
    }
    if (std::memcmp(answer.token.data() + 16, presented.token.data() + 16, 16) != 0) {
        r.problem = "bytes 16..31 are not echoed";
        return r;
    }
    block_bytes decrypted_challenge = challenge;
    speck_block_decrypt(decrypted_challenge.data(), user.secret_cipher);
    block_bytes inner{};
    std::memcpy(inner.data(), answer.token.data() + 32, 16);
    speck_block_decrypt(inner.data(), user.secret_cipher);
    // XOR with the same two values cancels them. For one byte with D(challenge) 0x0F, secret 0x30
    // and key 0xA5, inner is 0x9A; 0x9A ^ 0x0F ^ 0x30 gives 0xA5 again.
    r.dyn_key = xor_blocks(xor_blocks(inner, decrypted_challenge.data()), user.shared_secret.data());
    return r;
}
