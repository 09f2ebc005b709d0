#include "html.h"

#include <cmath>
#include <cstdio>

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char ch : text) {
        // Where char is signed, the bytes of a UTF-8 sequence are negative and would pass the test
        // for control characters below; as unsigned values they are kept.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '\t':
            case '\n':
                out += ch;
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
                else
                    out += ch;
        }
    }
    return out;
}

// Returns empty text for a row that is no object and for nested values; booleans come out as true
// or false.
std::string member_text(const nlohmann::json& row, const char* key) {
    if (!row.is_object()) return {};
    const auto it = row.find(key);
    if (it == row.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number() || it->is_boolean()) return it->dump();
    return {};
}

std::string grouped(int64_t v) {
    // The magnitude as unsigned, so that the most negative value has one.
    uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    std::string digits = std::to_string(m);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3 + 1);
    if (v < 0) out += '-';
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string rate_text(double v) {
    if (!std::isfinite(v) || v <= 0) return "0";
    if (v >= 100) return grouped(std::llround(v));
    char text[32];
    std::snprintf(text, sizeof text, v >= 1 ? "%.1f" : "%.2g", v);
    return text;
}

std::string duration_text(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    // Each unit is the rest left by the larger one: 90061 seconds give 1 day, 1 hour, 1 minute and
    // 1 second, shown as "1d 1h".
    const int64_t days = seconds / 86400, hours = seconds / 3600 % 24, minutes = seconds / 60 % 60, secs = seconds % 60;
    char text[48];
    if (days > 0)
        std::snprintf(text, sizeof text, "%lldd %lldh", static_cast<long long>(days), static_cast<long long>(hours));
    else if (hours > 0)
        std::snprintf(text, sizeof text, "%lldh %lldm", static_cast<long long>(hours), static_cast<long long>(minutes));
    else if (minutes > 0)
        std::snprintf(text, sizeof text, "%lldm %llds", static_cast<long long>(minutes), static_cast<long long>(secs));
    else
        std::snprintf(text, sizeof text, "%llds", static_cast<long long>(secs));
    return text;
}

std::string age_text(int64_t then, int64_t now) {
    if (then == 0) return "never";
    // A time ahead of now gives a negative span, which duration_text shows as "0s".
    return duration_text(now - then) + " ago";
}
