// Defaults of the supernode's state and its release at the end.
#include "qev/sn_context.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "qev/hash.h"
#include "qev/platform.h"
#include "qev/random.h"
#include "qev/relay_view_feed.h"

// The build defines it from its cache variable QEV_DEFAULT_MGMT_PASSWORD.
#ifndef QEV_DEFAULT_MGMT_PASSWORD
#error "QEV_DEFAULT_MGMT_PASSWORD must come from the build"
#endif

// Sets a supernode context to its defaults and releases what it holds. sn_context_init runs
// sn_context_term first, so it can reset a context already in use, but the socket fields must hold
// a valid descriptor or a negative value even before the first call. The federation entry is built
// here and owned by pending_federation, with ctx.federation as a plain pointer to it. Community
// names are zero-filled and cut to COMMUNITY_NAME_SIZE - 1 bytes, which keeps a terminator.
void set_community_name(std::array<char, COMMUNITY_NAME_SIZE>& field, const char* name) {
    field.fill(0);
    std::size_t n = std::strlen(name);
    if (n > COMMUNITY_NAME_SIZE - 1) n = COMMUNITY_NAME_SIZE - 1;
    std::memcpy(field.data(), name, n);
}

// The federation is named "*" and at most 18 characters of QEV_FEDERATION,
// or "*Federation" when the variable is not set.
static void default_federation_name(std::array<char, COMMUNITY_NAME_SIZE>& field) {
    const char* env = std::getenv("QEV_FEDERATION");
    if (!env) {
        set_community_name(field, DEFAULT_FEDERATION_NAME);
        return;
    }
    char name[COMMUNITY_NAME_SIZE] = "*";
    // The limit leaves room for the leading "*" and the terminator that strncat adds.
    std::strncat(name, env, COMMUNITY_NAME_SIZE - 2);
    set_community_name(field, name);
}

int sn_context_init(sn_context& ctx) {
    // The socket library needs no start-up on this platform.
    sn_context_term(ctx);
    // A default-constructed state: the tables can be neither copied nor
    // moved, so ctx is made anew in place rather than assigned.
    std::destroy_at(&ctx);
    std::construct_at(&ctx);

    auto fed = std::make_unique<community_entry>();
    default_federation_name(fed->community);
    fed->is_federation = 1;
    fed->purgeable = 0;
    fed->header_mode = HEADER_MODE_ENCRYPTED;
    ctx.federation = fed.get();
    ctx.pending_federation = std::move(fed);

    random_seed(make_seed());

    ctx.own_auth.scheme = AUTH_FIXED_TOKEN;
    ctx.own_auth.token_size = 16;
    random_fill(ctx.own_auth.token.data(), 16);

    random_fill(ctx.own_mac.data(), ctx.own_mac.size());
    ctx.own_mac[0] = static_cast<uint8_t>((ctx.own_mac[0] & ~0x01) | 0x02);

    ctx.mgmt_pass_hash = hash64(QEV_DEFAULT_MGMT_PASSWORD, sizeof(QEV_DEFAULT_MGMT_PASSWORD) - 1);
    return relay_view_start(ctx, static_cast<unsigned>(ctx.threads.workers)) ? 0 : -1;
}

void sn_context_close_sockets(sn_context& ctx) {
    // The first socket of a group is the main socket itself.
    if (ctx.main_group.count > 0 && ctx.main_group.fds[0] == ctx.main_sock) ctx.main_sock = -1;
    if (ctx.main_group6.count > 0 && ctx.main_group6.fds[0] == ctx.main_sock6) ctx.main_sock6 = -1;
    socket_group_close(ctx.main_group);
    socket_group_close(ctx.main_group6);
    if (ctx.main_sock >= 0) {
        platform_close(ctx.main_sock);
        ctx.main_sock = -1;
    }
    if (ctx.management_sock >= 0) {
        platform_close(ctx.management_sock);
        ctx.management_sock = -1;
    }
    if (ctx.main_sock6 >= 0) {
        platform_close(ctx.main_sock6);
        ctx.main_sock6 = -1;
    }
}

void sn_context_term(sn_context& ctx) {
    sn_context_close_sockets(ctx);
    // Removing a community releases its edges, remote edges, users and keys.
    ctx.communities.clear();
    ctx.queries.reset();
    ctx.pending_federation.reset();
    ctx.federation = nullptr;
    ctx.name_patterns.clear();
    ctx.community_list_path.clear();
    ctx.mgmt.reset();
    ctx.fan_out.reset();
    ctx.communities.hooks().view = nullptr;
    ctx.view.writer.reset();
    ctx.view.qsbr.reset();
}
