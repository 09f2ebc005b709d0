// Keys of user authentication.
#include "qev/auth_keys.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "qev/curve25519.h"
#include "qev/hash.h"
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/platform.h"
#include "qev/relay_view_feed.h"
#include "qev/block_cipher.h"

namespace {

// hash128 applied three times; the output may be the input.
void hash128_thrice(uint8_t out[16], const void* data, uint32_t len) {
    hash128(out, data, len);
    hash128(out, out, 16);
    hash128(out, out, 16);
}

// The federation's 20-byte name field; an all-zero field while there is no
// federation record, so that the results are still defined.
const char* federation_name(const sn_context& ctx) {
    static const char no_name[COMMUNITY_NAME_SIZE] = {};
    return ctx.federation ? ctx.federation->community.data() : no_name;
}

// One X25519 costs some 80 us, and at start every user's lies between the
// last datagram of the process before and the first of this one: users are
// shared among threads, each taking at least USERS_PER_THREAD (a thread
// costs more than a few of them).
constexpr std::size_t USERS_PER_THREAD = 64;
constexpr std::size_t SECRET_THREADS_MAX = 8;

void secret_from(const uint8_t* own_private_key, user_entry& user) {
    x25519(user.shared_secret.data(), own_private_key, user.public_key.data());
    hash256(user.shared_secret.data(), user.shared_secret.data(), 32);
    // A fresh schedule each time; the one it replaces is released.
    user.secret_cipher = std::make_unique<speck_key_schedule>();
    speck_key_setup(*user.secret_cipher, user.shared_secret.data());
}

struct secret_share {
    const uint8_t* own_private_key = nullptr;
    user_entry* const* users = nullptr;
    std::size_t count = 0;
};

void* compute_share(void* arg) {
    const auto& share = *static_cast<const secret_share*>(arg);
    for (std::size_t i = 0; i < share.count; ++i) secret_from(share.own_private_key, *share.users[i]);
    return nullptr;
}

}  // namespace

void derive_dynamic_key(uint8_t out[16], uint32_t key_time, const char community[20],
                        const char federation[20]) {
    uint8_t a[16];
    uint8_t b[16];
    hash128_thrice(a, community, COMMUNITY_NAME_SIZE);
    hash128_thrice(b, federation, COMMUNITY_NAME_SIZE);
    for (int i = 0; i < 16; ++i) a[i] ^= b[i];

    speck_key_schedule ks;
    speck_key_setup(ks, a);

    // The byte order is fixed so that supernodes on any host agree.
    const uint8_t time_bytes[4] = {static_cast<uint8_t>(key_time), static_cast<uint8_t>(key_time >> 8),
                                   static_cast<uint8_t>(key_time >> 16),
                                   static_cast<uint8_t>(key_time >> 24)};
    uint8_t t[16];
    hash128_thrice(t, time_bytes, sizeof time_bytes);
    speck_block_encrypt(t, ks);
    std::memcpy(out, t, 16);
}

void compute_own_private_key(sn_context& ctx) {
    qlog(LOG_INFO, "started shared secrets calculation for edge authentication");
    const char* name = federation_name(ctx);
    const std::size_t len = community_key::strnlen_name(name);
    // The leading '*' marks the federation; the key is made from the rest.
    if (len > 0)
        hash256(ctx.own_private_key.data(), name + 1, static_cast<uint32_t>(len - 1));
    else
        hash256(ctx.own_private_key.data(), name, 0);
    hash256(ctx.own_private_key.data(), ctx.own_private_key.data(), 32);
}

void compute_user_secret(const sn_context& ctx, user_entry& user) {
    secret_from(ctx.own_private_key.data(), user);
}

void compute_user_secrets(sn_context& ctx, bool only_missing) {
    std::vector<user_entry*> users;
    for (community_entry& comm : ctx.communities) {
        if (comm.is_federation || &comm == ctx.federation) continue;
        for (user_entry& user : comm.users)
            if (!only_missing || !user.secret_cipher) users.push_back(&user);
    }
    const std::size_t threads =
        std::clamp<std::size_t>(std::min(platform_cpus_allowed(), users.size() / USERS_PER_THREAD), 1,
                                SECRET_THREADS_MAX);
    secret_share shares[SECRET_THREADS_MAX];
    pthread_t ids[SECRET_THREADS_MAX];
    bool started[SECRET_THREADS_MAX] = {};
    for (std::size_t t = 0, at = 0; t < threads; ++t) {
        const std::size_t count = users.size() / threads + (t < users.size() % threads ? 1 : 0);
        shares[t] = {ctx.own_private_key.data(), users.data() + at, count};
        at += count;
        // A thread that cannot be started leaves its share to this one.
        if (t > 0) started[t] = pthread_create(&ids[t], nullptr, compute_share, &shares[t]) == 0;
    }
    for (std::size_t t = 0; t < threads; ++t)
        if (!started[t]) compute_share(&shares[t]);
    for (std::size_t t = 1; t < threads; ++t)
        if (started[t]) pthread_join(ids[t], nullptr);
    qlog(LOG_NORMAL, "calculated shared secrets for edge authentication");
}

void compute_dynamic_key(sn_context& ctx, community_entry& comm) {
    if (comm.users.empty() || comm.is_federation) return;
    derive_dynamic_key(comm.dyn_key.data(), ctx.key_time, comm.community.data(), federation_name(ctx));
    uint8_t k1[16];
    uint8_t k2[16];
    hash128(k1, comm.dyn_key.data(), 16);
    key_slot(comm.hdr_key_dynamic, k1);
    hash128(k2, k1, 16);
    key_slot(comm.hdr_iv_key_dynamic, k2);
    relay_view_community_changed(comm);
    qlog(LOG_DEBUG, "calculated dynamic key for community '%s'", comm.name());
}

void compute_dynamic_keys(sn_context& ctx) {
    qlog(LOG_INFO, "calculating dynamic keys");
    for (community_entry& comm : ctx.communities) compute_dynamic_key(ctx, comm);
    ++ctx.probe_generation;
}

uint64_t user_digest(const user_entry& u) {
    uint8_t bytes[USER_NAME_SIZE + 32];
    std::memcpy(bytes, u.user_name.data(), USER_NAME_SIZE);
    std::memcpy(bytes + USER_NAME_SIZE, u.public_key.data(), 32);
    return hash64(bytes, sizeof bytes);
}
