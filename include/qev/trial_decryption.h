// Trial decryption of encrypted headers: finding the community whose keys
// open a datagram's header, and putting the header into its plain form.
#pragma once

#include "qev/received.h"
#include "qev/sn_context.h"

// Finds the community whose keys decrypt the header: first the one that
// last decrypted this sender's datagrams, then all in table order. 0 when
// found: the header is then in plain form and in.comm, in.key_used,
// in.stamp and in.trailer_check say what it told, the community is locked
// to encrypted headers and its hit counted. -1 dropped (counted): no keys
// fit, or the loop is behind and senders of no known community have used up
// their share of it.
int attach_encrypted(sn_context& ctx, intake& in);

// A header of `c` opened by its keys: an undecided community is locked to
// encrypted headers (logged), and the hit counted for the reordering.
void count_decrypt_hit(sn_context& ctx, community_entry& c);

// Releases the packed header keys of the walk; the next walk packs them
// anew.
void trial_decryption_release(sn_context& ctx);
