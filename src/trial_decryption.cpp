// Trial decryption: which community's keys open an encrypted header. The
// sender's last community is tried first, then every community that may use
// encrypted headers, in table order; senders of no known community get only
// a share of a busy loop.
#include "qev/trial_decryption.h"

#include "qev/hash.h"
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/sender_memory.h"

namespace {

// What one datagram's trial decryption has found so far.
struct trial {
    explicit trial(std::size_t len)
        : whole(static_cast<uint16_t>(len)),
          // The trailer of registrations with users is not covered by the
          // checksum.
          without_trailer(
              static_cast<uint16_t>(len >= AUTH_TRAILER_SIZE ? len - AUTH_TRAILER_SIZE : 0)) {}
    uint16_t whole;
    uint16_t without_trailer;
    // A community before the one in hand had its static pair tried: that
    // is when the trailer hash is taken, even if a later dynamic pair fits.
    bool static_step_passed = false;
    key_used_kind key_used = KEY_USED_PLAIN;
    uint32_t header_len = 0;
    uint8_t plain[MAX_DATAGRAM];
};

bool has_dynamic_pair(const community_entry& c) {
    return c.hdr_key_dynamic && c.hdr_iv_key_dynamic;
}
bool has_static_pair(const community_entry& c) {
    return c.hdr_key_static && c.hdr_iv_key_static;
}

// One community's keys on the datagram: the dynamic pair over the whole of
// it, then the static pair without the trailer. `dynamic_probe` is the
// dynamic key's probe if already taken. The plain form is left in t.plain;
// the datagram itself is not changed.
bool keys_fit(const community_entry& c, intake& in, trial& t,
              const uint32_t* dynamic_probe = nullptr) {
    uint32_t probed = 0;
    const bool dynamic = has_dynamic_pair(c);
    if (dynamic) {
        probed = dynamic_probe ? *dynamic_probe : header_probe(in.buf, *c.hdr_key_dynamic);
        if (packet_header_check(in.buf, t.whole, probed, c.community.data(), *c.hdr_key_dynamic,
                                *c.hdr_iv_key_dynamic, &in.stamp, t.plain)) {
            t.key_used = KEY_USED_DYNAMIC;
            t.header_len = probed;
            return true;
        }
    }
    if (!has_static_pair(c)) return false;
    // The probe reads the same bytes whatever the length, so where both
    // pairs share their header key (communities without users) the static
    // probe is the dynamic one, and only its length test differs.
    if (!dynamic || !same_key_schedule(*c.hdr_key_dynamic, *c.hdr_key_static))
        probed = header_probe(in.buf, *c.hdr_key_static);
    if (!packet_header_check(in.buf, t.without_trailer, probed, c.community.data(),
                             *c.hdr_key_static, *c.hdr_iv_key_static, &in.stamp, t.plain))
        return false;
    t.key_used = KEY_USED_STATIC;
    t.header_len = probed;
    return true;
}

// Whether the walk in table order would have tried some community's static
// pair before reaching `comm`: only for a remembered community, and it stops
// at the first community with encrypted headers.
bool static_step_precedes(const sn_context& ctx, const community_entry& comm) {
    for (const auto& c : ctx.communities) {
        if (&c == &comm) return false;
        if (c.header_mode != HEADER_MODE_PLAIN && has_static_pair(c)) return true;
    }
    return false;
}

// The datagram belongs to `c`: its plain form goes into the buffer, with the
// trailer hash taken first from the bytes as received.
void attach_to(sn_context& ctx, intake& in, community_entry& c, const trial& t) {
    // Only registrations in communities with users read the hash after a
    // dynamic pair fitted.
    const bool hash_due = t.key_used == KEY_USED_STATIC ||
                          (t.static_step_passed && !c.users.empty());
    if (hash_due) hash128(in.trailer_check.data(), in.buf, t.without_trailer);
    packet_header_write_back(in.buf, t.plain, t.header_len);
    if (c.header_mode == HEADER_MODE_UNKNOWN) {
        qlog(LOG_INFO, "locked community '%s' to encrypted headers", c.name());
        c.header_mode = HEADER_MODE_ENCRYPTED;
    }
    ++c.decrypt_hits;
    in.comm = &c;
    in.key_used = t.key_used;
    sender_remember(ctx, in.sender_sock, c);
}

// Up to PROBE_LANES communities in table order, their dynamic keys probed
// together and then tried one after the other as the walk would.
community_entry* try_group(intake& in, trial& t, community_entry* const* group, int n,
                           const community_entry* tried) {
    const speck_key_schedule* keys[PROBE_LANES];
    for (int j = 0; j < PROBE_LANES; ++j) {
        const community_entry& c = *group[j < n ? j : 0];
        // A lane without a dynamic key computes something never read.
        keys[j] = has_dynamic_pair(c) ? c.hdr_key_dynamic.get() : group[0]->hdr_key_dynamic.get();
    }
    uint32_t probed[PROBE_LANES] = {};
    if (keys[0]) header_probe4(in.buf, keys, probed);
    for (int j = 0; j < n; ++j) {
        community_entry& c = *group[j];
        const bool probe_taken = keys[0] && has_dynamic_pair(c);
        if (&c != tried && keys_fit(c, in, t, probe_taken ? &probed[j] : nullptr)) return &c;
        if (has_static_pair(c)) t.static_step_passed = true;
    }
    return nullptr;
}

// Every community that may use encrypted headers, in table order (busiest
// first), but for `tried`, whose keys already failed.
community_entry* walk_communities(sn_context& ctx, intake& in, trial& t,
                                  const community_entry* tried) {
    community_entry* group[PROBE_LANES];
    int n = 0;
    for (auto& c : ctx.communities) {
        if (c.header_mode == HEADER_MODE_PLAIN) continue;
        group[n++] = &c;
        if (n < PROBE_LANES) continue;
        if (community_entry* found = try_group(in, t, group, n, tried)) return found;
        n = 0;
    }
    return n > 0 ? try_group(in, t, group, n, tried) : nullptr;
}

enum class trial_result { found, no_keys_fit, shed };

trial_result find_community(sn_context& ctx, intake& in) {
    trial t(in.len);
    community_entry* known = sender_recall(ctx, in.sender_sock);
    if (known && known->header_mode != HEADER_MODE_PLAIN && keys_fit(*known, in, t)) {
        if (t.key_used == KEY_USED_DYNAMIC && !known->users.empty())
            t.static_step_passed = static_step_precedes(ctx, *known);
        attach_to(ctx, in, *known, t);
        return trial_result::found;
    }
    int64_t walk_start = -1;
    if (loop_behind(ctx)) {
        walk_start = junk_walk_begin(ctx);
        if (walk_start < 0) return trial_result::shed;
    }
    community_entry* c = walk_communities(ctx, in, t, known);
    if (walk_start >= 0) junk_walk_end(ctx, walk_start);
    if (!c) return trial_result::no_keys_fit;
    attach_to(ctx, in, *c, t);
    return trial_result::found;
}


}  // namespace

int attach_encrypted(sn_context& ctx, intake& in) {
    const trial_result found = find_community(ctx, in);
    if (found == trial_result::shed) {
        junk_note_shed(ctx);
        return -1;
    }
    if (found == trial_result::no_keys_fit) {
        qlog(LOG_DEBUG,
             "dropped a packet with seemingly encrypted header for which no matching "
             "community which uses encrypted headers was found");
        count_drop(ctx, drop_reason::no_matching_keys);
        return -1;
    }
    return 0;
}
