// Options: each option's effect and messages, the configuration file reader
// and the start-up choice.
#include <gtest/gtest.h>
#include <getopt.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "view_check.h"
#include "qev/exit_status.h"
#include "qev/federation.h"
#include "qev/hash.h"
#include "qev/log.h"
#include "qev/options.h"
#include "qev/sn_context.h"
#include "temp_dir.h"

namespace {

// A context as start-up has it when the options are read: defaults set and
// the federation entered into the table of communities.
class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level_ = traceLevel.load();
        traceLevel.store(LOG_NORMAL);
        unsetenv("QEV_FEDERATION");
        make_ready_context(ctx);
    }
    void TearDown() override {
        EXPECT_VIEW_MATCHES(ctx);
        sn_context_term(ctx);
        traceLevel.store(saved_level_);
    }

    sn_context ctx;
    int saved_level_ = 0;
};

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d;
}

// The text is copied into the returned string before the local buffer goes away. The -m cases read
// through it: 11 hex loses the multicast bit 01 and gains the local bit 02, giving 12, and ff
// becomes FE because the local bit was already set.
std::string mac_text(const mac_address& m) {
    mac_text_buf buf;
    return mac_to_text(buf, m);
}

// The key is a short option's letter or an OPTION_ code, as set_option() takes it; the argument is
// null for options that have none.
struct option_step {
    int key;
    const char* arg;
};

// One row of the table below. A null check means that only the result and the log matter.
struct option_case {
    const char* what;
    std::vector<option_step> steps;  // all but the last must be accepted
    int result;                      // of the last step
    const char* log;                 // expected substring; "" means no warning at all
    std::function<void(const sn_context&)> check;
};

// The cases keep a pointer into this string, so it must be defined above them: objects in one file
// are initialised in order of definition.
const std::string TOO_LONG_SN = std::string(44, 'h') + ":7654";  // 49 characters

