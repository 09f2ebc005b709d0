// Users' public keys in their text form, and the keys derived from them.
#include "qev/auth.h"

#include "qev/log.h"

namespace {

// Value of a key text character, or -1 when it has none.
int key_char_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 36;
    if (c == '+' || c == '<') return 62;
    if (c == '-' || c == '>') return 63;
    return -1;
}

}  // namespace

void ascii_to_bin(uint8_t* out, const char* text) {
    uint16_t acc = 0;
    int bits = 0;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        acc = static_cast<uint16_t>(acc << 6);
        // Bytes from 128 up are negative as signed characters and so fall
        // below the printable range together with the control characters.
        if (static_cast<signed char>(c) < 33) {
            qlog(LOG_WARNING, "ascii_to_bin encountered a completely out-of-range character");
        } else {
            const int v = key_char_value(c);
            if (v < 0) {
                qlog(LOG_NORMAL, "ascii_to_bin encountered the unknown character '%c'", c);
                // Not a warning by its level, but a key that is not what was
                // meant: a configuration check fails on it as on one.
                log_count_problem();
            } else {
                acc = static_cast<uint16_t>(acc | v);
            }
        }
        // A reported character still takes its 6 bits, so the output length
        // depends on the text length alone.
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out++ = static_cast<uint8_t>(acc >> bits);
        }
    }
}

void compute_shared_secrets(sn_context& ctx) {
    compute_own_private_key(ctx);
    compute_user_secrets(ctx);
}
