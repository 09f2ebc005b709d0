/*
 * Formats times, durations and untrusted text for a terminal. The time functions take seconds and
 * the caller's clock value where they need one, so their results depend on no hidden state but the
 * local time zone.
 */
#include "human.h"

#include <cstdio>
#include <ctime>

std::string age_text(int64_t then, int64_t now) {
    if (then == 0) return "never";
    const int64_t s = now - then;
    // A negative age means the two clocks disagree.
    if (s < 0) return "just now";
    if (s < 60) return std::to_string(s) + "s ago";
    if (s < 3600) return std::to_string(s / 60) + "m ago";
    if (s < 86400) return std::to_string(s / 3600) + "h ago";
    // Units round down: 119 s gives "1m ago".
    return std::to_string(s / 86400) + "d ago";
}

std::string duration_text(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds < 60) return std::to_string(seconds) + "s";
    // 93784 s gives d = 1, h = 2, m = 3, hence "1d 2h 3m"; the odd seconds are dropped.
    const int64_t d = seconds / 86400, h = seconds % 86400 / 3600, m = seconds % 3600 / 60;
    std::string out;
    if (d) out += std::to_string(d) + "d ";
    // Zero hours are kept after days: 86460 s reads "1d 0h 1m".
    if (d || h) out += std::to_string(h) + "h ";
    return out + std::to_string(m) + "m";
}

std::string local_time_text(int64_t then) {
    if (then == 0) return "never";
    const std::time_t t = static_cast<std::time_t>(then);
    std::tm tm{};
    // Falls back to the raw number when the year does not fit.
    if (!::localtime_r(&t, &tm)) return std::to_string(then);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        // Doubled so that a real backslash cannot be mistaken for an escape written here.
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out;
}

std::size_t display_width(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}
