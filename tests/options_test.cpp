// Options: each option's effect and messages, the configuration file reader,
// the start-up choice and the help texts.
#include <gtest/gtest.h>
#include <getopt.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qev/federation.h"
#include "qev/hash.h"
#include "qev/log.h"
#include "qev/options.h"
#include "qev/sn_context.h"

namespace {

// Log lines go to a temporary file for the lifetime of the capture.
class LogCapture {
public:
    LogCapture() : file_(std::tmpfile()), saved_output_(log_output) { log_output = file_; }
    ~LogCapture() {
        log_output = saved_output_;
        std::fclose(file_);
    }
    std::string text() const {
        std::fflush(file_);
        long end = std::ftell(file_);
        std::string s(static_cast<std::size_t>(end), '\0');
        std::rewind(file_);
        s.resize(std::fread(s.data(), 1, s.size(), file_));
        std::fseek(file_, 0, SEEK_END);
        return s;
    }

private:
    FILE* file_;
    FILE* saved_output_;
};

// A context as start-up has it when the options are read: defaults set and
// the federation entered into the table of communities.
class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level_ = traceLevel.load();
        traceLevel.store(LOG_NORMAL);
        unsetenv("QEV_FEDERATION");
        sn_context_init(ctx);
        add_federation_to_communities(ctx);
    }
    void TearDown() override {
        sn_context_term(ctx);
        traceLevel.store(saved_level_);
    }

    sn_context ctx;
    int saved_level_ = 0;
};

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d;
}

std::string mac_text(const mac_address& m) {
    mac_text_buf buf;
    return mac_to_text(buf, m);
}

struct option_step {
    int key;
    const char* arg;
};

struct option_case {
    const char* what;
    std::vector<option_step> steps;  // all but the last must be accepted
    int result;                      // of the last step
    const char* log;                 // expected substring; "" means no warning at all
    std::function<void(const sn_context&)> check;
};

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
         EXPECT_EQ(c.bind_ip, 0u);
         EXPECT_EQ(c.main_port, 7000);
     }},
    {"-p address alone keeps the port",
     {{'p', "7001"}, {'p', "10.0.0.1"}},
     0,
     "",
     [](const sn_context& c) {
         EXPECT_EQ(c.bind_ip, ip(10, 0, 0, 1));
         EXPECT_EQ(c.main_port, 7001);
     }},
    {"-p broadcast address is not bound to",
     {{'p', "10.0.0.1"}, {'p', "255.255.255.255"}},
     0,
     "bad address to bind to",
     [](const sn_context& c) { EXPECT_EQ(c.bind_ip, 0u); }},
    {"-p port kept to 16 bits",
     {{'p', "70000"}},
     0,
     "",
     [](const sn_context& c) { EXPECT_EQ(c.main_port, 4464); }},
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
        sn_context_init(ctx);
        add_federation_to_communities(ctx);
        LogCapture log;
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
    LogCapture log;
    ASSERT_EQ(set_option(ctx, OPTION_MAX_SUPERNODES, "2"), 0);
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

TEST_F(OptionsTest, VerboseRaisesTraceLevelByOne) {
    int before = traceLevel.load();
    EXPECT_EQ(set_option(ctx, 'v', nullptr), 0);
    EXPECT_EQ(set_option(ctx, 'v', nullptr), 0);
    EXPECT_EQ(traceLevel.load(), before + 2);
}

TEST_F(OptionsTest, ManagementPasswordIsNeitherKeptNorLogged) {
    traceLevel.store(LOG_DEBUG);
    LogCapture log;
    uint64_t default_hash = ctx.mgmt_pass_hash;
    ASSERT_EQ(set_option(ctx, OPTION_MANAGEMENT_PASSWORD, "Hunter2xyz"), 0);
    EXPECT_NE(ctx.mgmt_pass_hash, default_hash);
    EXPECT_EQ(log.text().find("Hunter2xyz"), std::string::npos);
}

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
    EXPECT_EQ(ctx.communities.find(std::string_view("*Office")), ctx.federation);
    sn_context_term(ctx);
}

// An argument vector with writable strings, as main() receives it.
class arg_vector {
public:
    explicit arg_vector(std::vector<std::string> args) : storage_(std::move(args)) {
        for (auto& s : storage_) ptrs_.push_back(s.data());
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage_.size()); }
    char** argv() { return ptrs_.data(); }

private:
    std::vector<std::string> storage_;
    std::vector<char*> ptrs_;
};

TEST_F(OptionsTest, CommandLineSkipsNonOptionsAndStopsAtARejectedOption) {
    arg_vector a({"supernode", "-p", "7001", "stray", "--local-port=7002", "--mgmt=6000",
                  "--management=pw", "-x", "-v", "-t", "6001"});
    int before = traceLevel.load();
    EXPECT_EQ(load_options_from_cmdline(ctx, a.argc(), a.argv()), 0);
    EXPECT_EQ(ctx.main_port, 7002);
    EXPECT_EQ(ctx.mgmt_port, 6000);  // abbreviated long name
    EXPECT_EQ(ctx.mgmt_pass_hash, hash64("pw", 2));
    EXPECT_EQ(traceLevel.load(), before);  // nothing after -x applies
}

