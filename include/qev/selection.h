// The load figure this supernode reports about itself in a PONG, by which
// edges that know several supernodes of a federation choose among them.
#pragma once

#include <cstdint>

#include "qev/sn_context.h"

// One per community plus one per record in its edges table (the federation's
// supernodes included); communities with encrypted headers count double,
// since every datagram of theirs costs trial decryptions.
uint64_t supernode_load(const sn_context& ctx);
