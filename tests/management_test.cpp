// JSON request parsing, authentication, error rows, escaping, the password
// mask of the debug line, and the dispatcher over a table of its own.
#include "qev/management.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "mgmt_pair.h"
#include "qev/hash.h"
#include "qev/platform.h"

namespace {

// The tests here call the management parser, the JSON escaper, the password mask and the
// dispatcher directly, without a running loop. The fixture ties a context, a socket pair and one
// request together: replies go out through the context's management socket and are read back with
// io.drain(), so a test compares the exact rows a client would receive. A new request is set up
// before each parsed text, because parsing fills its tag, command and arguments. The dispatcher
// tests add a small command table whose handler reports through two globals. This password is the
// one that accepted requests carry.
const char PASSWORD[] = "s3cr3t-pw";

class Management : public ::testing::Test {
protected:
    sn_context ctx;
    mgmt_pair io;
    mgmt_request req;

    void SetUp() override {
        ctx.management_sock = io.server;
        // The array size counts the terminating zero, so one is taken off: the hash has to cover
        // just the characters a client sends.
        ctx.mgmt_pass_hash = hash64(PASSWORD, sizeof PASSWORD - 1);
        fresh_request();
    }
    // Members are destroyed in reverse order, so io goes before ctx; clearing the number here
    // leaves the context without a descriptor that io has already given up.
    void TearDown() override { ctx.management_sock = -1; }
    // Assigning an empty request first drops the type, tag, command and arguments of the preceding
    // case; the init call then ties it to the context and to the client's address for replies.
    void fresh_request() {
        req = mgmt_request{};
        mgmt_request_init(req, ctx, io.requester(), sizeof io.client_addr);
    }
};

// The tag is inserted as given, so a caller expecting escaped characters has to pass them already
// escaped.
std::string error_row(const std::string& tag, const std::string& code) {
    return "{\"_tag\":\"" + tag + "\",\"_type\":\"error\",\"error\":\"" + code + "\"}\n";
}

// The second word splits at colons into tag, flags and password. A tag is cut to nine characters,
// and one made of colons alone leaves the default "-1". CR and LF separate words before the
// command but end the line after it. One blank is consumed behind the command: "verbose  two
// words" has two, so the arguments begin with the second.
TEST_F(Management, ParsesTypeTagCommandAndArguments) {
    struct parse_case {
        const char* text;
        int type;
        const char* tag;
        const char* cmd;
        const char* args;  // nullptr: none
    } cases[] = {
        {"r 42 timestamps", MGMT_TYPE_READ, "42", "timestamps", nullptr},
        {"read 42 timestamps\n", MGMT_TYPE_READ, "42", "timestamps", nullptr},
        {"w 1:1:s3cr3t-pw verbose 3", MGMT_TYPE_WRITE, "1", "verbose", "3"},
        {"subscribe 1:1:s3cr3t-pw help", MGMT_TYPE_SUB, "1", "help", nullptr},
        // Blanks inside the arguments are kept; the line ends at CR or LF.
        {"r 1 verbose  two words\r\nmore", MGMT_TYPE_READ, "1", "verbose", " two words"},
        {"r 1 help \n", MGMT_TYPE_READ, "1", "help", nullptr},
        {"r\r1\nhelp", MGMT_TYPE_READ, "1", "help", nullptr},
        {"r abcdefghijkl help", MGMT_TYPE_READ, "abcdefghi", "help", nullptr},
        {"r ::7 help", MGMT_TYPE_READ, "7", "help", nullptr},
        {"r ::: help", MGMT_TYPE_READ, "-1", "help", nullptr},
        // Runs of colons are one separator, wherever they are.
        {"w 7::1::s3cr3t-pw help", MGMT_TYPE_WRITE, "7", "help", nullptr},
        // The password ends at its first colon.
        {"w 7:1:s3cr3t-pw:more help", MGMT_TYPE_WRITE, "7", "help", nullptr},
        // Only bit 0 of the low 8 bits of the flags matters.
        {"w 7:3:s3cr3t-pw help", MGMT_TYPE_WRITE, "7", "help", nullptr},
        {"w 7:101:s3cr3t-pw help", MGMT_TYPE_WRITE, "7", "help", nullptr},
        // Without the flag a password is not looked at, and reads need none.
        {"r 7:0:wrong edges", MGMT_TYPE_READ, "7", "edges", nullptr},
        {"r 7:1 edges", MGMT_TYPE_READ, "7", "edges", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fresh_request();
        ASSERT_EQ(mgmt_parse_header(req, c.text), 1) << io.drain().size();
        EXPECT_EQ(req.mgmt_type, c.type);
        EXPECT_STREQ(req.mgmt_tag, c.tag);
        EXPECT_STREQ(req.mgmt_cmd, c.cmd);
        if (c.args)
            EXPECT_STREQ(req.mgmt_args, c.args);
        else
            EXPECT_EQ(req.mgmt_args, nullptr);
        // An accepted header sends nothing by itself; rows are left to the dispatcher and the
        // command.
        EXPECT_TRUE(io.drain().empty());
    }
}

// The tag in each row shows how far parsing got. "r 7" fails with "-1" because the missing command
// is noticed before the tag is taken over, while "w 7 help" gets as far as authentication and is
// answered under "7". Writes and subscriptions need flag bit 0 and the exact password; a read is
// refused only if it sets the flag and supplies a wrong one.
TEST_F(Management, MalformedOrUnauthorisedRequestsGetOneErrorRow) {
    struct reject_case {
        const char* text;
        const char* tag;
        const char* code;
    } cases[] = {
        {"", "-1", "notype"},
        {" \r\n ", "-1", "notype"},
        {"x ", "-1", "badtype"},
        {"X 7 help", "-1", "badtype"},
        {"r ", "-1", "nooptions"},
        {"r 7", "-1", "nocmd"},
        {"r 7\n", "-1", "nocmd"},
        {"w 7 help", "7", "badauth"},
        {"s 7 help", "7", "badauth"},
        {"w 7:0:s3cr3t-pw help", "7", "badauth"},
        {"w 7:1 help", "7", "badauth"},
        {"w 7:100:s3cr3t-pw help", "7", "badauth"},
        {"w 7:1:S3cr3t-pw help", "7", "badauth"},
        {"w 7:1:s3cr3t help", "7", "badauth"},
        {"r 7:1:wrong edges", "7", "badauth"},
        {"r 7:1:s3cr3t-p edges", "7", "badauth"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fresh_request();
        EXPECT_EQ(mgmt_parse_header(req, c.text), 0);
        // Comparing the whole list also catches a second row sent for the same request.
        EXPECT_EQ(io.drain(), std::vector<std::string>{error_row(c.tag, c.code)});
    }
}

TEST(JsonEscape, EscapesQuotesBackslashesAndControlCharacters) {
    struct escape_case {
        std::string in;
        std::size_t in_len;
        std::size_t out_size;
        std::string out;
    } cases[] = {
        {"plain", 99, 64, "plain"},
        {"a\"b", 99, 64, "a\\\"b"},
        {"back\\slash", 99, 64, "back\\\\slash"},
        {"\n\t\x01\x1f", 99, 64, "\\u000a\\u0009\\u0001\\u001f"},
        {"\x7f\xc3\xa9 ok", 99, 64, "\x7f\xc3\xa9 ok"},
        // Fixed-size fields without a terminator are read no further.
        {"abcdef", 3, 64, "abc"},
        // An escape that does not fit is left out whole, never cut.
        {"a\"b", 99, 3, "a"},
        {"a\"b", 99, 4, "a\\\""},
        {"\x01", 99, 6, ""},
        {"\x01", 99, 7, "\\u0001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        // The extra bytes hold a known letter, so a write just past the stated size shows up
        // instead of damaging other memory.
        std::vector<char> out(c.out_size + 8, 'Z');
        json_escape(out.data(), c.out_size, c.in.c_str(), c.in_len);
        EXPECT_EQ(std::string(out.data()), c.out);
        EXPECT_EQ(out[c.out_size], 'Z') << "wrote past the buffer";
    }
}

// The mask has a fixed width, so 73 characters and two look alike, and whatever follows the
// password's closing colon is hidden with it. Fields are counted by runs of colons, as the parser
// does. An empty password field ends the search, so a later word shaped like 1:1:x stays readable.
TEST(MaskPassword, HidesThePasswordFieldOnly) {
    const std::string long_pw(73, 'p');
    struct mask_case {
        std::string line;
        std::string shown;
    } cases[] = {
        {"w 1:1:qev verbose 3", "w 1:1:***** verbose 3"},
        {"w 1:1:qev", "w 1:1:*****"},
        {"w 1:1:qev:more help", "w 1:1:***** help"},
        {"w ::1::1::pw help", "w ::1::1::***** help"},
        {"w ::1::qev help", "w ::1::qev help"},  // "qev" is the flags field here
        {"  w\r1:1:pw\nhelp", "  w\r1:1:*****\nhelp"},
        {"r 1 help", "r 1 help"},
        {"r 1:1 help", "r 1:1 help"},
        {"w 1:1: help 1:1:x", "w 1:1: help 1:1:x"},
        {"w 1:1:" + long_pw, "w 1:1:*****"},
    };
    for (const auto& c : cases) {
        // Masking can lengthen a line, as two characters become five asterisks, so the output
        // needs more room than the request.
        char out[MGMT_MASKED_SIZE];
        EXPECT_EQ(std::string(mgmt_mask_password(out, c.line.c_str())), c.shown) << c.line;
    }
}

// ---- the dispatcher, over a table of its own ----

int calls = 0;
// Handlers are plain function pointers without a capture, so they report to the tests through
// these globals, which run() resets.
std::string seen_args;

int record_call(mgmt_request& req, char* buf) {
    ++calls;
    // A null pointer gets its own marker, so a missing argument can be told from an empty one.
    seen_args = req.mgmt_args ? req.mgmt_args : "<none>";
    mgmt_send_rowf(req, buf, "{\"_tag\":\"%s\",\"_type\":\"row\",\"n\":%d}\n", req.mgmt_tag, calls);
    return 0;
}

// Only an entry with the write flag accepts a write request; reads and subscriptions work on both.
const mgmt_command TEST_COMMANDS[] = {
    {0, "ro", "read only", record_call},
    {MGMT_FLAG_WRITE, "rw", "writable", record_call},
};

class Dispatch : public Management {
protected:
    // The literal 2 is the number of entries in TEST_COMMANDS and has to grow with the table.
    std::vector<std::string> run(const std::string& text) {
        calls = 0;
        seen_args.clear();
        fresh_request();
        mgmt_dispatch(req, text.c_str(), TEST_COMMANDS, 2);
        return io.drain();
    }
};

std::string framing(const std::string& tag, const std::string& type, const std::string& cmd) {
    return "{\"_tag\":\"" + tag + "\",\"_type\":\"" + type + "\",\"cmd\":\"" + cmd + "\"}\n";
}

// The command name must match whole and in case: "rox", "r" and "RO" are all unknown. Header
// errors win over command lookup, and a write to "ro" is refused before any begin row.
TEST_F(Dispatch, FramesTheHandlerOrRejectsBeforeIt) {
    const std::string row1 = "{\"_tag\":\"5\",\"_type\":\"row\",\"n\":1}\n";
    struct dispatch_case {
        std::string text;
        std::vector<std::string> rows;
    } cases[] = {
        {"r 5 ro", {framing("5", "begin", "ro"), row1, framing("5", "end", "ro")}},
        {"r 5 rw", {framing("5", "begin", "rw"), row1, framing("5", "end", "rw")}},
        {"s 5:1:s3cr3t-pw ro", {framing("5", "begin", "ro"), row1, framing("5", "end", "ro")}},
        {"w 5:1:s3cr3t-pw rw", {framing("5", "begin", "rw"), row1, framing("5", "end", "rw")}},
        {"w 5:1:s3cr3t-pw ro", {error_row("5", "readonly")}},
        {"r 5 rox", {error_row("5", "unknowncmd")}},
        {"r 5 r", {error_row("5", "unknowncmd")}},
        {"r 5 RO", {error_row("5", "unknowncmd")}},
        {"r 5:1:bad ro", {error_row("5", "badauth")}},
        {"r 5", {error_row("-1", "nocmd")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(run(c.text), c.rows);
        // Three rows are begin, the handler's row and end; a single row is an error, for which the
        // handler must not have run.
        EXPECT_EQ(calls, c.rows.size() == 3 ? 1 : 0);
    }
}

TEST_F(Dispatch, UsesTheFirst79CharactersOnly) {
    const std::string head = "r 5 ro ";
    run(head + std::string(100, 'a'));
    // The head takes 7 of the 79 characters, so 72 of the 100 letters arrive.
    EXPECT_EQ(seen_args, std::string(MGMT_REQUEST_MAX - head.size(), 'a'));

    // A command word that starts beyond the cut is no command at all.
    EXPECT_EQ(run("r " + std::string(77, '5') + " ro"), std::vector<std::string>{error_row("-1", "nocmd")});
}

TEST_F(Dispatch, EscapesTheTagAndTheCommandWordInEveryRow) {
    // The expected tag looks doubled because it is escaped once for JSON and once more for C++.
    auto rows = run("r a\"\\b\x01 zz");
    EXPECT_EQ(rows, std::vector<std::string>{error_row("a\\\"\\\\b\\u0001", "unknowncmd")});
}

TEST_F(Dispatch, DebugLineNeverShowsThePassword) {
    log_capture log(LOG_DEBUG);
    run("w 5:1:s3cr3t-pw rw 3");
    run("w 5:1:s3cr3t-pw:tail ro");
    // This request is refused, yet its line is logged too; the search below looks for the first
    // six characters, so a partly shown password would also be found.
    run("r 5:1:s3cr3t-pwX ro");
    EXPECT_TRUE(log.contains("mgmt json w 5:1:***** rw 3\n")) << log.text();
    EXPECT_TRUE(log.contains("mgmt json w 5:1:***** ro\n")) << log.text();
    EXPECT_EQ(log.text().find("s3cr3t"), std::string::npos) << log.text();
}

}  // namespace
