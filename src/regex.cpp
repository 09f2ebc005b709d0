// Small backtracking matcher for the allowed community names of the
// community list.
//
// A pattern is at most 29 elements long; classes keep their text, as
// written, in a 40-byte area of the compiled pattern. '?' tries the shorter
// way first while '*' and '+' try the longest first: that order decides
// which names are admitted, so it must not change.
//
// Pattern texts that would make a reader run past their end (a class that is
// never closed, a backslash as the last character of the pattern or of a
// class) fail to compile. A quantifier with no element before it (at the
// start, or right after another quantifier) stands for an element that
// matches no character; "zero of it" still matches the empty text.
// regex_find_flaw names these, and a pattern cut to its first 29 elements,
// for a configuration check; loading compiles them as always.
//
// Matching is recursive only through quantifiers, each of which consumes two
// pattern elements, so the depth stays below 15 whatever the text. Since the
// outcome of matching element p at text position t depends on p and t alone,
// failed (p, t) pairs are remembered for the current search: this keeps
// patterns such as ".*.*.*.*x" polynomial on long texts without changing any
// result.
#include "qev/regex.h"

#include <cstring>
#include <span>
#include <vector>

namespace {

constexpr int RX_MAX_PATTERN_ELEMENTS = RX_MAX_ELEMENTS - 1;

static_assert(RX_MAX_ELEMENTS <= 32, "failure memo holds one bit per element");
static_assert(RX_CLASS_AREA <= 256, "class offsets are 8-bit");

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_word(char c) {
    return is_alpha(c) || is_digit(c) || c == '_';
}
bool is_space(char c) {
    return (c >= 9 && c <= 13) || c == ' ';
}
// c belongs to the set that the letter after a backslash names; any other
// escaped character stands for itself.
bool match_escape(char c, char escaped) {
    switch (escaped) {
    case 'd':
        return is_digit(c);
    case 'D':
        return !is_digit(c);
    case 'w':
        return is_word(c);
    case 'W':
        return !is_word(c);
    case 's':
        return is_space(c);
    case 'S':
        return !is_space(c);
    default:
        return c == escaped;
    }
}

// Range "x-y" at s: the ends are compared as signed 8-bit values so that the
// outcome does not depend on the signedness of char.
bool match_range(char c, const char* s) {
    return c != '-' && s[0] != '\0' && s[0] != '-' && s[1] == '-' && s[2] != '\0' &&
           static_cast<signed char>(c) >= static_cast<signed char>(s[0]) &&
           static_cast<signed char>(c) <= static_cast<signed char>(s[2]);
}

// The class text s starts at offset 1 or later of the class area, so s[-1]
// is always inside the area (byte 0 is 0, or the end of an earlier class).
// Compiling guarantees that a backslash is never the last character of a
// class, so the escaped character is never the terminator.
bool match_class(char c, const char* s) {
    do {
        if (match_range(c, s)) return true;
        if (s[0] == '\\') {
            s += 1;
            if (match_escape(c, s[0])) return true;
        } else if (c == s[0]) {
            // A dash stands for itself only where it opens or ends the class.
            if (c == '-') return s[-1] == '\0' || s[1] == '\0';
            return true;
        }
    } while (*s++ != '\0');
    return false;
}

bool match_one(const regex_pattern& rx, const regex_element& e, char c) {
    switch (e.kind) {
    case RX_ANY:
        return c != '\n' && c != '\r';
    case RX_CHAR:
        return c == e.ch;
    case RX_CLASS:
        return match_class(c, rx.class_area + e.class_pos);
    case RX_NOT_CLASS:
        return !match_class(c, rx.class_area + e.class_pos);
    case RX_DIGIT:
        return is_digit(c);
    case RX_NOT_DIGIT:
        return !is_digit(c);
    case RX_WORD:
        return is_word(c);
    case RX_NOT_WORD:
        return !is_word(c);
    case RX_SPACE:
        return is_space(c);
    case RX_NOT_SPACE:
        return !is_space(c);
    default:
        // The end and a quantifier that stands where an element belongs.
        return false;
    }
}

struct matcher {
    const regex_pattern& rx;
    const char* text;
    std::size_t text_len;
    // failed[t] has bit p set once matching from element p at position t
    // has failed.
    std::vector<uint32_t> failed;

    bool known_failure(int p, std::size_t t) const { return (failed[t] >> p) & 1u; }
    void note_failure(int p, std::size_t t) { failed[t] |= 1u << p; }

    bool at_end(std::size_t t) const { return t >= text_len; }

