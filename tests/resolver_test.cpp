// supernode2sock: splitting of "host:port" texts and IPv4 resolution.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "qev/log.h"
#include "qev/resolver.h"

namespace {

// Sends log lines to a temporary file for the duration of a test.
class LogCapture {
public:
    LogCapture() : file_(std::tmpfile()), saved_output_(log_output), saved_level_(traceLevel.load()) {
        log_output = file_;
        traceLevel.store(LOG_INFO);
    }
    ~LogCapture() {
        log_output = saved_output_;
        traceLevel.store(saved_level_);
        std::fclose(file_);
    }
    std::string text() const {
        std::fflush(file_);
        long end = std::ftell(file_);
        std::string s(static_cast<std::size_t>(end), '\0');
        std::rewind(file_);
        std::size_t n = std::fread(s.data(), 1, s.size(), file_);
        s.resize(n);
        std::fseek(file_, 0, SEEK_END);
        return s;
    }

private:
    FILE* file_;
    FILE* saved_output_;
    int saved_level_;
};

struct resolve_case {
    const char* text;
    int result;
    uint8_t family;
    uint16_t port;
    std::array<uint8_t, 4> addr;  // checked when family is IPv4
    const char* log;              // expected log substring
};

const resolve_case resolve_cases[] = {
    {"192.0.2.7:7654", RESOLVE_OK, SOCK_FAMILY_IPV4, 7654, {192, 0, 2, 7},
     "supernode2sock successfully resolves supernode IPv4 address for 192.0.2.7"},
    {"localhost:1", RESOLVE_OK, SOCK_FAMILY_IPV4, 1, {127, 0, 0, 1}, "for localhost"},
    // The port is its leading digits, reduced to 16 bits.
    {"192.0.2.7:70000", RESOLVE_OK, SOCK_FAMILY_IPV4, 4464, {192, 0, 2, 7}, ""},
    {"192.0.2.7:12ab", RESOLVE_OK, SOCK_FAMILY_IPV4, 12, {192, 0, 2, 7}, ""},
    {"192.0.2.7:x", RESOLVE_OK, SOCK_FAMILY_IPV4, 0, {192, 0, 2, 7}, ""},
    // Empty pieces separate nothing; pieces after the port are ignored.
    {"::192.0.2.7:::7654:9", RESOLVE_OK, SOCK_FAMILY_IPV4, 7654, {192, 0, 2, 7}, ""},
    {"host", RESOLVE_NO_PORT, SOCK_FAMILY_NONE, 0, {},
     "WARNING: supernode2sock sees malformed supernode parameter (-l <host:port>) host\n"},
    {"host:", RESOLVE_NO_PORT, SOCK_FAMILY_NONE, 0, {},
     "supernode2sock sees malformed supernode parameter (-l <host:port>) host:\n"},
    {":7654", RESOLVE_NO_PORT, SOCK_FAMILY_NONE, 0, {}, "(-l <host:port>) :7654\n"},
    {"", RESOLVE_NO_HOST, SOCK_FAMILY_NONE, 0, {}, "(-l <host:port>) \n"},
    {":::", RESOLVE_NO_HOST, SOCK_FAMILY_NONE, 0, {}, "(-l <host:port>) :::\n"},
    // Only the first 47 characters are looked at: the port falls outside.
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:80", RESOLVE_NO_PORT, SOCK_FAMILY_NONE, 0,
     {}, "(-l <host:port>) aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"},
    {"nonexistent.invalid:7654", RESOLVE_FAILED, SOCK_FAMILY_NONE, 7654, {},
     "WARNING: supernode2sock fails to resolve supernode host nonexistent.invalid, "},
};

TEST(Supernode2Sock, ResultsAddressAndLogLine) {
    for (const auto& c : resolve_cases) {
        SCOPED_TRACE(std::string("text: '") + c.text + "'");
        LogCapture log;
        wire_sock sock{};
        sock.transport = SOCK_TRANSPORT_UDP;
        sock.addr[10] = 0x55;
        sock.port = 0;

        EXPECT_EQ(supernode2sock(sock, c.text), c.result);
        EXPECT_EQ(sock.family, c.family);
        EXPECT_EQ(sock.port, c.port);
        if (c.family == SOCK_FAMILY_IPV4) {
            for (int i = 0; i < 4; ++i) EXPECT_EQ(sock.addr[i], c.addr[i]) << "byte " << i;
        }
        // Only the family, the port and the IPv4 bytes are written.
        EXPECT_EQ(sock.transport, SOCK_TRANSPORT_UDP);
        EXPECT_EQ(sock.addr[10], 0x55);
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
}

TEST(Supernode2Sock, FailureResetsAnEarlierAddressFamily) {
    LogCapture log;
    wire_sock sock{};
    ASSERT_EQ(supernode2sock(sock, "192.0.2.7:7654"), RESOLVE_OK);
    EXPECT_EQ(supernode2sock(sock, "host:"), RESOLVE_NO_PORT);
    EXPECT_EQ(sock.family, SOCK_FAMILY_NONE);
}

}  // namespace