const option_case option_cases[] = {
    {"-p address and port 0",
     {{'p', "192.168.1.1:0"}},
     0,
     "WARNING: bad local port format, defaulting to 7654",
     [](const sn_context& c) {
         EXPECT_EQ(c.bind_ip, ip(192, 168, 1, 1));
         EXPECT_EQ(c.main_port, 7654);
     }},
    {"-p without address",
     {{'p', ":7000"}},
     0,
     "WARNING: bad address to bind to, binding to any IP address",
     [](const sn_context& c) {
         // Nothing stands before the colon, so the address becomes 0, which binds to any
         // interface, while the port is still taken.
         EXPECT_EQ(c.bind_ip, 0u);
         EXPECT_EQ(c.main_port, 7000);
     }},
    {"-p address alone keeps the port",
     {{'p', "7001"}, {'p', "10.0.0.1"}},
     0,
     "",
     [](const sn_context& c) {
         // Without a colon the argument may be a port or an address. A lone address must leave the
         // port from the step before untouched.
         EXPECT_EQ(c.bind_ip, ip(10, 0, 0, 1));
         EXPECT_EQ(c.main_port, 7001);
     }},
    {"-p broadcast address is not bound to",
     {{'p', "10.0.0.1"}, {'p', "255.255.255.255"}},
     0,
     "bad address to bind to",
     [](const sn_context& c) { EXPECT_EQ(c.bind_ip, 0u); }},
    // A port outside 1..65535 is a bad port, not the one its low 16 bits name.
    {"-p port above 65535",
     {{'p', "7001"}, {'p', "70000"}},
     0,
     "WARNING: bad local port format, defaulting to 7654",
     [](const sn_context& c) { EXPECT_EQ(c.main_port, 7654); }},
    {"-p address and port above 65535",
     {{'p', "192.168.1.1:99999"}},
     0,
     "WARNING: bad local port format, defaulting to 7654",
     [](const sn_context& c) {
         EXPECT_EQ(c.bind_ip, ip(192, 168, 1, 1));
         EXPECT_EQ(c.main_port, 7654);
     }},
    {"-p negative port",
     {{'p', "7001"}, {'p', "-1"}},
     0,
     "bad local port format, defaulting to 7654",
     [](const sn_context& c) { EXPECT_EQ(c.main_port, 7654); }},
    {"-p port too long for any number",
     {{'p', "7001"}, {'p', "99999999999999999999999"}},
     0,
     "bad local port format, defaulting to 7654",
     [](const sn_context& c) { EXPECT_EQ(c.main_port, 7654); }},
    {"-p highest port", {{'p', "65535"}}, 0, "", [](const sn_context& c) { EXPECT_EQ(c.main_port, 65535); }},
    {"-p lowest port", {{'p', "1"}}, 0, "", [](const sn_context& c) { EXPECT_EQ(c.main_port, 1); }},
    {"-t port above 65535",
     {{'t', "6000"}, {'t', "70000"}},
     0,
     "WARNING: bad management port format, defaulting to 5645",
     [](const sn_context& c) { EXPECT_EQ(c.mgmt_port, 5645); }},
    {"-t highest port", {{'t', "65535"}}, 0, "", [](const sn_context& c) { EXPECT_EQ(c.mgmt_port, 65535); }},
    {"-p port 0",
     {{'p', "7001"}, {'p', "0"}},
     0,
     "bad local port format, defaulting to 7654",
     [](const sn_context& c) { EXPECT_EQ(c.main_port, 7654); }},
    {"-t 0",
     {{'t', "6000"}, {'t', "0"}},
     0,
     "WARNING: bad management port format, defaulting to 5645",
     [](const sn_context& c) { EXPECT_EQ(c.mgmt_port, 5645); }},
    {"-t abc",
     {{'t', "6000"}, {'t', "abc"}},
     0,
     "bad management port format, defaulting to 5645",
     [](const sn_context& c) { EXPECT_EQ(c.mgmt_port, 5645); }},
    {"-a good range",
     {{'a', "10.0.0.0-10.0.255.0/24"}},
     0,
     "the network range for community ip address service is '10.0.0.0...10.0.255.0/24'",
     [](const sn_context& c) {
         EXPECT_EQ(c.auto_ip_first.net_ip, ip(10, 0, 0, 0));
         EXPECT_EQ(c.auto_ip_first.net_prefix, 24);
         EXPECT_EQ(c.auto_ip_last.net_ip, ip(10, 0, 255, 0));
         EXPECT_EQ(c.auto_ip_last.net_prefix, 24);
     }},
    {"-a host bits set",
     {{'a', "10.0.0.1-10.0.255.0/24"}},
     2,
     "WARNING: bad network range '10.0.0.1...10.0.255.0/24' in '10.0.0.1-10.0.255.0/24', "
     "defaulting to '10.128.0.0...10.255.255.0/24'",
     [](const sn_context& c) {
         EXPECT_EQ(c.auto_ip_first.net_ip, ip(10, 128, 0, 0));
         EXPECT_EQ(c.auto_ip_last.net_ip, ip(10, 255, 255, 0));
     }},
    {"-a reversed",
     {{'a', "10.0.255.0-10.0.0.0/24"}},
     2,
     "bad network range '10.0.255.0...10.0.0.0/24' in '10.0.255.0-10.0.0.0/24'",
     nullptr},
    {"-a zero address",
     {{'a', "0.0.0.0-10.0.0.0/8"}},
     2,
     "bad network range",
     nullptr},
    {"-a prefix 31",
     {{'a', "10.0.0.0-10.0.255.0/31"}},
     2,
     "WARNING: bad prefix '31' in '10.0.0.0-10.0.255.0/31', defaulting to "
     "'10.128.0.0...10.255.255.0/24'",
     [](const sn_context& c) { EXPECT_EQ(c.auto_ip_first.net_prefix, 24); }},
    {"-a prefix missing",
     {{'a', "10.0.0.0-10.0.255.0"}},
     2,
     "WARNING: bad net-net/bit format '10.0.0.0-10.0.255.0'.",
     nullptr},
    {"-F short name",
     {{'F', "Office"}},
     0,
     "",
     [](const sn_context& c) {
         EXPECT_STREQ(c.federation->name(), "*Office");
         EXPECT_EQ(c.federation->purgeable, 0);
         // The table finds the federation under its new name only.
         EXPECT_EQ(c.communities.find(std::string_view("*Office")), c.federation);
         EXPECT_EQ(c.communities.find(std::string_view("*Federation")), nullptr);
         EXPECT_EQ(c.communities.size(), 1u);
     }},
    {"-F long name is cut",
     {{'F', "abcdefghijklmnopqrstuvwxyz0123"}},
     0,
     "",
     [](const sn_context& c) {
         EXPECT_STREQ(c.federation->name(), "*abcdefghijklmnopqr");
         EXPECT_EQ(c.federation->community[COMMUNITY_NAME_SIZE - 1], '\0');
         EXPECT_EQ(c.communities.find(std::string_view("*abcdefghijklmnopqr")), c.federation);
     }},
    {"-m multicast bit cleared",
     {{'m', "11:20:30:40:50:60"}},
     0,
     "",
     [](const sn_context& c) { EXPECT_EQ(mac_text(c.own_mac), "12:20:30:40:50:60"); }},
    {"-m local bit set",
     {{'m', "10:20:30:40:50:60"}},
     0,
     "",
     [](const sn_context& c) { EXPECT_EQ(mac_text(c.own_mac), "12:20:30:40:50:60"); }},
    {"-m all ones",
     {{'m', "ff:ff:ff:ff:ff:ff"}},
     0,
     "",
     [](const sn_context& c) { EXPECT_EQ(mac_text(c.own_mac), "FE:FF:FF:FF:FF:FF"); }},
    {"-M",
     {{'M', nullptr}},
     0,
     "",
     [](const sn_context& c) { EXPECT_EQ(c.spoofing_check_off, 1); }},
    {"-V cut at 19",
     {{'V', "0123456789abcdefghijXYZ"}},
     0,
     "",
     [](const sn_context& c) {
         EXPECT_STREQ(c.version_text.data(), "0123456789abcdefghi");
         EXPECT_EQ(c.version_text[VERSION_TEXT_SIZE - 1], '\0');
     }},
    {"-c twice",
     {{'c', "/first/list"}, {'c', "/second/list"}},
     0,
     "",
     [](const sn_context& c) { EXPECT_EQ(c.community_list_path, "/second/list"); }},
    {"--management-password",
     {{OPTION_MANAGEMENT_PASSWORD, "s3cret-pw"}},
     0,
     "",
     [](const sn_context& c) { EXPECT_EQ(c.mgmt_pass_hash, hash64("s3cret-pw", 9)); }},
    {"-h", {{'h', nullptr}}, 2, "", nullptr},
    {"--help", {{OPTION_LONG_HELP, nullptr}}, 3, "", nullptr},
    {"unknown code", {{'x', "1"}}, 2, "WARNING: unknown option -x:", nullptr},
    {"-l too long",
     {{'l', TOO_LONG_SN.c_str()}},
     1,
     "WARNING: size of -l argument too long: 49; maximum size is 48",
     [](const sn_context& c) { EXPECT_TRUE(c.federation->edges.empty()); }},
    {"-l missing port",
     {{'l', "sn.example.org"}},
     1,
     "WARNING: invalid -l format, missing port",
     [](const sn_context& c) { EXPECT_TRUE(c.federation->edges.empty()); }},
    {"-l empty port",
     {{'l', "sn.example.org:"}},
     1,
     "WARNING: invalid supernode parameter",
     [](const sn_context& c) { EXPECT_TRUE(c.federation->edges.empty()); }},
    {"-l address",
     {{'l', "192.0.2.7:7654"}},
     0,
     "",
     [](const sn_context& c) {
         ASSERT_EQ(c.federation->edges.size(), 1u);
         const peer_entry& sn = *c.federation->edges.begin();
         EXPECT_TRUE(mac_is_zero(sn.mac));
         EXPECT_EQ(sn.sockaddr.family, SOCK_FAMILY_IPV4);
         EXPECT_EQ(sn.sockaddr.port, 7654);
         EXPECT_EQ(sn.sockaddr.addr[0], 192);
         EXPECT_EQ(sn.sockaddr.addr[3], 7);
         EXPECT_EQ(sn.host_text, "192.0.2.7:7654");
         EXPECT_EQ(sn.purgeable, 0);
         EXPECT_EQ(sn.selection_criterion, INT64_MAX - 1);
     }},
    {"-l unresolvable name is kept",
     {{'l', "nonexistent.invalid:7654"}},
     0,
     "supernode2sock fails to resolve supernode host nonexistent.invalid",
     [](const sn_context& c) {
         ASSERT_EQ(c.federation->edges.size(), 1u);
         const peer_entry& sn = *c.federation->edges.begin();
         EXPECT_EQ(sn.sockaddr.family, SOCK_FAMILY_NONE);
         EXPECT_EQ(sn.sockaddr.port, 7654);
         EXPECT_EQ(sn.host_text, "nonexistent.invalid:7654");
         EXPECT_EQ(sn.purgeable, 0);
     }},
    {"-l multicast address is refused",
     {{'l', "224.0.0.1:7654"}},
     0,
     "WARNING: refused supernode 224.0.0.1:7654 [00:00:00:00:00:00] given with -l: not a unicast IPv4 destination",
     [](const sn_context& c) { EXPECT_TRUE(c.federation->edges.empty()); }},
    {"-l port 0 is refused",
     {{'l', "192.0.2.7:0"}},
     0,
     "WARNING: refused supernode 192.0.2.7:0 [00:00:00:00:00:00] given with -l: not a unicast IPv4 destination",
     [](const sn_context& c) { EXPECT_TRUE(c.federation->edges.empty()); }},
    {"-l same address twice, then another",
     {{'l', "192.0.2.7:7654"}, {'l', "192.0.2.7:7654"}, {'l', "192.0.2.8:7654"}},
     0,
     "",
     [](const sn_context& c) {
         ASSERT_EQ(c.federation->edges.size(), 2u);
         auto it = c.federation->edges.begin();
         EXPECT_EQ(it->host_text, "192.0.2.7:7654");
         ++it;
         EXPECT_EQ(it->host_text, "192.0.2.8:7654");
     }},
};

