/*
 * Reads the text once from left to right with a single index that the string reader and the object
 * parser share. Any departure from the expected form ends the parse with an empty result, so a
 * caller never gets part of a row. The lookup helpers work on the finished member list, which
 * keeps order and duplicates.
 */
#include "json_row.h"

#include <cctype>

// Expects i at the opening quote and leaves it just past the closing one. On failure i and out are
// left partly advanced, so the caller must give up.
static bool read_json_string(const std::string& s, std::size_t& i, std::string& out) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    out.clear();
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i++]);
        if (c == '"') return true;
        // JSON allows control characters in a string only as escapes.
        if (c < 0x20) return false;
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        if (i >= s.size()) return false;
        char e = s[i++];
        switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            if (i + 4 > s.size()) return false;
            unsigned v = 0;
            for (int k = 0; k < 4; ++k) {
                char h = s[i++];
                if (!std::isxdigit(static_cast<unsigned char>(h))) return false;
                // Setting bit 0x20 turns an upper-case letter into lower case: 'F' becomes 'f',
                // which gives 15. Thus 001F adds up to 31.
                v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h | 0x20) - 'a' + 10);
            }
            if (v > 0x7f) return false;  // the supernode escapes control characters only
            out += static_cast<char>(v);
            break;
        }
        default: return false;
        }
    }
    return false;
}

std::optional<json_row> parse_json_object(const std::string& s) {
    json_row row;
    std::size_t i = 0;
    if (s.empty() || s[i++] != '{') return std::nullopt;
    for (;;) {
        json_member m;
        // A key is required here, so an empty object and a comma before the closing brace are both
        // refused.
        if (!read_json_string(s, i, m.key)) return std::nullopt;
        if (i >= s.size() || s[i++] != ':') return std::nullopt;
        if (i < s.size() && s[i] == '"') {
            if (!read_json_string(s, i, m.value)) return std::nullopt;
            m.is_string = true;
        } else {
            std::size_t start = i;
            if (i < s.size() && s[i] == '-') ++i;
            std::size_t digits = i;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
            // No digit followed the optional sign, as in a lone "-" or in true, null or a nested
            // object.
            if (i == digits) return std::nullopt;
            m.value = s.substr(start, i - start);
            m.is_string = false;
        }
        row.push_back(m);
        if (i >= s.size()) return std::nullopt;
        if (s[i] == ',') {
            ++i;
            continue;
        }
        if (s[i++] != '}') return std::nullopt;
        break;
    }
    if (s.substr(i) != "\n") return std::nullopt;
    return row;
}

std::vector<std::string> keys_of(const json_row& row) {
    std::vector<std::string> k;
    for (const auto& m : row) k.push_back(m.key);
    return k;
}

// With duplicate keys the first one wins.
std::string member(const json_row& row, const std::string& key) {
    for (const auto& m : row)
        if (m.key == key) return m.value;
    return "<absent>";
}