TEST_F(OptionsTest, CommandLineIgnoresAmbiguousAndArgumentlessOptions) {
    LogCapture log;
    ::testing::internal::CaptureStderr();
    arg_vector a({"supernode", "-M", "--m=5"});
    EXPECT_EQ(load_options_from_cmdline(ctx, a.argc(), a.argv()), 0);
    EXPECT_EQ(ctx.spoofing_check_off, 1);
    arg_vector b({"supernode", "-t"});
    EXPECT_EQ(load_options_from_cmdline(ctx, b.argc(), b.argv()), 0);
    EXPECT_EQ(ctx.mgmt_port, 5645);
    // getopt's own messages are off, and nothing else is said
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log.text(), "");
}

class ConfigFileTest : public OptionsTest {
protected:
    void SetUp() override {
        OptionsTest::SetUp();
        char tmpl[] = "/tmp/qev_options_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        OptionsTest::TearDown();
    }
    std::string write_file(const char* name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(content.c_str(), f);
        std::fclose(f);
        return path;
    }

    std::string dir_;
};

TEST_F(ConfigFileTest, LinesAreTrimmedSplitAndParsedLikeTheCommandLine) {
    std::string path = write_file("supernode.conf",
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
    optind = 3;
    LogCapture log;
    EXPECT_EQ(load_options_from_file(ctx, path.c_str()), 0);
    EXPECT_EQ(optind, 3);  // the parser's position is restored
    EXPECT_EQ(ctx.mgmt_port, 5999);
    EXPECT_EQ(ctx.community_list_path, "/path");
    EXPECT_EQ(ctx.main_port, 7001);
    // Quotes inside the line stay; only those at its ends go.
    EXPECT_STREQ(ctx.federation->name(), "*\"Office");
    EXPECT_STREQ(ctx.version_text.data(), "ab=cd");
    EXPECT_EQ(traceLevel.load(), before);  // the rejected -x ends its line
    EXPECT_EQ(ctx.spoofing_check_off, 1);  // and reading goes on with the next
    EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();
}

TEST_F(ConfigFileTest, MissingFileIsReported) {
    LogCapture log;
    std::string path = dir_ + "/absent.conf";
    EXPECT_EQ(load_options_from_file(ctx, path.c_str()), -1);
    EXPECT_NE(log.text().find("WARNING: config file " + path + " not found"), std::string::npos);
}

TEST_F(ConfigFileTest, StartUpReadsTheFileThenTheCommandLine) {
    std::string path = write_file("sn.conf", "-t 5999\n-p 7001\n");
    arg_vector a({"supernode", path, "--mgmt-port=6001"});
    EXPECT_EQ(read_startup_options(ctx, a.argc(), a.argv()), 0);
    EXPECT_EQ(ctx.mgmt_port, 6001);
    EXPECT_EQ(ctx.main_port, 7001);
}

TEST_F(ConfigFileTest, StartUpWithoutArgumentsReadsSupernodeConfInTheWorkingDirectory) {
    write_file("supernode.conf", "-t 5999\n");
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    arg_vector a({"supernode"});
    EXPECT_EQ(read_startup_options(ctx, a.argc(), a.argv()), 0);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(ctx.mgmt_port, 5999);
}

TEST_F(ConfigFileTest, StartUpEndsWhenTheOnlyFileIsMissing) {
    arg_vector a({"supernode", dir_ + "/absent.conf"});
    // Help texts go to standard output; the child sends it where the death
    // test can see it.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            read_startup_options(ctx, a.argc(), a.argv());
        },
        ::testing::ExitedWithCode(0), "absent.conf not found\n\nWelcome to qev(.|\n)*basic usage:");
}

TEST_F(ConfigFileTest, RejectedSupernodeInTheFileEndsTheProgram) {
    std::string path = write_file("sn.conf", "-l sn.example.org\n");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            load_options_from_file(ctx, path.c_str());
        },
        ::testing::ExitedWithCode(0), "invalid -l format, missing port\n(.|\n)*basic usage:");
}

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

// The three help texts as they must appear, after the banner; the long help
// with the built-in defaults filled in.
const char* const EXPECTED_SHORT_HELP =
    "   basic usage:  supernode <config file> (see supernode.conf)\n"
    "\n"
    "            or   supernode [optional parameters, at least one] \n"
    "                      \n"
    " technically, all parameters are optional, but the supernode executable\n"
    " requires at least one parameter to run, .e.g. -v or -f, as otherwise this\n"
    " short help text is displayed\n"
    "\n"
    "  -h    shows a quick reference including all available options\n"
    " --help gives a detailed parameter description\n"
    "   man  files for qev, edge, and superndode contain in-depth information\n"
    "\n";