TEST_F(OptionsTest, EachOptionSetsItsFieldAndLogsExactly) {
    for (const auto& oc : option_cases) {
        SCOPED_TRACE(oc.what);
        make_ready_context(ctx);
        log_capture log(LOG_NORMAL);
        int rc = -1;
        for (std::size_t i = 0; i < oc.steps.size(); ++i) {
            rc = set_option(ctx, oc.steps[i].key, oc.steps[i].arg);
            if (i + 1 < oc.steps.size()) {
                ASSERT_EQ(rc, 0) << "step " << i;
            }
        }
        EXPECT_EQ(rc, oc.result);
        std::string logged = log.text();
        if (*oc.log) {
            EXPECT_NE(logged.find(oc.log), std::string::npos) << logged;
        } else {
            EXPECT_EQ(logged.find("WARNING"), std::string::npos) << logged;
        }
        if (oc.check) oc.check(ctx);
    }
}

TEST_F(OptionsTest, ListedSupernodesStopAtMaxSupernodes) {
    log_capture log(LOG_NORMAL);
    ASSERT_EQ(set_option(ctx, setting_code("max-supernodes"), "2"), 0);
    for (const char* sn : {"192.0.2.7:7654", "192.0.2.8:7654", "192.0.2.7:7654", "192.0.2.9:7654"})
        EXPECT_EQ(set_option(ctx, 'l', sn), 0) << sn;
    ASSERT_EQ(ctx.federation->edges.size(), 2u);
    EXPECT_EQ(ctx.federation->edges.begin()->host_text, "192.0.2.7:7654");
    EXPECT_NE(log.text().find("WARNING: refused supernode 192.0.2.9:7654 [00:00:00:00:00:00] given with -l: the "
                              "federation holds the most supernodes allowed (--max-supernodes)"),
              std::string::npos)
        << log.text();
    ctx.limits = sn_limits{};
}

