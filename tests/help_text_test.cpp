// The help texts: the banner, the key lines and a fingerprint of each kind,
// the lines of the settings added beside the original ones, and that the
// default management password is never shown.
#include "qev/help_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qev/option_codes.h"

namespace {

std::string help_text(int code) {
    char* buf = nullptr;
    std::size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    write_help(f, code);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// 'A' an upper-case letter, 'a' a lower-case one, 'd' a digit or (for the
// day) a blank; any other character stands for itself.
bool has_shape(const std::string& s, const char* shape) {
    if (s.size() != std::strlen(shape)) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        switch (shape[i]) {
            case 'A': if (c < 'A' || c > 'Z') return false; break;
            case 'a': if (c < 'a' || c > 'z') return false; break;
            case 'd': if (c != ' ' && (c < '0' || c > '9')) return false; break;
            default: if (c != shape[i]) return false; break;
        }
    }
    return true;
}

// What follows the banner of a help text, one string a line.
std::vector<std::string> help_lines(int code) {
    const std::string s = help_text(code);
    const std::size_t start = s.find("\n\n", 1);
    std::vector<std::string> lines;
    if (start == std::string::npos) return lines;
    for (std::size_t pos = start + 2; pos < s.size();) {
        const std::size_t end = s.find('\n', pos);
        if (end == std::string::npos) {
            lines.push_back(s.substr(pos) + "<no line feed>");
            break;
        }
        lines.push_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// Settings added beside the original ones each get one line in the long
// help, all of them just before its closing text; the original text around
// them stays as it was. Each line as the long help shows it, the defaults
// filled in.
const std::vector<std::string> ADDED_SETTING_LINES = {
    " --max-communities <n> | most communities created on demand held, defaults to 100000",
    " --max-edges <n> | most edges of all communities held, defaults to 1000000",
    " --max-community-edges <n> | most edges of one community held, defaults to 1000000",
    " --max-supernodes <n> | most federated supernodes held, defaults to 1024",
    " --max-remote-edges <n> | most associations of edges behind other supernodes held, defaults to 1000000",
    " --check-config | reads the options and the community list, reports, and ends",
    " --listen6 [<ip6>]:<port> | also listen on IPv6, the port defaulting to -p's",
    " --max-broadcast-copies-per-address <n> | most copies of a broadcast toward one address, 0 for no bound, "
    "defaults to 256",
    " --max-broadcast-bytes-per-address <n> | most bytes of broadcasts toward one address a second, 0 for no "
    "bound, defaults to 8000000",
    " --max-broadcast-copies-per-community <n> | most broadcast copies of one community a second, 0 for no bound, "
    "defaults to 50000",
    " --max-ack-supernodes <n> | most supernodes one ACK lists (1 to 44), defaults to 8",
    " --workers <n> | threads that relay, 1 to 64, or auto: one per CPU the process may run on, at most 16, "
    "defaults to 1",
    " --rcvbuf <bytes> | receive buffer asked for each main socket, 0 for the system's default, defaults to "
    "33554432",
    " --snapshot-file <path> | keeps the state across an orderly restart in this file, read and removed at start",
    " --federation-forward news|all | registrations passed on to the federation: news (new edges to all, refreshes "
    "to the supernodes using them; the default) or all",
    " --xdp <if>[,...] | relays plain-header frames between known edges in the kernel on these interfaces",
    " --version | prints the version and the package's version, and ends",
};
// Their names, each with the blank after it: " --max-edges ".
const std::vector<std::string> ADDED_SETTINGS = [] {
    std::vector<std::string> names;
    for (const std::string& line : ADDED_SETTING_LINES) names.push_back(line.substr(0, line.find(' ', 1) + 1));
    return names;
}();

bool is_added_setting_line(const std::string& line) {
    for (const std::string& name : ADDED_SETTINGS)
        if (line.rfind(name, 0) == 0) return true;
    return false;
}

// The lines of a text without those of the added settings.
std::vector<std::string> original_lines(int code) {
    std::vector<std::string> lines;
    for (const std::string& line : help_lines(code))
        if (!is_added_setting_line(line)) lines.push_back(line);
    return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(HelpText, BannerComesFirstAndOnlyForTheThreeKinds) {
    const std::string head = "\nWelcome to qev v.3.0-stable for Linux\nBuilt on ";
    // The build time is the compiler's: "Mmm dd yyyy hh:mm:ss".
    const std::size_t stamp_len = sizeof(__DATE__ " " __TIME__) - 1;
    for (int code = 1; code <= 3; ++code) {
        SCOPED_TRACE(code);
        const std::string s = help_text(code);
        ASSERT_GE(s.size(), head.size() + stamp_len + 2);
        EXPECT_EQ(s.substr(0, head.size()), head);
        const std::string stamp = s.substr(head.size(), stamp_len);
        EXPECT_TRUE(has_shape(stamp, "Aaa dd dddd dd:dd:dd")) << stamp;
        EXPECT_EQ(s.substr(head.size() + stamp_len, 2), "\n\n");
    }
    EXPECT_EQ(help_text(0), "");
    EXPECT_EQ(help_text(4), "");
}

// The product's texts are the reference; these lines, byte for byte, are
// the ones operators and scripts go by, and the line counts catch a line
// lost or added anywhere else.
TEST(HelpText, KeyLinesOfEveryKind) {
    const std::vector<std::string> closing_short = {
        "  -h    shows a quick reference including all available options",
        " --help gives a detailed parameter description",
        "   man  files for qev, edge, and superndode contain in-depth information",
        "",
    };
    struct help_case {
        int code;
        std::size_t line_count;
        std::vector<std::string> first;  // the first lines, in order
        std::vector<std::string> held;   // lines found somewhere
        std::vector<std::string> last;   // the last lines, in order
    } cases[] = {
        {OPTION_SHORT_HELP,
         12,
         {"   basic usage:  supernode <config file> (see supernode.conf)", "",
          "            or   supernode [optional parameters, at least one] "},
         {" requires at least one parameter to run, .e.g. -v or -f, as otherwise this"},
         closing_short},
        {OPTION_QUICK_HELP,
         24,
         {" general usage:  supernode <config file> (see supernode.conf)", "",
          "            or   supernode [-p [<local bind ip address>:]<local port>] "},
         {" lying connection          [-m <mac address>] [-M] [-V <version text>] ",
          "                           [--management-password <pw>] [-v] ",
          " meaning of the            [-M]  disable MAC and IP address spoofing protection"},
         {"  -h    shows this quick reference including all available options",
          " --help gives a detailed parameter description", closing_short[2], ""}},
        {OPTION_LONG_HELP_TEXT,
         44,
         {" general usage:  supernode <config file> (see supernode.conf)", "",
          "            or   supernode [optional parameters, at least one]", "",
          " OPTIONS FOR THE UNDERLYING NETWORK CONNECTION", " ---------------------------------------------"},
         // The built-in defaults filled in; the password only as a hint.
         {" -p [<ip>:]<port>  | fixed local UDP port (defaults to 7654) and optionally",
          "                   | '*Federation'",
          " TAP DEVICE AND OVERLAY NETWORK CONFIGURATION",
          " -c <path>         | file containing the allowed communities",
          "                   | defaults to 5645",
          " --management_...  | management port password, defaults to '(set at build time)'"},
         {closing_short[0], " --help gives this detailed parameter description", closing_short[2], ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::vector<std::string> lines = original_lines(c.code);
        EXPECT_EQ(lines.size(), c.line_count);
        ASSERT_GE(lines.size(), c.first.size() + c.last.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.first.size()), c.first);
        EXPECT_EQ(std::vector<std::string>(lines.end() - c.last.size(), lines.end()), c.last);
        for (const std::string& line : c.held) EXPECT_TRUE(has_line(lines, line)) << line;
    }
}

// Any other edit of a text changes its fingerprint. After a deliberate
// change, read the new text in the failure message and take its value.
TEST(HelpText, FingerprintOfEveryKind) {
    const struct {
        int code;
        uint64_t fingerprint;
    } cases[] = {
        {OPTION_SHORT_HELP, 0x1e49e556700df36dULL},
        {OPTION_QUICK_HELP, 0x856832e04b052c42ULL},
        {OPTION_LONG_HELP_TEXT, 0x26fa536e26ba57f4ULL},
    };
    for (const auto& c : cases) {
        std::string body;
        for (const std::string& line : original_lines(c.code)) body += line + "\n";
        const uint64_t got = hash64(body.data(), static_cast<uint32_t>(body.size()));
        EXPECT_EQ(got, c.fingerprint) << "help text " << c.code << ", fingerprint 0x" << std::hex << got << ":\n"
                                      << body;
    }
}

TEST(HelpText, LongHelpKeepsItsColumnAndTheQuickReferenceNamesEveryOption) {
    const std::vector<std::string> long_help = original_lines(OPTION_LONG_HELP_TEXT);
    const std::string quick = help_text(OPTION_QUICK_HELP);
    std::size_t options = 0;
    for (const std::string& line : long_help) {
        if (line.find('|') == std::string::npos) continue;
        EXPECT_EQ(line.find('|'), 19u) << line;
        // " -X ..." starts the description of the one-letter option X.
        if (line.size() > 3 && line.compare(0, 2, " -") == 0 && line[3] == ' ') {
            ++options;
            EXPECT_NE(quick.find("[" + line.substr(1, 2)), std::string::npos) << line;
        }
    }
    EXPECT_EQ(options, 10u);
}

TEST(HelpText, AddedSettingsHaveOneLineEachJustBeforeTheClosingText) {
    const std::vector<std::string> lines = help_lines(OPTION_LONG_HELP_TEXT);
    const auto closing = std::find(lines.begin(), lines.end(),
                                   " technically, all parameters are optional, but the supernode executable");
    ASSERT_NE(closing, lines.end());
    const std::ptrdiff_t first = (closing - lines.begin()) - 1 - static_cast<std::ptrdiff_t>(ADDED_SETTINGS.size());
    ASSERT_GE(first, 0);
    for (std::size_t i = 0; i < ADDED_SETTINGS.size(); ++i)
        EXPECT_EQ(lines[static_cast<std::size_t>(first) + i], ADDED_SETTING_LINES[i]);
    EXPECT_EQ(lines[static_cast<std::size_t>(first) - 1], " -v                | make more verbose, repeat as required");
    EXPECT_EQ(*(closing - 1), "");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), is_added_setting_line),
              static_cast<std::ptrdiff_t>(ADDED_SETTINGS.size()));
    // The quick reference and the short help are as they were.
    for (int code : {OPTION_SHORT_HELP, OPTION_QUICK_HELP})
        EXPECT_EQ(original_lines(code), help_lines(code));
}

TEST(HelpText, NeverShowsTheDefaultManagementPassword) {
    for (int code = 1; code <= 3; ++code) {
        std::string s = help_text(code);
        // The product name is the only place the three letters may appear.
        for (const char* allowed : {"qev v.", "for qev,"})
            for (auto pos = s.find(allowed); pos != std::string::npos; pos = s.find(allowed))
                s.erase(pos, std::strlen(allowed));
        EXPECT_EQ(s.find("qev"), std::string::npos) << code;
    }
}

}  // namespace
