// The supernodes a REGISTER_SUPER_ACK lists: the ones we list, and the ones
// an ACK lists to us.
#pragma once

#include <array>
#include <cstdint>

#include "qev/received.h"
#include "qev/sn_context.h"

// Approximate square root with the two constant tables (not exact).
uint32_t approx_isqrt(uint32_t x);
// Its tables: floor(32768 * sqrt(1 + i/32)), and by bit length b,
// floor(sqrt(2^(b-1))) (0 for b = 0).
extern const std::array<uint32_t, 32> ISQRT_MANTISSA;
extern const std::array<uint32_t, 33> ISQRT_SCALE;
// The window of federated supernodes listed in a REGISTER_SUPER_ACK; returns
// the number of 26-byte entries written into sn_list (at most 44). r is the
// pseudo-random value that places the window.
int build_sn_list(const sn_context& ctx, const wire_sock& registrant, int64_t now, uint64_t r,
                  uint8_t* sn_list);
// The supernodes an accepted ACK lists: new ones (dormant) are registered
// with at once, so that the honest ones are in use within a round trip.
void take_listed_supernodes(sn_context& ctx, const intake& in, const super_ack_body& ack);