// --listen6: an IPv6 address in brackets, with a port or meaning -p's.
TEST_F(OptionsTest, Listen6TakesABracketedAddressAndAnOptionalPort) {
    // A port of 0 in an accepted row means that none was given, which is why an explicit ":0" is
    // refused. Unlike -p, this option rejects 70000 instead of keeping its low 16 bits. The last
    // byte tells :: from ::1.
    struct listen6_case {
        const char* arg;
        int result;
        uint16_t port;
        uint8_t last_byte;
    } cases[] = {
        {"[::]:7654", OPTION_ACCEPTED, 7654, 0},
        {"[::1]:7000", OPTION_ACCEPTED, 7000, 1},
        {"[::1]", OPTION_ACCEPTED, 0, 1},
        {"::1", OPTION_QUICK_HELP, 0, 0},
        {"[::1]:", OPTION_QUICK_HELP, 0, 0},
        {"[::1]:0", OPTION_QUICK_HELP, 0, 0},
        {"[::1]:70000", OPTION_QUICK_HELP, 0, 0},
        {"[::1]:12ab", OPTION_QUICK_HELP, 0, 0},
        {"[::1]x", OPTION_QUICK_HELP, 0, 0},
        {"[1.2.3.4]:7654", OPTION_QUICK_HELP, 0, 0},
        {"[::1", OPTION_QUICK_HELP, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        // Without this, values accepted from one row would still be there when a later row is
        // refused and expects none.
        sn_context_init(ctx);
        log_capture log(LOG_NORMAL);
        EXPECT_EQ(set_option(ctx, OPTION_LISTEN6, c.arg), c.result);
        // A refused argument must leave the listener off and, as the next two lines check, the
        // port and address at zero.
        EXPECT_EQ(ctx.listen6, c.result == OPTION_ACCEPTED);
        EXPECT_EQ(ctx.main_port6, c.port);
        EXPECT_EQ(ctx.bind_ip6[15], c.last_byte);
        // Both sides are booleans, so this demands the warning for refused arguments and forbids
        // it for accepted ones.
        EXPECT_EQ(log.text().find("bad --listen6 address") != std::string::npos, c.result != OPTION_ACCEPTED)
            << log.text();
    }
}

// Whether -l may name an IPv6 supernode is the context's own --listen6:
// another context that has it leaves this one IPv4 only.
TEST_F(OptionsTest, Ipv6SupernodeOnlyWithListen6OfTheSameContext) {
    sn_context other;
    make_ready_context(other);
    ASSERT_EQ(set_option(other, OPTION_LISTEN6, "[::1]:7000"), OPTION_ACCEPTED);
    ASSERT_EQ(set_option(other, 'l', "[2001:db8::7]:7654"), OPTION_ACCEPTED);
    ASSERT_EQ(other.federation->edges.size(), 1u);
    EXPECT_EQ(other.federation->edges.begin()->sockaddr.family, SOCK_FAMILY_IPV6);

    log_capture log(LOG_NORMAL);
    ASSERT_EQ(set_option(ctx, 'l', "[2001:db8::7]:7654"), OPTION_ACCEPTED);
    for (const peer_entry& sn : ctx.federation->edges) EXPECT_NE(sn.sockaddr.family, SOCK_FAMILY_IPV6);
    EXPECT_NE(log.text().find("supernode2sock fails to resolve supernode IPv4 address for 2001:db8::7"),
              std::string::npos)
        << log.text();
    sn_context_term(other);
}

TEST_F(OptionsTest, VerboseRaisesTraceLevelByOne) {
    int before = traceLevel.load();
    EXPECT_EQ(set_option(ctx, 'v', nullptr), 0);
    EXPECT_EQ(set_option(ctx, 'v', nullptr), 0);
    EXPECT_EQ(traceLevel.load(), before + 2);
}

TEST_F(OptionsTest, ManagementPasswordIsNeitherKeptNorLogged) {
    // Capturing at debug level makes the search below cover detailed messages as well.
    log_capture log(LOG_DEBUG);
    // Taken before the option is set, so that the inequality below proves the password had an
    // effect.
    uint64_t default_hash = ctx.mgmt_pass_hash;
    ASSERT_EQ(set_option(ctx, OPTION_MANAGEMENT_PASSWORD, "Hunter2xyz"), 0);
    EXPECT_NE(ctx.mgmt_pass_hash, default_hash);
    EXPECT_EQ(log.text().find("Hunter2xyz"), std::string::npos);
}

// This test does without the fixture, whose SetUp would already have entered the federation into
// the table. Until that happens the context holds it as pending, and a rename must not enter it
// early.
TEST(OptionsPending, RenamesAFederationNotYetInTheTable) {
    unsetenv("QEV_FEDERATION");
    sn_context ctx;
    sn_context_init(ctx);
    ASSERT_NE(ctx.pending_federation, nullptr);
    EXPECT_EQ(set_option(ctx, 'F', "Office"), 0);
    EXPECT_STREQ(ctx.federation->name(), "*Office");
    EXPECT_TRUE(ctx.communities.empty());
    // Entering it afterwards keys it by the new name.
    add_federation_to_communities(ctx);
    // Had the entry been keyed by its earlier name, this lookup would find nothing.
    EXPECT_EQ(ctx.communities.find(std::string_view("*Office")), ctx.federation);
    sn_context_term(ctx);
}

// An argument vector with writable strings, as main() receives it.
class arg_vector {
public:
    // The pointers lead into this object's own strings, so they are taken only after all strings
    // are stored. Neither the vector nor its strings may change afterwards, and a copied object
    // would still point into the first one.
    explicit arg_vector(std::vector<std::string> args) : storage_(std::move(args)) {
        for (auto& s : storage_) ptrs_.push_back(s.data());
        // The C convention wants a null pointer after the last argument; argc() does not count it.
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage_.size()); }
    // getopt_long may reorder the pointers to move non-options to the end, so the array is handed
    // out writable; the strings stay where they are.
    char** argv() { return ptrs_.data(); }

private:
    std::vector<std::string> storage_;
    std::vector<char*> ptrs_;
};

