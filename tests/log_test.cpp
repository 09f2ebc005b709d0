/*
 * Checks the log writer by catching what it writes and comparing whole lines, and checks the text
 * forms of MAC, socket and IPv4 addresses against tables of input and expected output. In the log
 * tests a message is written, take() fetches what has come in since the last call, and
 * after_time() checks the time stamp and strips it, since its value cannot be known beforehand.
 * The level, the stream and the journal prefix are globals that the tests set directly. The
 * address tests call their functions without any capture.
 */
#include "qev/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>

#include "log_capture.h"

namespace {

// Log lines go to a temporary file for the duration of a test; the stream
// and the verbosity come back afterwards.
class LogMessage : public ::testing::Test {
protected:
    // Everything written since the last call.
    std::string take() { return log_.take(); }

    // Checks the time part of one line ("05/Jan/2023 14:02:09 ") and
    // returns what follows it.
    static std::string after_time(const std::string& line) {
        // '0' stands for any digit, and 'M' and 'm' for any character, as the month is checked
        // separately below; the rest must match exactly. The final space is part of the 21
        // characters removed.
        static const std::string shape = "00/Mmm/0000 00:00:00 ";
        static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
        bool ok = line.size() >= shape.size();
        for (std::size_t i = 0; ok && i < shape.size(); ++i)
            ok = shape[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                 : shape[i] == 'M' || shape[i] == 'm' || line[i] == shape[i];
        // A month name starts at a multiple of 3: "Feb" is found at 3 and passes, while "anF" is
        // found at 1 and is refused.
        std::size_t month = ok ? months.find(line.substr(3, 3)) : std::string::npos;
        ok = ok && month != std::string::npos && month % 3 == 0;
        // An EXPECT, since an ASSERT cannot be used in a function that returns a value. On a
        // mismatch the whole line is returned, so the caller's comparison fails too and shows it.
        EXPECT_TRUE(ok) << line;
        return ok ? line.substr(shape.size()) : line;
    }

    log_capture log_{LOG_NORMAL};
};

TEST_F(LogMessage, LineCarriesTimePositionAndLevelPrefix) {
    // High enough to let level 7 through. Just the error and warning levels have a word of their
    // own; numbers outside the named levels, such as 7 and -1, are written without one.
    traceLevel = 10;
    struct Case {
        int level;
        const char* expected;
    } cases[] = {
        {LOG_ERROR, "[a.cpp:183] ERROR: n=7 s=abc\n"},
        {LOG_WARNING, "[a.cpp:183] WARNING: n=7 s=abc\n"},
        {LOG_NORMAL, "[a.cpp:183] n=7 s=abc\n"},
        {LOG_INFO, "[a.cpp:183] n=7 s=abc\n"},
        {LOG_DEBUG, "[a.cpp:183] n=7 s=abc\n"},
        {7, "[a.cpp:183] n=7 s=abc\n"},
        {-1, "[a.cpp:183] n=7 s=abc\n"},
    };
    for (const Case& c : cases) {
        log_message(c.level, "/build/src/a.cpp", 183, "n=%d s=%s", 7, "abc");
        EXPECT_EQ(after_time(take()), c.expected) << "level " << c.level;
    }
}

// For the journal each line begins with its syslog priority; what follows
// is the line as it is written anywhere else.
TEST_F(LogMessage, PriorityPrefixesForTheJournal) {
    // Lets level 9 through. Levels beyond the named ones take the nearest priority: 9 gets that of
    // debug, -1 that of an error.
    traceLevel = 10;
    struct Case {
        int level;
        const char* prefix;
    } cases[] = {{LOG_ERROR, "<3>"}, {LOG_WARNING, "<4>"}, {LOG_NORMAL, "<5>"}, {LOG_INFO, "<6>"},
                 {LOG_DEBUG, "<7>"}, {9, "<7>"},          {-1, "<3>"}};
    for (const Case& c : cases) {
        log_message(c.level, "a.cpp", 1, "m");
        const std::string plain = take();
        // Switched on for a single message, because the flag is global and the next round needs a
        // plain line to compare with. The second may change between the two messages, so both
        // stamps are stripped before comparing.
        log_priority_prefix = true;
        log_message(c.level, "a.cpp", 1, "m");
        log_priority_prefix = false;
        const std::string prefixed = take();
        EXPECT_EQ(prefixed.substr(0, 3), c.prefix) << "level " << c.level;
        EXPECT_EQ(after_time(prefixed.substr(3)), after_time(plain)) << "level " << c.level;
    }
}

TEST(JournalStream, MatchesOnlyTheDeviceAndInodeOfTheStream) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    struct stat st {};
    ASSERT_EQ(fstat(fileno(f), &st), 0);
    // The text is the device and inode number in decimal with a colon between, the form systemd
    // uses in JOURNAL_STREAM.
    const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
    EXPECT_TRUE(stream_is_journal(f, (dev + ":" + ino).c_str()));
    // Near misses: either number off by one, something after the inode, and one or both parts
    // absent. A null text, which getenv gives for an unset variable, is no match either.
    for (const std::string& other : {dev + ":" + std::to_string(st.st_ino + 1), std::to_string(st.st_dev + 1) + ":" + ino,
                                     dev + ":" + ino + "x", dev, std::string(""), ":" + ino})
        EXPECT_FALSE(stream_is_journal(f, other.c_str())) << other;
    EXPECT_FALSE(stream_is_journal(f, nullptr));
    std::fclose(f);
}

TEST_F(LogMessage, TimeIsTheLocalTimeOfTheCall) {
    // A zone far from UTC tells local time from universal time.
    const char* old_tz = std::getenv("TZ");
    // Copied, because setenv may invalidate the text getenv pointed to.
    std::string saved_tz = old_tz ? old_tz : "";
    // POSIX counts the offset westwards, so -5 means five hours ahead of UTC.
    setenv("TZ", "QEV-5", 1);
    // localtime_r need not look at TZ by itself, so the change is made known here and again after
    // the restoration.
    tzset();
    auto now_text = [] {
        std::time_t t = std::time(nullptr);
        struct tm tm {};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%d/%b/%Y %H:%M:%S", &tm);
        return std::string(buf);
    };
    // The second may turn over during the call, so the stamp may equal the time taken before or
    // the one taken after.
    std::string before = now_text();
    log_message(LOG_NORMAL, "f.cpp", 1, "m");
    std::string after = now_text();
    std::string line = take();
    // An unset TZ has to be unset again; setting it to an empty text would not mean the same.
    if (old_tz)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    std::string stamp = line.substr(0, 20);
    EXPECT_TRUE(stamp == before || stamp == after) << line << " vs " << before << " / " << after;
    EXPECT_EQ(line.substr(20), " [f.cpp:1] m\n");
}

TEST_F(LogMessage, TrailingLineFeedsAreRemovedInnerOnesKept) {
    struct Case {
        const char* message;
        const char* expected;
    } cases[] = {
        {"Unable to create socket [%s][%d]\n", "Unable to create socket [x][3]"},
        {"two\n\n", "two"},
        {"in\nside", "in\nside"},
        {"in\nside\n", "in\nside"},
        {"\n", ""},
    };
    for (const Case& c : cases) {
        // Each message is the format itself and gets both arguments; a format without conversions
        // ignores them. Whatever number of line feeds ends the message, the line ends with exactly
        // one.
        log_message(LOG_NORMAL, "f.cpp", 1, c.message, "x", 3);
        EXPECT_EQ(after_time(take()), std::string("[f.cpp:1] ") + c.expected + "\n") << c.message;
    }
}

TEST_F(LogMessage, LongMessageIsCutAt1022Characters) {
    // The limit applies to the message alone, not to the time, position or "WARNING: " before it.
    // In the last row 1023 characters are cut to 1022, which leaves 1021 letters and one line
    // feed, and that line feed is then removed.
    struct Case {
        std::string message;
        std::string kept;
    } cases[] = {
        {std::string(1022, 'a'), std::string(1022, 'a')},
        {std::string(1023, 'b'), std::string(1022, 'b')},
        {std::string(3000, 'c'), std::string(1022, 'c')},
        // The cut comes first, then the trailing line feed left by it goes.
        {std::string(1021, 'd') + "\n\n", std::string(1021, 'd')},
    };
    for (const Case& c : cases) {
        log_message(LOG_WARNING, "f.cpp", 2, "%s", c.message.c_str());
        EXPECT_EQ(after_time(take()), "[f.cpp:2] WARNING: " + c.kept + "\n") << c.message.size();
    }
}

TEST_F(LogMessage, FileNameIsShortenedToItsLastComponent) {
    // The name starts after the last separator of either kind, but a separator in first place does
    // not count: "/edge.cpp" stays whole, while in "//edge.cpp" the second slash does the cutting.
    // A path that ends in a separator leaves an empty name.
    struct Case {
        const char* file;
        const char* shown;
    } cases[] = {
        {"src/net/edge.cpp", "edge.cpp"},
        {"C:\\work\\src\\edge.cpp", "edge.cpp"},
        {"dir\\sub/edge.cpp", "edge.cpp"},
        {"dir/sub\\edge.cpp", "edge.cpp"},
        {"edge.cpp", "edge.cpp"},
        {"/edge.cpp", "/edge.cpp"},
        {"\\edge.cpp", "\\edge.cpp"},
        {"//edge.cpp", "edge.cpp"},
        {"dir/", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        log_message(LOG_ERROR, c.file, 9, "m");
        EXPECT_EQ(after_time(take()), std::string("[") + c.shown + ":9] ERROR: m\n") << c.file;
    }
}

TEST_F(LogMessage, LevelAboveTraceLevelWritesNothing) {
    for (int trace : {0, 2, 3, 4}) {
        traceLevel = trace;
        for (int level = LOG_ERROR; level <= LOG_DEBUG; ++level) {
            log_message(level, "f.cpp", 1, "x");
            // A message is written when its level is at most traceLevel: at 3, level 3 appears and
            // level 4 does not. take() also empties the capture for the next round.
            EXPECT_EQ(take().empty(), level > trace) << "traceLevel " << trace << " level " << level;
        }
    }
}

TEST_F(LogMessage, MacroSkipsArgumentsOfSuppressedMessages) {
    traceLevel = LOG_NORMAL;
    int evaluated = 0;
    // A plain function call would have raised the counter before the level could be checked; the
    // macro must check first.
    qlog(LOG_INFO, "%d", ++evaluated);
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(take().empty());
    qlog(LOG_NORMAL, "%d", ++evaluated);
    EXPECT_EQ(evaluated, 1);
    EXPECT_NE(take().find("[log_test.cpp:"), std::string::npos);
}

TEST_F(LogMessage, StandardOutputIsChosenWhenNoStreamIsSet) {
    log_output = nullptr;
    traceLevel = LOG_NORMAL;
    // The message is suppressed, so nothing lands in the test's own output, yet the stream must
    // have been set: the choice does not depend on the level.
    log_message(LOG_DEBUG, "f.cpp", 1, "suppressed");
    EXPECT_EQ(log_output, stdout);
}

TEST(MacText, FormatsUpperCaseHex) {
    mac_text_buf buf;
    EXPECT_STREQ(mac_to_text(buf, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}), "0A:1B:2C:3D:4E:5F");
    EXPECT_STREQ(mac_to_text(buf, {0xff, 0, 0x80, 1, 0x10, 0xfe}), "FF:00:80:01:10:FE");
}

TEST(MacText, ParsesAnySeparatorAndNonHexGroupsAsZero) {
    // Two characters make a group, and reading stops at the first that is no hex digit: "1g" gives
    // 1 and "g1" gives 0. Blanks and signs are not skipped as strtol would, so " 5" and "+5" give
    // 0. Groups the text lacks become 0.
    struct Case {
        const char* text;
        mac_address mac;
    } cases[] = {
        {"10:20:30:40:50:60", {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}},
        {"10-20-30-40-50-60", {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}},
        {"0a:1B:2c:3D:4e:5F", {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
        {"zz:1g:g1: 5:-5:+5", {0, 0x01, 0, 0, 0, 0}},
        {"0x:ff:FF:00:7f:80", {0, 0xff, 0xff, 0, 0x7f, 0x80}},
        {"12:34", {0x12, 0x34, 0, 0, 0, 0}},
        {"12:3", {0x12, 0x03, 0, 0, 0, 0}},
        {"12:", {0x12, 0, 0, 0, 0, 0}},
        {"", {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        mac_address mac;
        // A value no row expects, so a byte left unwritten is noticed. The result is 0 for
        // malformed text too, so it cannot be used to detect bad input.
        mac.fill(0xee);
        EXPECT_EQ(text_to_mac(mac, c.text), 0);
        EXPECT_EQ(mac, c.mac) << c.text;
    }
}

TEST(MacText, ShortTextStopsAtItsTerminator) {
    // Bytes after the terminator must not be taken for further groups.
    const char text[] = "12:34\0:56:78:9a:bc";
    mac_address mac;
    text_to_mac(mac, text);
    // The inner parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ(mac, (mac_address{0x12, 0x34, 0, 0, 0, 0}));
}

TEST(SockText, FormatsIpv4AndIpv6) {
    // The family is a parameter because any value but IPv6 is to be printed in the IPv4 form, as
    // the rows with SOCK_FAMILY_NONE and 0 show.
    auto v4 = [](uint8_t family, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
        wire_sock s;
        s.family = family;
        s.port = port;
        s.addr[0] = a, s.addr[1] = b, s.addr[2] = c, s.addr[3] = d;
        return s;
    };
    auto v6 = [](std::array<uint8_t, 16> addr, uint16_t port) {
        wire_sock s;
        s.family = SOCK_FAMILY_IPV6;
        s.port = port;
        s.addr = addr;
        return s;
    };
    // In "2001:db8::1:0" the four zero groups in the middle shrink to "::" and the single one at
    // the end stays. The last row has no group to shorten and a five-digit port, 47 characters in
    // all, the longest text of this form.
    struct Case {
        wire_sock sock;
        const char* text;
    } cases[] = {
        {v4(SOCK_FAMILY_IPV4, 192, 168, 1, 2, 7654), "192.168.1.2:7654"},
        {v4(SOCK_FAMILY_IPV4, 255, 255, 255, 255, 65535), "255.255.255.255:65535"},
        {v4(SOCK_FAMILY_NONE, 10, 0, 0, 1, 0), "10.0.0.1:0"},
        {v4(0, 0, 0, 0, 0, 0), "0.0.0.0:0"},
        {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7654), "[::1]:7654"},
        {v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 0), "[2001:db8::1:0]:0"},
        {v6({0xfe, 0x80, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc},
            65535),
         "[fe80:1234:5678:9abc:def0:1234:5678:9abc]:65535"},
    };
    for (const Case& c : cases) {
        sock_text_buf buf;
        // Without the fill, a missing terminator could go unnoticed where the buffer happened to
        // hold zeros.
        std::memset(buf, 'X', sizeof buf);
        EXPECT_EQ(sock_to_text(buf, &c.sock), buf);
        EXPECT_STREQ(buf, c.text);
    }
    wire_sock s = v4(SOCK_FAMILY_IPV4, 1, 2, 3, 4, 5);
    EXPECT_EQ(sock_to_text(nullptr, &s), nullptr);
}

TEST(Ipv4Text, FormatsAddressAndPrefix) {
    // The address is a number whose highest byte comes first: 0x0A800000 is 10.128.0.0. The prefix
    // is printed as given, even 255, which no IPv4 prefix can be.
    struct Case {
        uint32_t addr;
        uint8_t prefix;
        const char* text;
    } cases[] = {
        {0, 0, "0.0.0.0/0"},
        {0x0A800000, 24, "10.128.0.0/24"},
        {0xC0A80102, 32, "192.168.1.2/32"},
        {0xFFFFFFFF, 255, "255.255.255.255/255"},
    };
    for (const Case& c : cases) {
        ipv4_text_buf buf;
        EXPECT_EQ(ipv4_prefix_to_text(buf, c.addr, c.prefix), buf);
        EXPECT_STREQ(buf, c.text);
    }
}

}  // namespace
