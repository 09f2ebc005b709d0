// Users' public keys and the keys derived from them.
#pragma once

#include <cstdint>

#include "qev/auth_keys.h"
#include "qev/sn_context.h"

// Decodes the 6-bit text form of a key (0-9, A-Z, a-z, '+' or '<', '-' or
// '>'), most significant bits first, into floor(6 * n / 8) bytes for a text
// of n characters; out must have room for them. Characters outside the
// alphabet are reported and count as zero bits.
void ascii_to_bin(uint8_t* out, const char* text);

// The supernode's private key and every user's shared secret and cipher.
void compute_shared_secrets(sn_context& ctx);
// The derivations themselves, compute_dynamic_keys among them, are declared
// in auth_keys.h, which comes with this header.