// Later options win, so --local-port=7002 replaces the 7001 from -p, and "stray" is passed over.
// The unknown -x ends the reading: neither -v nor -t 6001 takes effect.
TEST_F(OptionsTest, CommandLineSkipsNonOptionsAndStopsAtARejectedOption) {
    arg_vector a({"supernode", "-p", "7001", "stray", "--local-port=7002", "--mgmt=6000",
                  "--management=pw", "-x", "-v", "-t", "6001"});
    int before = traceLevel.load();
    // The call still returns 0: a rejected option ends the reading but is not reported as a
    // failure.
    EXPECT_EQ(load_options_from_cmdline(ctx, a.argc(), a.argv()), 0);
    EXPECT_EQ(ctx.main_port, 7002);
    EXPECT_EQ(ctx.mgmt_port, 6000);  // abbreviated long name
    EXPECT_EQ(ctx.mgmt_pass_hash, hash64("pw", 2));
    EXPECT_EQ(traceLevel.load(), before);  // nothing after -x applies
}

// Several long names begin with "m", so --m=5 cannot be resolved, and -t comes without its value.
// Both are dropped silently, while the -M read before them stays in force.
TEST_F(OptionsTest, CommandLineIgnoresAmbiguousAndArgumentlessOptions) {
    log_capture log(LOG_NORMAL);
    ::testing::internal::CaptureStderr();
    arg_vector a({"supernode", "-M", "--m=5"});
    EXPECT_EQ(load_options_from_cmdline(ctx, a.argc(), a.argv()), 0);
    EXPECT_EQ(ctx.spoofing_check_off, 1);
    arg_vector b({"supernode", "-t"});
    // getopt keeps its position in globals, so reading a second vector in the same process
    // requires that it starts afresh; here the context is shared with the first call.
    EXPECT_EQ(load_options_from_cmdline(ctx, b.argc(), b.argv()), 0);
    EXPECT_EQ(ctx.mgmt_port, 5645);
    // getopt's own messages are off, and nothing else is said
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log.text(), "");
}

// --version is found before the options are read, never by getopt_long:
// the prefixes of --verbose stay unambiguous.
TEST_F(OptionsTest, PrefixesOfVerboseStayVerbose) {
    log_capture log(LOG_NORMAL);
    const int before = traceLevel.load();
    arg_vector a({"supernode", "--v", "--ve", "--ver", "--verb"});
    EXPECT_EQ(load_options_from_cmdline(ctx, a.argc(), a.argv()), 0);
    EXPECT_EQ(traceLevel.load(), before + 4);
}

// The secrets of the packaged configuration are published with it: each one
// still in force draws an error, which never shows a secret.
TEST_F(OptionsTest, PlaceholderSecretsOfThePackageAreRefused) {
    const std::string fed_line =
        "ERROR: the federation name (-F) is still the placeholder of the shipped configuration; set a name of "
        "your own";
    const std::string pw_line =
        "ERROR: the management password (--management-password) is still the placeholder of the shipped "
        "configuration; set one of your own";
    const struct {
        const char* what;
        std::vector<option_step> steps;
        std::vector<std::string> lines;
    } cases[] = {
        {"defaults", {}, {}},
        {"own secrets", {{'F', "Office"}, {OPTION_MANAGEMENT_PASSWORD, "s3cret-pw"}}, {}},
        {"federation placeholder", {{'F', "ChangeThisName"}}, {fed_line}},
        {"password placeholder", {{OPTION_MANAGEMENT_PASSWORD, "ChangeThisPassword"}}, {pw_line}},
        {"both", {{'F', "ChangeThisName"}, {OPTION_MANAGEMENT_PASSWORD, "ChangeThisPassword"}}, {fed_line, pw_line}},
        // Near misses are names and passwords like any other.
        {"near misses", {{'F', "ChangeThisNames"}, {OPTION_MANAGEMENT_PASSWORD, "changethispassword"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make_ready_context(ctx);
        for (const option_step& step : c.steps) ASSERT_EQ(set_option(ctx, step.key, step.arg), 0);
        log_capture log(LOG_DEBUG);
        EXPECT_EQ(refuse_placeholder_secrets(ctx), c.lines.size());
        for (const std::string& line : c.lines) EXPECT_TRUE(log.contains(line)) << log.text();
        if (c.lines.empty()) {
            EXPECT_EQ(log.text(), "");
        }
        EXPECT_FALSE(log.contains("ChangeThis")) << log.text();
    }
}

class ConfigFileTest : public OptionsTest {
protected:
    // The base SetUp has to be called by name, since this override replaces it and the context
    // would otherwise not be initialised.
    void SetUp() override {
        OptionsTest::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test writes files
        // without a directory.
        ASSERT_FALSE(dir.path.empty());
    }

    temp_dir dir;
};

// A line counts only if it begins with a dash once blanks and quotes at its ends are gone:
// "mgmt-port 5998" and "x" are ignored, so 5999 stands. The name and value may be parted by an
// equals sign, blanks or tabs. The value ends at the next blank, which turns "/path with
// blank/list" into "/path"; in "ab=cd" the equals sign stays, because blanks had already parted
// name and value.
TEST_F(ConfigFileTest, LinesAreTrimmedSplitAndParsedLikeTheCommandLine) {
    std::string path = dir.write("supernode.conf",
                                  "# a comment -t 1111\n"
                                  "  '--mgmt-port=5999'  \n"
                                  "mgmt-port 5998\n"
                                  "\n"
                                  "x\n"
                                  "-c /path with blank/list\n"
                                  "-p=7001\n"
                                  "\t-F\t\"Office\"\n"
                                  "-V  \t ab=cd and more\n"
                                  "-x -v\n"
                                  "-M\n");
    int before = traceLevel.load();
    // An arbitrary position, set so that the check after the call can tell a restored value from a
    // reset one.
    optind = 3;
    log_capture log(LOG_NORMAL);
    EXPECT_EQ(load_options_from_file(ctx, path.c_str()), 0);
    EXPECT_EQ(optind, 3);  // the parser's position is restored
    EXPECT_EQ(ctx.mgmt_port, 5999);
    EXPECT_EQ(ctx.community_list_path, "/path");
    // The short option accepts an equals sign in a file line, and the sign does not become part of
    // the value.
    EXPECT_EQ(ctx.main_port, 7001);
    // Quotes inside the line stay; only those at its ends go.
    EXPECT_STREQ(ctx.federation->name(), "*\"Office");
    EXPECT_STREQ(ctx.version_text.data(), "ab=cd");
    EXPECT_EQ(traceLevel.load(), before);  // the rejected -x ends its line
    EXPECT_EQ(ctx.spoofing_check_off, 1);  // and reading goes on with the next
    // Even the unknown -x adds no warning here, unlike a direct set_option() call with the letter
    // x in the table of cases.
    EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();
}

TEST_F(ConfigFileTest, MissingFileIsReported) {
    log_capture log(LOG_NORMAL);
    std::string path = dir.path + "/absent.conf";
    // A missing file is the caller's to handle: the function returns -1 and logs, but does not end
    // the program.
    EXPECT_EQ(load_options_from_file(ctx, path.c_str()), -1);
    EXPECT_NE(log.text().find("WARNING: config file " + path + " not found"), std::string::npos);
}

// The path is the first argument. Because the command line is applied after the file, its 6001
// replaces the file's 5999, while port 7001, set only in the file, remains.
TEST_F(ConfigFileTest, StartUpReadsTheFileThenTheCommandLine) {
    std::string path = dir.write("sn.conf", "-t 5999\n-p 7001\n");
    arg_vector a({"supernode", path, "--mgmt-port=6001"});
    EXPECT_EQ(read_startup_options(ctx, a.argc(), a.argv()), 0);
    EXPECT_EQ(ctx.mgmt_port, 6001);
    EXPECT_EQ(ctx.main_port, 7001);
}

TEST_F(ConfigFileTest, StartUpWithoutArgumentsReadsSupernodeConfInTheWorkingDirectory) {
    dir.write("supernode.conf", "-t 5999\n");
    // The working directory belongs to the whole process. It is put back before the last check,
    // and the check in between is an EXPECT, because an ASSERT would return early and leave later
    // tests in the temporary directory.
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    arg_vector a({"supernode"});
    EXPECT_EQ(read_startup_options(ctx, a.argc(), a.argv()), 0);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(ctx.mgmt_port, 5999);
}

// EXPECT_EXIT runs its block in a child process, so the exit does not end the test program. The
// expression wants the warning about the file first and the help text after it.
TEST_F(ConfigFileTest, StartUpEndsWhenTheOnlyFileIsMissing) {
    arg_vector a({"supernode", dir.path + "/absent.conf"});
    // Help texts go to standard output; the child sends it where the death
    // test can see it.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            read_startup_options(ctx, a.argc(), a.argv());
        },
        ::testing::ExitedWithCode(EXIT_CONFIG_ERROR), "absent.conf not found\n\nWelcome to qev(.|\n)*basic usage:");
}

// A malformed -l is fatal in a file, whereas an unknown option merely ends its line. The line is
// valid apart from the missing port, so the exit can come from nothing else.
TEST_F(ConfigFileTest, RejectedSupernodeInTheFileEndsTheProgram) {
    std::string path = dir.write("sn.conf", "-l sn.example.org\n");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            load_options_from_file(ctx, path.c_str());
        },
        ::testing::ExitedWithCode(EXIT_CONFIG_ERROR), "invalid -l format, missing port\n(.|\n)*basic usage:");
}

