#include "qev/regex.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct full_match_case {
    const char* pattern;
    std::string text;
    bool expected;
};

// The order in which alternatives are tried decides which names a pattern
// admits, so every case goes through regex_full_match as the registration
// check does.
TEST(Regex, FullMatchTable) {
    const std::string lit30 = "abcdefghijklmnopqrstuvwxyz0123";
    const full_match_case cases[] = {
        // Classes: ranges and dashes.
        {"[a-c]", "b", true},
        {"[a-c]", "d", false},
        {"[a-c-]", "-", false},  // the scan stops at the middle dash
        {"[-a]", "-", true},
        {"[a-]", "-", true},
        {"[a-c-]", "c", true},
        {"[\\d_]", "7", true},
        {"[\\d_]", "_", true},
        {"[\\d_]", "x", false},
        {"[\\w]", "w", true},   // \w in a class is the word set, which holds 'w'
        {"[\\d]", "d", false},  // ... and \d is digits only
        {"[\\]]", "]", true},   // an escaped ] does not close the class
        {"[^x]", "y", true},
        {"[^x]", "x", false},
        {"[a-c]", "\xe2", false},  // high bytes compare as negative
        {"[^]a", "xa", true},      // ']' right after '[' or "[^" closes an empty class
        {"[]?a]", "a]", true},
        // Escapes and the any-character element.
        {"\\.", ".", true},
        {"\\.", "a", false},
        {"\\d\\D\\w\\W\\s\\S", "1a_- x", true},
        {".", "a", true},
        {".", "\n", false},
        {".", "\r", false},
        // No anchors, groups or alternation.
        {"abc^", "abc^", true},
        {"a$b", "a$b", true},
        {"(a|b)", "(a|b)", true},
        // 29 elements at most: the 30th character is dropped.
        {"abcdefghijklmnopqrstuvwxyz0123", lit30.substr(0, 29), true},
        {"abcdefghijklmnopqrstuvwxyz0123", lit30, false},
        // Quantifiers: '?' shortest first, '*' and '+' longest first.
        {"x*y", "y", true},
        {"x*y", "xxy", true},
        {"x+y", "xy", true},
        {"x+y", "y", false},
        {"a?", "a", false},
        {"a?b", "ab", true},
        {"a?b", "b", true},
        {"team[0-9]+", "team42", true},
        {"team.*", "team", true},
        {"team.*", "team-blue", true},
        {"guest-.*", "guest", false},
        // Nothing matches the empty name.
        {"x*", "", false},
        {".*", "", false},
        // A quantifier with nothing before it matches no character.
        {"*", "*", false},
        {"*a", "a", false},
        {"+", "+", false},
        {"?a", "a", false},
        {"a**", "a", false},
    };
    for (const auto& c : cases) {
        auto rx = regex_compile(c.pattern);
        ASSERT_NE(rx, nullptr) << c.pattern;
        EXPECT_EQ(regex_full_match(rx.get(), c.text.c_str()), c.expected)
            << "pattern '" << c.pattern << "' text '" << c.text << "'";
    }
}

// Patterns that cannot be compiled give no pattern, which matches nothing.
TEST(Regex, CompileFailures) {
    const std::string cls38 = "[" + std::string(38, 'a') + "]";
    const std::string cls39 = "[" + std::string(39, 'a') + "]";
    // Two classes share the area: 20 + 19 bytes fit, 20 + 20 do not.
    const std::string two_fit = "[" + std::string(19, 'a') + "][" + std::string(18, 'b') + "]";
    const std::string two_over = "[" + std::string(19, 'a') + "][" + std::string(19, 'b') + "]";
    // An escaped pair needs two places before the terminator.
    const std::string esc_over = "[" + std::string(37, 'a') + "\\]]";

    // '^' takes no place in the area.
    const std::string not_cls38 = "[^" + std::string(38, 'a') + "]";
    const std::string not_cls39 = "[^" + std::string(39, 'a') + "]";
    // Text after the 29th element is never read, so it cannot fail.
    const std::string lit29 = std::string(29, 'a');
    const std::string past_limit[] = {lit29 + "\\", lit29 + "[", lit29 + "[a\\"};

    EXPECT_NE(regex_compile(cls38.c_str()), nullptr);
    EXPECT_NE(regex_compile(two_fit.c_str()), nullptr);
    EXPECT_NE(regex_compile(not_cls38.c_str()), nullptr);
    for (const std::string& p : past_limit) EXPECT_NE(regex_compile(p.c_str()), nullptr) << p;
    const char* failing[] = {cls39.c_str(), two_over.c_str(), esc_over.c_str(), not_cls39.c_str(),
                             "[abc",  // never closed
                             "[a\\",  // backslash last inside a class
                             "[a\\]", "ab\\"};
    for (const char* p : failing) EXPECT_EQ(regex_compile(p), nullptr) << p;

    EXPECT_FALSE(regex_full_match(nullptr, "a"));
    int len = 7;
    EXPECT_EQ(regex_search(nullptr, "a", &len), -1);
}

