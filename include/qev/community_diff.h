// A community list read aside, before anything of it is applied, and how it
// compares with the communities the context holds: which records stay with
// their edges, which go, and what a change of a community's users costs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qev/regex.h"
#include "qev/sn_context.h"

// A user line as the file gave it; its key is decoded when it is applied,
// so that its warnings come in the order of the lines.
struct staged_user {
    std::array<char, USER_NAME_SIZE> name{};
    std::string key_text;
};

// A fixed-name line with the user lines under it.
struct staged_community {
    std::array<char, COMMUNITY_NAME_SIZE> name{};  // cut to 19 characters, as stored
    std::string net_word;
    bool has_net_word = false;
    std::vector<staged_user> users;
    // Filled by compare_with_list: whether a record of this name stays
    // (kept as it is, or made again), the digests of that record's users,
    // and the record it keeps (nullptr: a new record is made).
    bool stays = false;
    std::vector<uint64_t> users_before;
    community_entry* kept = nullptr;
};

// A regular-expression line, compiled already: the comparison asks it
// which communities created on demand it still admits.
struct staged_pattern {
    std::string word;
    std::unique_ptr<regex_pattern> compiled;
    unsigned line_no = 0;
};

struct staged_entry {
    bool is_pattern = false;
    uint32_t index = 0;  // into communities or patterns
};

struct staged_list {
    std::vector<staged_community> communities;
    std::vector<staged_pattern> patterns;
    std::vector<staged_entry> order;  // the lines' order
};

// The second word of a fixed-name line read as a sub-network: `fixed` with
// `net` when it names a valid one, else the community takes one from the
// address service. With `speak` the warnings about the word are logged.
struct net_reading {
    bool fixed = false;
    ipv4_net net{};
};
net_reading read_net_word(const char* net_word, const char* community, bool speak);

// Matches the communities of ctx (the federation aside) with the list: a
// record of a name the list fixes stays, the k-th of a name with the k-th
// line of it; a record created on demand stays while a fixed name or one
// of the list's patterns admits it. A staying record keeps its edges,
// header mode and sub-network unless the list fixes another sub-network,
// or fixes none for a record whose sub-network the address service could
// not have given: then it is made again. Fills each entry's stays,
// users_before and kept; returns the records that go, made again ones
// included.
std::vector<community_entry*> compare_with_list(const sn_context& ctx, staged_list& list);

// The digests (user_digest) of a community's users, in table order.
std::vector<uint64_t> user_digests(const community_entry& comm);

// Whether the users `before` (digests) lost one in what comm holds now: a
// digest of before that is not among comm's.
bool user_lost(const community_entry& comm, std::span<const uint64_t> before);

// users_changed (community_list.h) with the key time's move shared by the
// communities of one load: `moved` tells whether it has moved already, and
// is set once it has.
bool users_changed_in_load(sn_context& ctx, community_entry& comm, std::span<const uint64_t> before,
                           int64_t now, bool& moved);
