// A stand-in for the community list's handling of changed users, for a
// build in which that is not linked yet: weak, so that the real one wins
// wherever both are linked. It keeps to the rule the real one follows: the
// key time moves only when a user of before is gone or has another key.
#include <algorithm>

#include "qev/auth_keys.h"
#include "qev/community_list.h"
#include "qev/federation.h"
#include "qev/platform.h"

__attribute__((weak)) bool users_changed(sn_context& ctx, community_entry& comm, std::span<const uint64_t> before,
                                         int64_t now) {
    std::vector<uint64_t> held;
    for (const user_entry& u : comm.users) held.push_back(user_digest(u));
    const bool lost = std::any_of(before.begin(), before.end(), [&](uint64_t d) {
        return std::find(held.begin(), held.end(), d) == held.end();
    });
    if (!lost) return false;
    uint32_t moved = static_cast<uint32_t>(now);
    if (moved <= ctx.key_time) moved = ctx.key_time + 1;
    take_new_key_time(ctx, moved, now);
    return true;
}
