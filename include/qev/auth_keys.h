// Keys of user authentication: the supernode's own private key, the users'
// shared secrets, and the per-community dynamic header keys.
#pragma once

#include <cstdint>

#include "qev/sn_context.h"

// The dynamic key of a community for a key time. It depends only on the key
// time and the two name fields, so every supernode of a federation that
// agrees on the key time derives the same key.
void derive_dynamic_key(uint8_t out[16], uint32_t key_time, const char community[20],
                        const char federation[20]);

// What identifies a user across a reload or a restart: its name and public
// key, hashed. A user of the same name with another key is another user.
uint64_t user_digest(const user_entry& u);

// own_private_key from the federation name (without its leading '*').
void compute_own_private_key(sn_context& ctx);

// shared_secret and secret_cipher of every user of every community except
// the federation, from own_private_key; with only_missing, of those that
// have none yet (new or re-keyed users). Shared among threads when many.
void compute_user_secrets(sn_context& ctx, bool only_missing = false);
// The same for one user.
void compute_user_secret(const sn_context& ctx, user_entry& user);

// dyn_key and the dynamic header pair of every community with users, from
// key_time.
void compute_dynamic_keys(sn_context& ctx);
// The same for one community (nothing when it has no users); the caller
// bumps the probe generation.
void compute_dynamic_key(sn_context& ctx, community_entry& comm);
