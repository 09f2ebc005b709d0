// Encrypted message headers: per-community keys, encryption with a time
// stamp and checksum, and decryption by trying a community's keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qev/block_cipher.h"
#include "qev/timestamp.h"

// The community record (sn_context.h) for the functions over it at the end;
// the rest is pure, for every thread.
struct community_entry;

// A datagram of at least 24 bytes carries a plain header when its version
// byte is 3, the last name byte is 0, the type is at most 11 and no flag bit
// from 0x0080 up is set; anything else is taken for an encrypted header.
bool is_plain_header(const uint8_t* buf, std::size_t len);

// Marks a correctly decrypted header (upper half of the length word).
constexpr uint16_t HEADER_MAGIC = 0x71E5;

// 0, or -1 (logged, buffer unchanged) when packet_len < 24.
int packet_header_encrypt(uint8_t* buf, uint16_t header_len, uint16_t packet_len,
                          const speck_key_schedule& hdr_key, const speck_key_schedule& iv_key,
                          time_stamp stamp);
// packet_header_encrypt with the checksum's hash64 of buf[0, packet_len)
// already taken (`digest`), for a caller that took it together with other work.
int packet_header_seal(uint8_t* buf, uint16_t header_len, uint16_t packet_len,
                       const speck_key_schedule& hdr_key, const speck_key_schedule& iv_key,
                       time_stamp stamp, uint64_t digest);
// 1 with *stamp filled and buf turned back into its plain form, or 0.
int packet_header_decrypt(uint8_t* buf, uint16_t packet_len, const char community_name[20],
                          const speck_key_schedule& hdr_key, const speck_key_schedule& iv_key,
                          time_stamp* stamp);

// packet_header_decrypt in its steps, for a caller that tries several key
// pairs on one datagram:
// The header length that `hdr_key` reads from the length word of an
// encrypted datagram of at least 20 bytes; with a wrong key almost never a
// possible one. The same key on the same bytes gives the same length.
uint32_t header_probe(const uint8_t* buf, const speck_key_schedule& hdr_key);
// header_probe under PROBE_LANES keys at once, much cheaper than one by one.
constexpr int PROBE_LANES = 4;
void header_probe4(const uint8_t* buf, const speck_key_schedule* const keys[PROBE_LANES],
                   uint32_t header_lens[PROBE_LANES]);
// The header keys of PROBE_LANES probes side by side, round by round, so
// that a walk over many of them reads memory in the order it lies.
constexpr int PROBE_ROUNDS = 32;
static_assert(sizeof(speck_key_schedule::round_keys) == PROBE_ROUNDS * sizeof(uint64_t));
struct probe_keys {
    uint64_t round_keys[PROBE_ROUNDS][PROBE_LANES];
};
// Puts hdr_key into `lane` of `keys`.
void probe_keys_set(probe_keys& keys, int lane, const speck_key_schedule& hdr_key);
// header_probe4 under the keys packed in `keys`.
void header_probe4(const uint8_t* buf, const probe_keys& keys, uint32_t header_lens[PROBE_LANES]);
// Whether a probed header length is possible in a datagram of packet_len
// bytes; if not, decryption with that key and length fails silently.
bool header_probe_fits(uint32_t header_len, uint32_t packet_len);
// Decrypts a copy of the header into scratch (header_len bytes, at most
// MAX_DATAGRAM) after a probe gave header_len: 1 with *stamp filled when the checksum holds, else
// 0 (logged). buf is left as it is.
int packet_header_check(const uint8_t* buf, uint16_t packet_len, uint32_t header_len,
                        const char community_name[20], const speck_key_schedule& hdr_key,
                        const speck_key_schedule& iv_key, time_stamp* stamp, uint8_t* scratch);
// packet_header_check in its two steps, for a caller that wants to look at
// the plain header before the checksum is taken:
// What the IV block says once decrypted.
struct header_words {
    uint32_t checksum = 0;
    uint32_t masked_high = 0;
    uint32_t stamp_low = 0;
};
// The plain header (community name restored) into scratch; false, silently,
// when header_len is not possible in packet_len bytes.
bool packet_header_open(const uint8_t* buf, uint16_t packet_len, uint32_t header_len,
                        const char community_name[20], const speck_key_schedule& hdr_key,
                        const speck_key_schedule& iv_key, uint8_t* scratch, header_words& words);
// header_probe of buf under hdr_key into header_len, and when that length
// is possible, packet_header_open with it: fewer rounds one after the other
// than the two steps, for a caller that expects the key to fit.
bool packet_header_probe_open(const uint8_t* buf, uint16_t packet_len,
                              const char community_name[20], const speck_key_schedule& hdr_key,
                              const speck_key_schedule& iv_key, uint8_t* scratch,
                              header_words& words, uint32_t& header_len);
// A second message hashed in the same pass as the checksum: `head`, then the
// datagram's plain bytes from `from` to packet_len. Nothing when `from` lies
// past the end; `done` tells whether `digest` was taken and the check held.
struct hash_companion {
    const uint8_t* head = nullptr;
    uint32_t head_len = 0;
    uint32_t from = 0;
    uint64_t digest = 0;
    bool done = false;
};
// The checksum of an opened header: 1 with *stamp and *digest (the hash64 of
// the whole plain datagram; either may be nullptr) filled when it holds, else
// 0 (logged). companion may be nullptr.
int packet_header_verify(const uint8_t* buf, uint16_t packet_len, uint32_t header_len,
                         const uint8_t* scratch, const header_words& words, time_stamp* stamp,
                         uint64_t* digest, hash_companion* companion);
// Puts the plain header of a passed check into the datagram.
void packet_header_write_back(uint8_t* buf, const uint8_t* scratch, uint32_t header_len);

// Whether both schedules were made from the same key.
bool same_key_schedule(const speck_key_schedule& a, const speck_key_schedule& b);

// Keys the schedule in slot with key, creating it when the slot is empty.
void key_slot(std::unique_ptr<speck_key_schedule>& slot, const uint8_t key[16]);

// Keys the community's four header key schedules from its name (creating them
// when absent).
void header_key_setup(community_entry& comm);

// Encrypts a message the supernode sends in `comm` with its static or
// dynamic pair and a fresh stamp; does nothing when the community does not
// use encrypted headers (or has no keys).
void encrypt_static(community_entry& comm, uint8_t* buf, std::size_t header_len,
                    std::size_t packet_len);
// `digest`, when given, is hash64 of buf[0, packet_len), taken ahead.
// header_seal_dynamic is its part that any holder of the keys shares.
void encrypt_dynamic(community_entry& comm, uint8_t* buf, std::size_t header_len,
                     std::size_t packet_len, const uint64_t* digest = nullptr);
// A message sealed with a dynamic pair and a fresh stamp: `digest`, when
// given, is hash64 of buf[0, packet_len), taken ahead; `stamp` 0: a fresh
// one from the generator.
void header_seal_dynamic(const speck_key_schedule& hdr_key, const speck_key_schedule& iv_key, uint8_t* buf,
                         std::size_t header_len, std::size_t packet_len, const uint64_t* digest,
                         time_stamp stamp = 0);
