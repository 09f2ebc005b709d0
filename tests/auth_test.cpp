#include "qev/auth.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "log_capture.h"
#include "qev/log.h"

namespace {

// Decodes text into a buffer pre-filled with a marker, so that writing more
// bytes than the text length allows shows up.
std::array<uint8_t, 40> decode(const std::string& text) {
    std::array<uint8_t, 40> out;
    out.fill(0xA5);
    ascii_to_bin(out.data(), text.c_str());
    return out;
}

TEST(AsciiToBin, DecodesKeyTexts) {
    auto zeros = decode(std::string(43, '0'));
    for (int i = 0; i < 32; ++i) EXPECT_EQ(zeros[i], 0) << i;
    EXPECT_EQ(zeros[32], 0xA5);

    auto ones = decode(std::string(43, '-'));
    for (int i = 0; i < 32; ++i) EXPECT_EQ(ones[i], 0xFF) << i;
    EXPECT_EQ(ones[32], 0xA5);

    // Four characters are 24 bits: 'B'=11, 'z'=61, '+'=62, '9'=9 give
    // 001011 111101 111110 001001.
    auto four = decode("Bz+9");
    EXPECT_EQ(four[0], 0x2F);
    EXPECT_EQ(four[1], 0xDF);
    EXPECT_EQ(four[2], 0x89);
    EXPECT_EQ(four[3], 0xA5);

    EXPECT_EQ(decode("a<b>"), decode("a+b-"));
}

TEST(AsciiToBin, UnknownCharacterIsReportedAndCountsAsZero) {
    log_capture capture(LOG_NORMAL);

    std::string text(43, '-');
    text[5] = '!';
    auto out = decode(text);
    std::string high(4, '-');
    high[1] = '\x80';  // a byte from 128 up is out of range
    auto high_out = decode(high);

    const std::string log = capture.text();

    const std::string unknown = "ascii_to_bin encountered the unknown character '!'";
    const auto first = log.find(unknown);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(unknown, first + 1), std::string::npos) << log;
    EXPECT_NE(log.find("WARNING: ascii_to_bin encountered a completely out-of-range character"),
              std::string::npos)
        << log;

    // Character 5 holds bits 30..35: the low 2 bits of byte 3 and the high
    // nibble of byte 4.
    for (int i = 0; i < 32; ++i) {
        const uint8_t expected = i == 3 ? 0xFC : i == 4 ? 0x0F : 0xFF;
        EXPECT_EQ(out[i], expected) << i;
    }
    EXPECT_EQ(out[32], 0xA5);
    EXPECT_EQ(high_out[0], 0xFC);
    EXPECT_EQ(high_out[1], 0x0F);
    EXPECT_EQ(high_out[2], 0xFF);
}

// Characters are compared as signed bytes: from 128 up they fall below 33
// with the control characters and the space; 33 to 127 are looked up, so
// the DEL character is merely unknown.
TEST(AsciiToBin, RangeLimitsOfTheCharacterTest) {
    const std::string out_of_range = "WARNING: ascii_to_bin encountered a completely out-of-range character";
    const std::string unknown = "ascii_to_bin encountered the unknown character";
    struct Case {
        char c;
        const std::string* message;  // nullptr: a character of the alphabet
    } cases[] = {
        {'\x01', &out_of_range}, {' ', &out_of_range},   {'\x80', &out_of_range}, {'\xff', &out_of_range},
        {'!', &unknown},         {'~', &unknown},        {'\x7f', &unknown},      {'z', nullptr},
    };
    for (const Case& c : cases) {
        log_capture log(LOG_NORMAL);
        std::string text = "---";
        text.insert(text.begin() + 1, c.c);
        const auto out = decode(text);
        const std::string lines = log.text();
        SCOPED_TRACE(::testing::Message() << "character " << int(static_cast<unsigned char>(c.c)) << ": " << lines);
        EXPECT_EQ(c.message == &out_of_range, lines.find(out_of_range) != std::string::npos);
        EXPECT_EQ(c.message == &unknown, lines.find(unknown) != std::string::npos);
        // 111111 vvvvvv 111111 111111, with v = 0 for a reported character.
        const uint8_t v = c.message ? 0 : 61;
        EXPECT_EQ(out[0], static_cast<uint8_t>(0xFC | (v >> 4)));
        EXPECT_EQ(out[1], static_cast<uint8_t>((v << 4) | 0x0F));
        EXPECT_EQ(out[2], 0xFF);
        EXPECT_EQ(out[3], 0xA5);
    }
}

}  // namespace