    // Matches the pattern from element p at text position t; on success adds
    // the number of characters covered to len, on failure leaves len alone.
    bool match_here(int p, std::size_t t, int& len) {
        const int p0 = p;
        const std::size_t t0 = t;
        if (known_failure(p0, t0)) return false;
        const int entry_len = len;
        bool ok = false;
        for (;;) {
            const regex_element& e = rx.elements[p];
            if (e.kind == RX_END) {
                ok = true;
                break;
            }
            // p < 29 here, so the element after it exists.
            const uint8_t next = rx.elements[p + 1].kind;
            if (next == RX_OPTIONAL) {
                ok = match_optional(p, t, len);
                break;
            }
            if (next == RX_STAR || next == RX_PLUS) {
                ok = match_repeat(p, t, len, next == RX_PLUS);
                break;
            }
            if (at_end(t) || !match_one(rx, e, text[t])) break;
            ++len;
            ++p;
            ++t;
        }
        if (!ok) {
            len = entry_len;
            note_failure(p0, t0);
        }
        return ok;
    }

    // Element p followed by '?': none of it first, then one.
    bool match_optional(int p, std::size_t t, int& len) {
        if (match_here(p + 2, t, len)) return true;
        if (!at_end(t) && match_one(rx, rx.elements[p], text[t]) && match_here(p + 2, t + 1, len)) {
            ++len;
            return true;
        }
        return false;
    }

    // Element p followed by '*' or '+': as many as possible first, then
    // one fewer at a time; '+' never gives back its first character.
    bool match_repeat(int p, std::size_t t, int& len, bool at_least_one) {
        if (at_least_one && at_end(t)) return false;
        const int entry_len = len;
        std::size_t end = t;
        while (!at_end(end) && match_one(rx, rx.elements[p], text[end])) ++end;
        const std::size_t stop = at_least_one ? t + 1 : t;
        for (std::size_t k = end + 1; k > stop; --k) {
            const std::size_t pos = k - 1;
            len = entry_len + static_cast<int>(pos - t);
            if (match_here(p + 2, pos, len)) return true;
        }
        len = entry_len;
        return false;
    }
};

// Where compiling stands: the next character of the pattern text and the
// next free byte of the class area.
struct compile_state {
    regex_pattern& rx;
    const char* pattern;
    std::size_t at;
    int area;
    regex_flaw flaw;  // why compiling failed
};

struct char_kind {
    char c;
    uint8_t kind;
};

// Characters that stand for an element of their own other than a literal.
constexpr char_kind SINGLE_KINDS[] = {
    {'.', RX_ANY}, {'*', RX_STAR}, {'+', RX_PLUS}, {'?', RX_OPTIONAL},
};
// Letters after a backslash that name a set of characters.
constexpr char_kind ESCAPE_KINDS[] = {
    {'d', RX_DIGIT}, {'D', RX_NOT_DIGIT}, {'w', RX_WORD},
    {'W', RX_NOT_WORD}, {'s', RX_SPACE}, {'S', RX_NOT_SPACE},
};

// The kind that the table gives c; a character it does not hold is a literal.
uint8_t kind_of(std::span<const char_kind> table, char c) {
    for (const char_kind& k : table)
        if (k.c == c) return k.kind;
    return RX_CHAR;
}

// Only a literal keeps the character it was written as.
void set_kind(regex_element& e, uint8_t kind, char c) {
    e.kind = kind;
    if (kind == RX_CHAR) e.ch = c;
}

// A backslash and the character after it; a backslash that ends the text
// cannot be compiled.
bool compile_escape(compile_state& s, regex_element& e) {
    const char escaped = s.pattern[s.at + 1];
    if (escaped == '\0') {
        s.flaw = regex_flaw::trailing_backslash;
        return false;
    }
    set_kind(e, kind_of(ESCAPE_KINDS, escaped), escaped);
    s.at += 2;
    return true;
}

bool class_room(const compile_state& s, int bytes) {
    return s.area + bytes <= RX_CLASS_AREA;
}

// Copies the class text up to the ']' that closes it into the class area
// and ends it with a terminator. An escaped character goes along with its
// backslash, so an escaped ']' does not close the class. false when the
// class is never closed or does not fit.
bool copy_class_text(compile_state& s) {
    while (s.pattern[s.at] != ']') {
        const char c = s.pattern[s.at];
        const int bytes = c == '\\' ? 2 : 1;
        if (c == '\0' || (bytes == 2 && s.pattern[s.at + 1] == '\0')) {
            s.flaw = regex_flaw::unclosed_class;
            return false;
        }
        if (!class_room(s, bytes)) {
            s.flaw = regex_flaw::classes_too_long;
            return false;
        }
        for (int k = 0; k < bytes; ++k) s.rx.class_area[s.area++] = s.pattern[s.at++];
    }
    if (!class_room(s, 1)) {
        s.flaw = regex_flaw::classes_too_long;
        return false;
    }
    s.rx.class_area[s.area++] = '\0';
    return true;
}

// A class from its '[' to its ']'; "[^" negates it, and a ']' right after
// either of them closes an empty class.
bool compile_class(compile_state& s, regex_element& e) {
    ++s.at;
    e.kind = RX_CLASS;
    if (s.pattern[s.at] == '^') {
        e.kind = RX_NOT_CLASS;
        ++s.at;
    }
    e.class_pos = static_cast<uint8_t>(s.area);
    if (!copy_class_text(s)) return false;
    ++s.at;
    return true;
}

// Compiles the element that starts at the next character into e and moves
// past its text; false when the text cannot be compiled.
bool compile_element(compile_state& s, regex_element& e) {
    const char c = s.pattern[s.at];
    if (c == '\\') return compile_escape(s, e);
    if (c == '[') return compile_class(s, e);
    set_kind(e, kind_of(SINGLE_KINDS, c), c);
    ++s.at;
    return true;
}

// Compiles pattern into rx; none when it compiles (text past the last
// element there is room for may still be left), else why it does not.
regex_flaw compile_into(regex_pattern& rx, const char* pattern, std::size_t& text_used) {
    // Byte 0 of the area stays 0: a class at offset 1 has a terminator before it.
    compile_state s{rx, pattern, 0, 1, regex_flaw::none};
    int j = 0;
    // Text after the last element there is room for is never read.
    for (; pattern[s.at] != '\0' && j < RX_MAX_PATTERN_ELEMENTS; ++j)
        if (!compile_element(s, rx.elements[j])) return s.flaw;
    rx.elements[j].kind = RX_END;
    text_used = s.at;
    return regex_flaw::none;
}

bool is_quantifier(uint8_t kind) {
    return kind == RX_OPTIONAL || kind == RX_STAR || kind == RX_PLUS;
}

// Whether a quantifier stands where matching takes an element: matching
// steps over an element and the quantifier after it together, so these are
// the places that it reaches.
bool has_quantifier_without_element(const regex_pattern& rx) {
    for (int p = 0; rx.elements[p].kind != RX_END;) {
        if (is_quantifier(rx.elements[p].kind)) return true;
        p += is_quantifier(rx.elements[p + 1].kind) ? 2 : 1;
    }
    return false;
}

}  // namespace

