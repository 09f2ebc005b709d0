// Small backtracking matcher for allowed community names.
#pragma once

#include <cstdint>
#include <memory>

constexpr int RX_MAX_ELEMENTS = 30;  // 29 pattern elements and the end
constexpr int RX_CLASS_AREA = 40;

enum : uint8_t {
    RX_END = 0,
    RX_ANY = 1,
    RX_OPTIONAL = 4,
    RX_STAR = 5,
    RX_PLUS = 6,
    RX_CHAR = 7,
    RX_CLASS = 8,
    RX_NOT_CLASS = 9,
    RX_DIGIT = 10,
    RX_NOT_DIGIT = 11,
    RX_WORD = 12,
    RX_NOT_WORD = 13,
    RX_SPACE = 14,
    RX_NOT_SPACE = 15,
};

struct regex_element {
    uint8_t kind = RX_END;
    char ch = 0;             // RX_CHAR
    uint8_t class_pos = 0;   // RX_CLASS, RX_NOT_CLASS: offset into class_area
};

struct regex_pattern {
    regex_element elements[RX_MAX_ELEMENTS];
    char class_area[RX_CLASS_AREA] = {};
};

// Why a pattern text does not do what it reads as: it cannot be compiled
// (and so admits no name), it is cut, or a quantifier has nothing to repeat.
enum class regex_flaw : uint8_t {
    none,
    unclosed_class,
    trailing_backslash,
    classes_too_long,
    cut,                // more elements than a pattern holds
    nothing_to_repeat,  // at the start, or right after another quantifier
};

// nullptr when the pattern cannot be compiled.
std::unique_ptr<regex_pattern> regex_compile(const char* pattern);
// Index of the first match or -1; *match_length receives its length.
int regex_search(const regex_pattern* pattern, const char* text, int* match_length);
bool regex_full_match(const regex_pattern* pattern, const char* name);

// The first flaw of a pattern text, for a configuration check; compiling
// stays as it is whatever this finds.
regex_flaw regex_find_flaw(const char* pattern);
// What a flaw means, as the end of a sentence that names the pattern;
// empty for none.
const char* regex_flaw_text(regex_flaw flaw);