TEST_F(OptionsTest, StartUpWarningsForTestOnlySettings) {
    {
        // The enclosing block ends this capture before the second one starts, so the two sets of
        // warnings are searched separately.
        log_capture log(LOG_NORMAL);
        log_startup_warnings(ctx);
        EXPECT_NE(log.text().find("WARNING: using default federation name; FOR TESTING ONLY, usage "
                                  "of a custom federation name (-F) is highly recommended!\n"),
                  std::string::npos);
        // Spoofing protection is on by default, so only the federation name is warned about at
        // first.
        EXPECT_EQ(log.text().find("spoofing"), std::string::npos);
    }
    // Both options are set before the second capture begins, so that it holds the start-up
    // warnings alone.
    set_option(ctx, 'F', "Office");
    set_option(ctx, 'M', nullptr);
    log_capture log(LOG_NORMAL);
    log_startup_warnings(ctx);
    EXPECT_EQ(log.text().find("default federation name"), std::string::npos);
    EXPECT_NE(log.text().find("WARNING: disabled MAC and IP address spoofing protection; FOR "
                              "TESTING ONLY, usage of user-password authentication (-I, -J, -P) "
                              "recommended instead!\n"),
              std::string::npos);
}

}  // namespace

namespace {

// The table bounds: a whole number from 1 up, from the command line or a
// configuration file line; anything else keeps the bound and asks for help.
TEST_F(ConfigFileTest, TableBoundsFromCommandLineAndFile) {
    const struct {
        const char* option;
        std::size_t sn_limits::*field;
        const char* value;
        int result;
        std::size_t expected;
    } cases[] = {
        {"max-edges", &sn_limits::max_edges, "5", OPTION_ACCEPTED, 5},
        {"max-community-edges", &sn_limits::max_community_edges, "1000000000", OPTION_ACCEPTED, 1000000000},
        {"max-communities", &sn_limits::max_communities, "0", OPTION_QUICK_HELP, sn_limits{}.max_communities},
        {"max-communities", &sn_limits::max_communities, "-3", OPTION_QUICK_HELP, sn_limits{}.max_communities},
        {"max-supernodes", &sn_limits::max_supernodes, "12x", OPTION_QUICK_HELP, sn_limits{}.max_supernodes},
        {"max-supernodes", &sn_limits::max_supernodes, "", OPTION_QUICK_HELP, sn_limits{}.max_supernodes},
        {"max-supernodes", &sn_limits::max_supernodes, "99999999999999999999999", OPTION_QUICK_HELP,
         sn_limits{}.max_supernodes},
        {"max-remote-edges", &sn_limits::max_remote_edges, "300", OPTION_ACCEPTED, 300},
        {"max-remote-edges", &sn_limits::max_remote_edges, "0", OPTION_QUICK_HELP, 1000000},
        // An ACK has room for 44 supernodes.
        {"max-ack-supernodes", &sn_limits::max_ack_supernodes, "44", OPTION_ACCEPTED, 44},
        {"max-ack-supernodes", &sn_limits::max_ack_supernodes, "45", OPTION_QUICK_HELP, 8},
        {"max-ack-supernodes", &sn_limits::max_ack_supernodes, "0", OPTION_QUICK_HELP, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value);
        ctx.limits = sn_limits{};
        log_capture log(LOG_NORMAL);
        EXPECT_EQ(set_option(ctx, setting_code(c.option), c.value), c.result);
        EXPECT_EQ(ctx.limits.*c.field, c.expected);
        EXPECT_EQ(log.contains("WARNING: bad value"), c.result != OPTION_ACCEPTED) << log.text();
    }

    // Every bound of the table is a long option that sets its own bound and
    // no other.
    const auto bound_of = [](const sn_context& c, const setting_option& o) -> std::size_t {
        if (o.limit) return c.limits.*o.limit;
        if (o.sockets) return c.sockets.*o.sockets;
        return o.broadcast ? c.broadcast.*o.broadcast : c.threads.*o.threads;
    };
    sn_context defaults;
    for (const setting_option& row : SETTING_OPTIONS) {
        if (!row.limit && !row.broadcast && !row.threads && !row.sockets) continue;
        SCOPED_TRACE(row.name);
        ctx.limits = defaults.limits;
        ctx.broadcast = defaults.broadcast;
        ctx.threads = defaults.threads;
        ctx.sockets = defaults.sockets;
        const std::string option = std::string("--") + row.name;
        char program[] = "supernode";
        char value[] = "7";
        char* argv[] = {program, const_cast<char*>(option.c_str()), value, nullptr};
        ASSERT_EQ(load_options_from_cmdline(ctx, 3, argv), 0);
        for (const setting_option& other : SETTING_OPTIONS) {
            if (!other.limit && !other.broadcast && !other.threads && !other.sockets) continue;
            EXPECT_EQ(bound_of(ctx, other), &other == &row ? 7u : bound_of(defaults, other)) << other.name;
        }
    }

    ctx.limits = sn_limits{};
    const std::string path =
        dir.write("bounds.conf", "--max-communities=7\n--max-supernodes 3\n--max-remote-edges=42\n--max-ack-supernodes=2\n");
    ASSERT_EQ(load_options_from_file(ctx, path.c_str()), 0);
    EXPECT_EQ(ctx.limits.max_communities, 7u);
    EXPECT_EQ(ctx.limits.max_supernodes, 3u);
    EXPECT_EQ(ctx.limits.max_remote_edges, 42u);
    EXPECT_EQ(ctx.limits.max_ack_supernodes, 2u);
    EXPECT_EQ(ctx.limits.max_edges, sn_limits{}.max_edges);
}

// --workers: 1 to 64, or auto, which counts the CPUs that the process may
// run on (its affinity mask, not the CPUs of the machine), at most 16.
TEST_F(ConfigFileTest, WorkersTakeACountOrTheCpusOfTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &saved)) allowed.push_back(cpu);
    const auto allow_first = [&](std::size_t n) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t i = 0; i < n && i < allowed.size(); ++i) CPU_SET(allowed[i], &set);
        return sched_setaffinity(0, sizeof set, &set) == 0;
    };
    const struct {
        const char* value;
        std::size_t cpus;  // allowed while the value is read; 0: as the test found them
        int result;
        std::size_t expected;
    } cases[] = {
        {"1", 0, OPTION_ACCEPTED, 1},
        {"64", 0, OPTION_ACCEPTED, 64},
        {"3", 0, OPTION_ACCEPTED, 3},
        {"auto", 1, OPTION_ACCEPTED, 1},
        {"auto", 2, OPTION_ACCEPTED, std::min<std::size_t>(2, allowed.size())},
        {"auto", 0, OPTION_ACCEPTED, std::min<std::size_t>(16, allowed.size())},
        {"0", 0, OPTION_QUICK_HELP, 1},
        {"65", 0, OPTION_QUICK_HELP, 1},
        {"-2", 0, OPTION_QUICK_HELP, 1},
        {"Auto", 0, OPTION_QUICK_HELP, 1},
        {"auto4", 0, OPTION_QUICK_HELP, 1},
        {"", 0, OPTION_QUICK_HELP, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " on " + std::to_string(c.cpus));
        ctx.threads = sn_threads{};
        if (c.cpus) {
            ASSERT_TRUE(allow_first(c.cpus));
        }
        log_capture log(LOG_NORMAL);
        EXPECT_EQ(set_option(ctx, setting_code("workers"), c.value), c.result);
        ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
        EXPECT_EQ(ctx.threads.workers, c.expected);
        EXPECT_EQ(log.contains("WARNING: bad value '" + std::string(c.value) + "' for --workers, keeping 1\n"),
                  c.result != OPTION_ACCEPTED)
            << log.text();
    }

    ctx.threads = sn_threads{};
    ASSERT_EQ(load_options_from_file(ctx, dir.write("workers.conf", "--workers=5\n").c_str()), 0);
    EXPECT_EQ(ctx.threads.workers, 5u);
    ASSERT_TRUE(allow_first(1));
    const int read = load_options_from_file(ctx, dir.write("auto.conf", "--workers auto\n").c_str());
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    ASSERT_EQ(read, 0);
    EXPECT_EQ(ctx.threads.workers, 1u);
}