std::unique_ptr<regex_pattern> regex_compile(const char* pattern) {
    if (!pattern) return nullptr;
    auto rx = std::make_unique<regex_pattern>();
    std::size_t used = 0;
    if (compile_into(*rx, pattern, used) != regex_flaw::none) return nullptr;
    return rx;
}

regex_flaw regex_find_flaw(const char* pattern) {
    if (!pattern) return regex_flaw::none;
    regex_pattern rx;
    std::size_t used = 0;
    const regex_flaw failed = compile_into(rx, pattern, used);
    if (failed != regex_flaw::none) return failed;
    if (pattern[used] != '\0') return regex_flaw::cut;
    if (has_quantifier_without_element(rx)) return regex_flaw::nothing_to_repeat;
    return regex_flaw::none;
}

const char* regex_flaw_text(regex_flaw flaw) {
    switch (flaw) {
    case regex_flaw::unclosed_class:
        return "has a '[' that is never closed, so it admits no name";
    case regex_flaw::trailing_backslash:
        return "ends in a lone backslash, so it admits no name";
    case regex_flaw::classes_too_long:
        return "has classes longer than the matcher holds (39 bytes in all, each class its characters and one "
               "more), so it admits no name";
    case regex_flaw::cut:
        return "has more than 29 elements; only the first 29 are used";
    case regex_flaw::nothing_to_repeat:
        return "has a quantifier (*, + or ?) with nothing before it to repeat, which matches no character";
    case regex_flaw::none:
        break;
    }
    return "";
}

int regex_search(const regex_pattern* pattern, const char* text, int* match_length) {
    if (match_length) *match_length = 0;
    if (!pattern || !text) return -1;
    matcher m{*pattern, text, std::strlen(text), {}};
    m.failed.assign(m.text_len + 1, 0);
    for (std::size_t pos = 0; pos <= m.text_len; ++pos) {
        int len = 0;
        if (!m.match_here(0, pos, len)) continue;
        // An empty match at the very end does not count.
        if (m.at_end(pos)) return -1;
        if (match_length) *match_length = len;
        return static_cast<int>(pos);
    }
    return -1;
}

bool regex_full_match(const regex_pattern* pattern, const char* name) {
    if (!pattern || !name) return false;
    int len = 0;
    return regex_search(pattern, name, &len) == 0 &&
           static_cast<std::size_t>(len) == std::strlen(name);
}
