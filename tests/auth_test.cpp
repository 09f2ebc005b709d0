#include "qev/auth.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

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
    FILE* saved = log_output;
    const int saved_level = traceLevel.load();
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    log_output = f;
    traceLevel = LOG_NORMAL;

    std::string text(43, '-');
    text[5] = '!';
    auto out = decode(text);
    std::string high(4, '-');
    high[1] = '\x80';  // a byte from 128 up is out of range
    auto high_out = decode(high);

    std::fflush(f);
    std::string log(4096, '\0');
    std::rewind(f);
    log.resize(std::fread(log.data(), 1, log.size(), f));
    log_output = saved;
    traceLevel = saved_level;
    std::fclose(f);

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

}  // namespace
