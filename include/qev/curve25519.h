// X25519 Diffie-Hellman function over Curve25519.
#pragma once

#include <cstdint>

// out = X25519(scalar, u). The scalar is clamped (low 3 bits and bit 255
// cleared, bit 254 set) and the top bit of u is ignored. Runs in time that
// does not depend on the scalar or u. An all-zero result is not rejected.
// out may alias scalar or u.
void x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]);
