// Encrypted message headers: per-community keys, encryption with a time
// stamp and checksum, and decryption by trying a community's keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qev/sn_context.h"
#include "qev/block_cipher.h"
#include "qev/timestamp.h"

// Marks a correctly decrypted header (upper half of the length word).
constexpr uint16_t HEADER_MAGIC = 0x71E5;

// 0, or -1 (logged, buffer unchanged) when packet_len < 24.
int packet_header_encrypt(uint8_t* buf, uint16_t header_len, uint16_t packet_len,
                          const speck_key_schedule& hdr_key, const speck_key_schedule& iv_key,
                          time_stamp stamp);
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
void encrypt_dynamic(community_entry& comm, uint8_t* buf, std::size_t header_len,
                     std::size_t packet_len);