// What a configuration check says of a pattern; compiling itself is
// unchanged (the tables above).
TEST(Regex, FlawsOfPatternTexts) {
    const std::string lit29 = std::string(29, 'a');
    const std::string cls38 = "[" + std::string(38, 'a') + "]";
    const std::string cls39 = "[" + std::string(39, 'a') + "]";
    const struct {
        std::string pattern;
        regex_flaw flaw;
    } cases[] = {
        {"guest-[0-9]+", regex_flaw::none},
        {"guest-.*", regex_flaw::none},
        {"[\\]]x", regex_flaw::none},
        {"a\\\\", regex_flaw::none},  // an escaped backslash
        {"[^]a", regex_flaw::none},
        {lit29, regex_flaw::none},
        {cls38, regex_flaw::none},
        {"guest-[0-9+", regex_flaw::unclosed_class},
        {"[abc", regex_flaw::unclosed_class},
        {"[a\\", regex_flaw::unclosed_class},
        {"[a\\]", regex_flaw::unclosed_class},
        {"bar\\", regex_flaw::trailing_backslash},
        {cls39, regex_flaw::classes_too_long},
        {"[" + std::string(19, 'a') + "][" + std::string(19, 'b') + "]", regex_flaw::classes_too_long},
        {lit29 + "b", regex_flaw::cut},
        {lit29 + "[", regex_flaw::cut},  // the text past the cut is never read
        {"*foo", regex_flaw::nothing_to_repeat},
        {"*", regex_flaw::nothing_to_repeat},
        {"+x", regex_flaw::nothing_to_repeat},
        {"?x", regex_flaw::nothing_to_repeat},
        {"a**", regex_flaw::nothing_to_repeat},
        {"x+?y", regex_flaw::nothing_to_repeat},
        {"a*?", regex_flaw::nothing_to_repeat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(regex_find_flaw(c.pattern.c_str()), c.flaw);
        // A flaw that stops the compile is the only kind that gives no pattern.
        const bool uncompiled = c.flaw == regex_flaw::unclosed_class || c.flaw == regex_flaw::trailing_backslash ||
                                c.flaw == regex_flaw::classes_too_long;
        EXPECT_EQ(regex_compile(c.pattern.c_str()) == nullptr, uncompiled);
        EXPECT_EQ(*regex_flaw_text(c.flaw) == '\0', c.flaw == regex_flaw::none);
    }
}

TEST(Regex, SearchPositionAndLength) {
    struct {
        const char* pattern;
        const char* text;
        int index;
        int length;
    } cases[] = {
        {"b+", "aabbbc", 2, 3},
        {"x*", "b", 0, 0},   // an empty match before a character counts
        {"x*", "", -1, 0},   // ... but not at the very end
        {"c$", "abc$d", 2, 2},
        {"b?c", "abc", 1, 2},
        {"[0-9]+x", "a12b345x", 4, 4},
    };
    for (const auto& c : cases) {
        auto rx = regex_compile(c.pattern);
        ASSERT_NE(rx, nullptr);
        int len = -1;
        EXPECT_EQ(regex_search(rx.get(), c.text, &len), c.index) << c.pattern << " / " << c.text;
        if (c.index >= 0) {
            EXPECT_EQ(len, c.length) << c.pattern << " / " << c.text;
        }
    }
}

// Nested repetitions that fail late must not take exponential time on a long
// text.
TEST(Regex, BacktrackingStaysBounded) {
    auto rx = regex_compile(".*.*.*.*.*.*.*.*.*.*.*.*.*.*x");
    ASSERT_NE(rx, nullptr);
    const std::string text(500, 'a');
    EXPECT_EQ(regex_search(rx.get(), text.c_str(), nullptr), -1);
    EXPECT_TRUE(regex_full_match(rx.get(), (text + "x").c_str()));
}

}  // namespace
