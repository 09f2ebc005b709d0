// One community's header keys tried on an encrypted datagram: the steps of
// trial decryption that depend only on the datagram and the keys, shared by
// the context's intake and the relay workers' view path, whichever record
// holds the keys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qev/block_cipher.h"
#include "qev/header_encryption.h"
#include "qev/relay_frame.h"
#include "qev/timestamp.h"
#include "qev/wire_types.h"

// A community's two pairs; a pair with either key missing is not there.
struct key_pairs {
    const speck_key_schedule* hdr_static = nullptr;
    const speck_key_schedule* iv_static = nullptr;
    const speck_key_schedule* hdr_dynamic = nullptr;
    const speck_key_schedule* iv_dynamic = nullptr;

    bool has_dynamic() const { return hdr_dynamic && iv_dynamic; }
    bool has_static() const { return hdr_static && iv_static; }
};

// What one datagram's trial decryption has found so far.
struct trial_state {
    explicit trial_state(std::size_t len)
        : whole(static_cast<uint16_t>(len)),
          // The trailer of registrations with users is not covered by the
          // checksum.
          without_trailer(static_cast<uint16_t>(len >= AUTH_TRAILER_SIZE ? len - AUTH_TRAILER_SIZE : 0)) {}
    uint16_t whole;
    uint16_t without_trailer;
    // A community before the one in hand had its static pair tried: that
    // is when the trailer hash is taken, even if a later dynamic pair fits.
    bool static_step_passed = false;
    key_used_kind key_used = KEY_USED_PLAIN;
    uint32_t header_len = 0;
    // Of the pair that fitted: its stamp, hash64 of the plain datagram's
    // first checked_len bytes, and the relayed head's checksum taken ahead.
    time_stamp stamp = 0;
    uint64_t checked_digest = 0;
    std::size_t checked_len = 0;
    relay_ahead ahead;
    uint8_t plain[MAX_DATAGRAM];
};

// One pair on the datagram `buf` (t.whole bytes, from `sender`) after its
// header key's probe gave `probed`: the dynamic pair over the whole of it,
// the static pair without the trailer. The plain header is left in
// t.plain; the datagram itself is not changed.
bool trial_pair_fits(const uint8_t* buf, const wire_sock& sender, const char name[20], const key_pairs& keys,
                     key_used_kind pair, uint32_t probed, trial_state& t);

// One community's keys on the datagram: the dynamic pair, then the static.
bool trial_keys_fit(const uint8_t* buf, const wire_sock& sender, const char name[20], const key_pairs& keys,
                    trial_state& t);

// The datagram belongs to the community whose keys fitted: with
// `hash_due`, the trailer hash of the bytes as received into trailer_check
// first, then the plain header into the datagram.
void trial_write_back(uint8_t* buf, const trial_state& t, bool hash_due, uint8_t trailer_check[AUTH_TRAILER_SIZE]);