const char* const EXPECTED_QUICK_HELP =
    " general usage:  supernode <config file> (see supernode.conf)\n"
    "\n"
    "            or   supernode [-p [<local bind ip address>:]<local port>] \n"
    "                           [-F <federation name>] \n"
    " options for under-        [-l <supernode host:port>] \n"
    " lying connection          [-m <mac address>] [-M] [-V <version text>] \n"
    "\n"
    " overlay network           [-c <community list file>] \n"
    " configuration             [-a <net ip>-<net ip>/<cidr suffix>] \n"
    "\n"
    " local options             [-t <management port>] \n"
    "                           [--management-password <pw>] [-v] \n"
    "\n"
    " meaning of the            [-M]  disable MAC and IP address spoofing protection\n"
    " flag options              [-v]  make more verbose, repeat as required\n"
    "                           \n"
    " technically, all parameters are optional, but the supernode executable\n"
    " requires at least one parameter to run, .e.g. -v or -f, as otherwise a\n"
    " short help text is displayed\n"
    "\n"
    "  -h    shows this quick reference including all available options\n"
    " --help gives a detailed parameter description\n"
    "   man  files for qev, edge, and superndode contain in-depth information\n"
    "\n";

const char* const EXPECTED_LONG_HELP =
    " general usage:  supernode <config file> (see supernode.conf)\n"
    "\n"
    "            or   supernode [optional parameters, at least one]\n"
    "\n"
    " OPTIONS FOR THE UNDERLYING NETWORK CONNECTION\n"
    " ---------------------------------------------\n"
    "\n"
    " -p [<ip>:]<port>  | fixed local UDP port (defaults to 7654) and optionally\n"
    "                   | bind to specified local IP address only ('any' by default)\n"
    " -F <fed name>     | name of the supernode's federation, defaults to\n"
    "                   | '*Federation'\n"
    " -l <host:port>    | ip address or name, and port of known supernode\n"
    " -m <mac>          | fixed MAC address for the supernode, e.g.\n"
    "                   | '-m 10:20:30:40:50:60', random otherwise\n"
    " -M                | disable MAC and IP address spoofing protection for all\n"
    "                   | non-username-password-authenticating communities\n"
    " -V <version text> | sends a custom supernode version string of max 19 letters \n"
    "                   | length to edges, visible in their management port output\n"
    "\n"
    " TAP DEVICE AND OVERLAY NETWORK CONFIGURATION\n"
    " --------------------------------------------\n"
    "\n"
    " -c <path>         | file containing the allowed communities\n"
    " -a <net-net/n>    | subnet range for auto ip address service, e.g.\n"
    "                   | '-a 192.168.0.0-192.168.255.0/24', defaults\n"
    "                   | to '10.128.255.0-10.255.255.0/24'\n"
    "\n"
    " LOCAL OPTIONS\n"
    " -------------\n"
    "\n"
    " -t <port>         | management UDP port, for multiple supernodes on a machine,\n"
    "                   | defaults to 5645\n"
    " --management_...  | management port password, defaults to '(set at build time)'\n"
    " ...password <pw>  | \n"
    " -v                | make more verbose, repeat as required\n"
    "\n"
    " technically, all parameters are optional, but the supernode executable\n"
    " requires at least one parameter to run, .e.g. -v or -f, as otherwise a\n"
    " short help text is displayed\n"
    "\n"
    "  -h    shows a quick reference including all available options\n"
    " --help gives this detailed parameter description\n"
    "   man  files for qev, edge, and superndode contain in-depth information\n"
    "\n";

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

TEST(HelpText, WholeOutputOfEveryKind) {
    const char* const bodies[] = {EXPECTED_SHORT_HELP, EXPECTED_QUICK_HELP, EXPECTED_LONG_HELP};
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
        EXPECT_EQ(s.substr(head.size() + stamp_len), std::string("\n\n") + bodies[code - 1]);
    }
    EXPECT_EQ(help_text(0), "");
    EXPECT_EQ(help_text(4), "");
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

TEST_F(OptionsTest, StartUpWarningsForTestOnlySettings) {
    {
        LogCapture log;
        log_startup_warnings(ctx);
        EXPECT_NE(log.text().find("WARNING: using default federation name; FOR TESTING ONLY, usage "
                                  "of a custom federation name (-F) is highly recommended!\n"),
                  std::string::npos);
        EXPECT_EQ(log.text().find("spoofing"), std::string::npos);
    }
    set_option(ctx, 'F', "Office");
    set_option(ctx, 'M', nullptr);
    LogCapture log;
    log_startup_warnings(ctx);
    EXPECT_EQ(log.text().find("default federation name"), std::string::npos);
    EXPECT_NE(log.text().find("WARNING: disabled MAC and IP address spoofing protection; FOR "
                              "TESTING ONLY, usage of user-password authentication (-I, -J, -P) "
                              "recommended instead!\n"),
              std::string::npos);
}

}  // namespace
