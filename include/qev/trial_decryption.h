// Trial decryption of encrypted headers: finding the community whose keys
// open a datagram's header, and putting the header into its plain form.
#pragma once

#include "qev/received.h"
#include "qev/sn_context.h"

// Finds the community whose keys decrypt the header: first the one that
// last decrypted this sender's datagrams, then, for a sender at the address
// of a federated supernode in use, the few last found for that supernode
// (sender_memory.h), then all in table order. 0 when
// found: the header is then in plain form and in.comm, in.key_used,
// in.stamp and in.trailer_check say what it told, the community is locked
// to encrypted headers and its hit counted. -1 dropped (counted): no keys
// fit, or the loop is behind and senders of no known community have used up
// their share of it (a federated supernode's address is never charged to
// that share).
int attach_encrypted(sn_context& ctx, intake& in);

// A header of `c` opened by its keys: an undecided community is locked to
// encrypted headers (logged), and the hit counted for the reordering.
void count_decrypt_hit(sn_context& ctx, community_entry& c);

// Releases the packed header keys of the walk; the next walk packs them
// anew.
void trial_decryption_release(sn_context& ctx);

// The context's sender memory and junk budget (sender_memory.h):
// The community whose keys last decrypted a datagram of `sock`, if it still
// exists and nothing was removed since; otherwise nullptr.
community_entry* sender_recall(sn_context& ctx, const wire_sock& sock);
// Remembers that `comm`'s keys decrypted a datagram of `sock`.
void sender_remember(sn_context& ctx, const wire_sock& sock, const community_entry& comm);
// Forgets every sender; the memory is allocated again on the next
// remembered one.
void sender_memory_release(sn_context& ctx);
// The loop is behind when datagrams were already waiting after the one in hand.
bool loop_behind(const sn_context& ctx);
// junk_budget_begin, _end and _note_shed of the context's budget.
int64_t junk_walk_begin(sn_context& ctx);
void junk_walk_end(sn_context& ctx, int64_t start);
void junk_note_shed(sn_context& ctx);