// --rcvbuf: bytes from 0 (the system's default) to what SO_RCVBUF takes
// (an int), from the command line or a configuration file line.
TEST_F(ConfigFileTest, ReceiveBufferTakesBytesThatSetSockOptTakes) {
    const struct {
        const char* value;
        int result;
        std::size_t expected;
    } cases[] = {
        {"0", OPTION_ACCEPTED, 0},
        {"1048576", OPTION_ACCEPTED, 1048576},
        {"2147483647", OPTION_ACCEPTED, 2147483647},
        {"2147483648", OPTION_QUICK_HELP, 33554432},
        {"-1", OPTION_QUICK_HELP, 33554432},
        {"32M", OPTION_QUICK_HELP, 33554432},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ctx.sockets = sn_sockets{};
        log_capture log(LOG_NORMAL);
        EXPECT_EQ(set_option(ctx, setting_code("rcvbuf"), c.value), c.result);
        EXPECT_EQ(ctx.sockets.rcvbuf, c.expected);
        EXPECT_EQ(log.contains("WARNING: bad value '" + std::string(c.value) + "' for --rcvbuf, keeping 33554432\n"),
                  c.result != OPTION_ACCEPTED)
            << log.text();
    }
    ctx.sockets = sn_sockets{};
    ASSERT_EQ(load_options_from_file(ctx, dir.write("rcvbuf.conf", "--rcvbuf=4194304\n").c_str()), 0);
    EXPECT_EQ(ctx.sockets.rcvbuf, 4194304u);
}

