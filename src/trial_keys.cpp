// One community's header keys tried on an encrypted datagram (trial_keys.h).
#include "qev/trial_keys.h"

#include <cstring>

#include "qev/hash.h"

namespace {

// Enough plain bytes for relay_head_ahead to read a PACKET's whole head.
constexpr uint32_t HEAD_AHEAD_SPAN = 64;

// The head a relayed PACKET will get, from the opened header in t.plain,
// whose bytes past the header are copied from the datagram for it (only
// the header's bytes are ever written back).
void look_ahead(const uint8_t* buf, const wire_sock& sender, uint32_t packet_len, uint32_t header_len,
                trial_state& t) {
    const uint32_t shown = packet_len < HEAD_AHEAD_SPAN ? packet_len : HEAD_AHEAD_SPAN;
    if (shown > header_len) std::memcpy(t.plain + header_len, buf + header_len, shown - header_len);
    relay_head_ahead(t.plain, shown > header_len ? shown : header_len, sender, t.ahead);
    t.ahead.end = packet_len;
}

// The checksum of a pair whose header is open in t.plain (`probed` bytes,
// `p` of the datagram covered). A PACKET to relay has the checksum of its
// relayed form taken in the same pass as the received one's.
bool opened_fits(const uint8_t* buf, const wire_sock& sender, key_used_kind pair, uint16_t p, uint32_t probed,
                 const header_words& words, trial_state& t) {
    hash_companion relayed;
    if (pair == KEY_USED_DYNAMIC) {
        look_ahead(buf, sender, p, probed, t);
        relayed = {t.ahead.head.data(), t.ahead.head_len, t.ahead.from};
    }
    if (!packet_header_verify(buf, p, probed, t.plain, words, &t.stamp, &t.checked_digest,
                              t.ahead.valid ? &relayed : nullptr)) {
        t.ahead.valid = false;
        return false;
    }
    t.checked_len = p;
    t.ahead.valid = relayed.done;
    t.ahead.digest = relayed.digest;
    t.key_used = pair;
    t.header_len = probed;
    return true;
}

}  // namespace

bool trial_pair_fits(const uint8_t* buf, const wire_sock& sender, const char name[20], const key_pairs& keys,
                     key_used_kind pair, uint32_t probed, trial_state& t) {
    const bool dynamic = pair == KEY_USED_DYNAMIC;
    const uint16_t p = dynamic ? t.whole : t.without_trailer;
    header_words words;
    t.ahead.valid = false;
    return packet_header_open(buf, p, probed, name, dynamic ? *keys.hdr_dynamic : *keys.hdr_static,
                              dynamic ? *keys.iv_dynamic : *keys.iv_static, t.plain, words) &&
           opened_fits(buf, sender, pair, p, probed, words, t);
}

// The dynamic pair is the one expected to fit, so its probe and the opening
// of the header go together.
bool trial_keys_fit(const uint8_t* buf, const wire_sock& sender, const char name[20], const key_pairs& keys,
                    trial_state& t) {
    uint32_t probed = 0;
    const bool dynamic = keys.has_dynamic();
    if (dynamic) {
        header_words words;
        t.ahead.valid = false;
        if (packet_header_probe_open(buf, t.whole, name, *keys.hdr_dynamic, *keys.iv_dynamic, t.plain, words,
                                     probed) &&
            opened_fits(buf, sender, KEY_USED_DYNAMIC, t.whole, probed, words, t))
            return true;
    }
    if (!keys.has_static()) return false;
    // The probe reads the same bytes whatever the length, so where both
    // pairs share their header key (communities without users) the static
    // probe is the dynamic one, and only its length test differs.
    if (!dynamic || !same_key_schedule(*keys.hdr_dynamic, *keys.hdr_static))
        probed = header_probe(buf, *keys.hdr_static);
    return trial_pair_fits(buf, sender, name, keys, KEY_USED_STATIC, probed, t);
}

void trial_write_back(uint8_t* buf, const trial_state& t, bool hash_due, uint8_t trailer_check[AUTH_TRAILER_SIZE]) {
    if (hash_due) hash128(trailer_check, buf, t.without_trailer);
    packet_header_write_back(buf, t.plain, t.header_len);
}
