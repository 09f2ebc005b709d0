// The community list file: fixed community names, regular expressions for
// further names, users with public keys and fixed sub-networks.
#pragma once

#include <cstdint>
#include <span>

#include "qev/sn_context.h"

// Replaces every community but the federation, and every name pattern, with
// what the file at ctx.community_list_path says. 0 on success (communities
// are restricted from then on), -1 when the file cannot be opened (nothing
// changed), -2 when it held no fixed name and no regular expression (the old
// communities are gone all the same).
int load_community_list(sn_context& ctx);

// A reload as the management port and SIGHUP ask for it: without a list
// named (-c) nothing happens and the result is RELOAD_NO_FILE; otherwise
// load_community_list's result. The texts its callers give for the two
// failures:
constexpr int RELOAD_NO_FILE = 1;
constexpr const char* RELOAD_NO_FILE_TEXT = "No community file provided (-c command line option)";
constexpr const char* RELOAD_FAILED_TEXT = "Error while re-loading community file (not found or no valid content)";
int reload_community_list(sn_context& ctx);

// Whether one of the loaded regular expressions matches the whole name.
bool name_matches_patterns(const sn_context& ctx, const char* name);

// Whether a community of this name may be created: any name until a community
// list restricts them, then only names that one of its patterns matches.
bool community_admissible(const sn_context& ctx, const char* name);

// Applies the consequences of a community's users changing from `before`
// (their digests, user_digest) to what comm holds now: true when the key
// time had to move (a user removed or re-keyed), after moving it and
// rebuilding what depends on it; false when nothing had to move.
bool users_changed(sn_context& ctx, community_entry& comm, std::span<const uint64_t> before, int64_t now);