// --federation-forward: news (the default) or all, from the command line
// or a configuration file line; anything else keeps the mode and asks for
// help.
TEST_F(ConfigFileTest, FederationForwardTakesNewsOrAll) {
    EXPECT_EQ(ctx.federation_forward_all, 0) << "news is the default";
    const struct {
        const char* value;
        int result;
        uint8_t all;
    } cases[] = {
        {"all", OPTION_ACCEPTED, 1},
        {"news", OPTION_ACCEPTED, 0},
        {"ALL", OPTION_QUICK_HELP, 0},
        {"", OPTION_QUICK_HELP, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        log_capture log(LOG_NORMAL);
        EXPECT_EQ(set_option(ctx, setting_code("federation-forward"), c.value), c.result);
        EXPECT_EQ(ctx.federation_forward_all, c.all);
        EXPECT_EQ(log.contains("WARNING: bad value '" + std::string(c.value) + "' for --federation-forward, keeping news\n"),
                  c.result != OPTION_ACCEPTED)
            << log.text();
    }
    ASSERT_EQ(load_options_from_file(ctx, dir.write("forward.conf", "--federation-forward=all\n").c_str()), 0);
    EXPECT_EQ(ctx.federation_forward_all, 1);
}

// The bounds on broadcast copies: a whole number from 0 (no bound) up to
// 2^32 - 1, from the command line or a configuration file line; anything
// else keeps the bound and asks for help.
TEST_F(ConfigFileTest, BroadcastBoundsTakeZeroForNoBound) {
    const broadcast_bounds defaults;
    const struct {
        const char* option;
        const char* value;
        int result;
        uint32_t expected;
        uint32_t broadcast_bounds::*field;
    } cases[] = {
        {"max-broadcast-copies-per-address", "0", OPTION_ACCEPTED, 0, &broadcast_bounds::copies_per_address},
        {"max-broadcast-bytes-per-address", "4294967295", OPTION_ACCEPTED, 4294967295u,
         &broadcast_bounds::bytes_per_address},
        {"max-broadcast-copies-per-community", "17", OPTION_ACCEPTED, 17, &broadcast_bounds::copies_per_community},
        {"max-broadcast-bytes-per-address", "4294967296", OPTION_QUICK_HELP, defaults.bytes_per_address,
         &broadcast_bounds::bytes_per_address},
        {"max-broadcast-copies-per-address", "-1", OPTION_QUICK_HELP, defaults.copies_per_address,
         &broadcast_bounds::copies_per_address},
        {"max-broadcast-copies-per-community", "5k", OPTION_QUICK_HELP, defaults.copies_per_community,
         &broadcast_bounds::copies_per_community},
        {"max-broadcast-copies-per-community", "", OPTION_QUICK_HELP, defaults.copies_per_community,
         &broadcast_bounds::copies_per_community},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ctx.broadcast = broadcast_bounds{};
        log_capture log(LOG_NORMAL);
        EXPECT_EQ(set_option(ctx, setting_code(c.option), c.value), c.result);
        EXPECT_EQ(ctx.broadcast.*c.field, c.expected);
        EXPECT_EQ(log.contains("WARNING: bad value"), c.result != OPTION_ACCEPTED) << log.text();
    }

    ctx.broadcast = broadcast_bounds{};
    const std::string path = dir.write("broadcast.conf",
                                       "--max-broadcast-copies-per-address=0\n"
                                       "--max-broadcast-bytes-per-address 1000\n"
                                       "--max-broadcast-copies-per-community=0\n");
    ASSERT_EQ(load_options_from_file(ctx, path.c_str()), 0);
    EXPECT_EQ(ctx.broadcast.copies_per_address, 0u);
    EXPECT_EQ(ctx.broadcast.bytes_per_address, 1000u);
    EXPECT_EQ(ctx.broadcast.copies_per_community, 0u);
}

}  // namespace
