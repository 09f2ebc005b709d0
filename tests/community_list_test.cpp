#include "qev/community_list.h"
#include "view_check.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "log_capture.h"
#include "qev/header_encryption.h"
#include "qev/qsbr.h"
#include "qev/relay_view.h"
#include "qev/auth.h"
#include "qev/federation.h"
#include "qev/log.h"
#include "qev/platform.h"

namespace {

const std::string KEY_A = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
const std::string KEY_B(43, '-');

std::string fixture(const char* name) {
    return std::string(QEV_TEST_DATA_DIR) + "/community_list/" + name;
}

std::array<uint8_t, 32> key_bytes(const std::string& text) {
    std::array<uint8_t, 32> out{};
    ascii_to_bin(out.data(), text.c_str());
    return out;
}

uint32_t host_ip(const char* dotted) {
    return ntohl(inet_addr(dotted));
}

class CommunityList : public ::testing::Test {
protected:
    void SetUp() override {
        make_ready_context(ctx);
    }
    void TearDown() override {
        EXPECT_VIEW_MATCHES(ctx);
        sn_context_term(ctx);
    }

    // Loads the file at path and keeps what was logged meanwhile in `log`.
    int load_path(const std::string& path) {
        ctx.community_list_path = path;
        log_capture capture(LOG_DEBUG);
        const int rc = load_community_list(ctx);
        log = capture.text();
        return rc;
    }
    int load(const char* name) { return load_path(fixture(name)); }
    // Loads a file that holds text, written for the test alone.
    int load_text(const std::string& text) {
        char path[] = "/tmp/qev-community-list-XXXXXX";
        const int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        const int rc = load_path(path);
        unlink(path);
        return rc;
    }

    // The logged messages in order, without their time and source position.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (std::size_t pos = 0; pos < log.size();) {
            std::size_t end = log.find('\n', pos);
            if (end == std::string::npos) end = log.size();
            const std::size_t text = log.find("] ", pos);
            const std::size_t from = text < end ? text + 2 : pos;
            out.push_back(log.substr(from, end - from));
            pos = end + 1;
        }
        return out;
    }

    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1))
            ++n;
        return n;
    }

    community_entry* find(const char* name) const {
        return ctx.communities.find(std::string_view(name));
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& c : ctx.communities) out.emplace_back(c.name());
        return out;
    }
    static bool auto_subnet(const community_entry& c) {
        return c.subnet.net_prefix == 24 && c.subnet.net_ip >= host_ip("10.128.0.0") &&
               c.subnet.net_ip <= host_ip("10.255.255.0");
    }

    sn_context ctx;
    std::string log;
};

TEST_F(CommunityList, ExampleFile) {
    const int64_t before = time_now_seconds();
    ASSERT_EQ(load("example.list"), 0) << log;
    EXPECT_EQ(ctx.restrict_communities, 1);
    EXPECT_GE(static_cast<int64_t>(ctx.key_time), before);

    EXPECT_EQ(names(), (std::vector<std::string>{ctx.federation->name(), "home", "office"}));
    community_entry* home = find("home");
    community_entry* office = find("office");
    ASSERT_TRUE(home && office);

    EXPECT_EQ(home->purgeable, 0);
    EXPECT_EQ(home->is_federation, 0);
    EXPECT_EQ(home->header_mode, HEADER_MODE_UNKNOWN);
    EXPECT_TRUE(home->users.empty());
    EXPECT_TRUE(auto_subnet(*home)) << home->subnet.net_ip;
    EXPECT_TRUE(home->hdr_key_static && home->hdr_iv_key_static && home->hdr_key_dynamic &&
                home->hdr_iv_key_dynamic);

    EXPECT_EQ(office->header_mode, HEADER_MODE_ENCRYPTED);
    EXPECT_EQ(office->subnet.net_ip, host_ip("10.20.0.0"));
    EXPECT_EQ(office->subnet.net_prefix, 16);
    ASSERT_EQ(office->users.size(), 2u);
    const auto ka = key_bytes(KEY_A);
    user_entry* user1 = office->users.find(ka.data(), ka.size());
    ASSERT_NE(user1, nullptr);
    EXPECT_STREQ(user1->user_name.data(), "user1");
    const auto kb = key_bytes(KEY_B);
    EXPECT_NE(office->users.find(kb.data(), kb.size()), nullptr);

    ASSERT_EQ(ctx.name_patterns.size(), 1u);
    EXPECT_TRUE(regex_full_match(ctx.name_patterns[0].pattern.get(), "guest-1"));
    EXPECT_FALSE(regex_full_match(ctx.name_patterns[0].pattern.get(), "guest"));

    const std::string path = fixture("example.list");
    EXPECT_EQ(count("added allowed community 'home' [total: 1]"), 1u) << log;
    EXPECT_EQ(count("added allowed community 'office' [total: 2]"), 1u) << log;
    EXPECT_EQ(count("assigned sub-network 10.20.0.0/16 to community 'office'"), 1u) << log;
    EXPECT_EQ(count("added user 'user2' with public key '" + KEY_B + "' to community 'office'"), 1u)
        << log;
    EXPECT_EQ(count("added regular expression for allowed communities 'guest-.*'"), 1u) << log;
    EXPECT_EQ(count("loaded 2 fixed-name communities from " + path), 1u) << log;
    EXPECT_EQ(count("loaded 1 regular expressions for community name matching from " + path), 1u)
        << log;
    EXPECT_EQ(count("WARNING"), 0u) << log;
}

// Every sub-network rule on one file: each community is checked for the
// warnings that name it and for the sub-network it ends up with.
TEST_F(CommunityList, SubnetWords) {
    ASSERT_EQ(load("subnets.list"), 0) << log;
    const std::string fmt = "', ignoring; see comments inside community.list file";
    struct {
        const char* community;
        const char* fixed;  // nullptr: an automatic sub-network
        std::vector<std::string> warnings;
    } cases[] = {
        {"host-bits", nullptr,
         {"bad network '10.20.0.1/16' in '10.20.0.1/16' for community 'host-bits', ignoring"}},
        {"zero-prefix", nullptr,
         {"bad network '10.20.0.0/0' in '10.20.0.0/0' for community 'zero-prefix', ignoring",
          "bad prefix '0' in '10.20.0.0/0' for community 'zero-prefix', ignoring"}},
        {"long-prefix", nullptr,
         {"bad prefix '31' in '10.20.0.0/31' for community 'long-prefix', ignoring"}},
        {"no-prefix", nullptr,
         {"bad net/bit format '10.20.0.0' for community 'no-prefix" + fmt}},
        // Longer than its 19-character buffer, though its start would read well.
        {"too-long", nullptr,
         {"bad net/bit format '10.20.0.0/16trailingtext' for community 'too-long" + fmt}},
        {"all-zero", nullptr,
         {"bad network '0.0.0.0/8' in '0.0.0.0/8' for community 'all-zero', ignoring"}},
        {"not-an-address", nullptr,
         {"bad network '10.20.x.0/16' in '10.20.x.0/16' for community 'not-an-address', "
          "ignoring"}},
        {"hex", "10.50.0.0", {}},
        {"fixed", "10.30.0.0", {}},
    };
    std::size_t total = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.community);
        EXPECT_EQ(count("for community '" + std::string(c.community) + "'"), c.warnings.size())
            << log;
        for (const auto& w : c.warnings) EXPECT_EQ(count("WARNING: " + w), 1u) << log;
        total += c.warnings.size();

        community_entry* comm = find(c.community);
        ASSERT_NE(comm, nullptr);
        if (c.fixed) {
            EXPECT_EQ(comm->subnet.net_ip, host_ip(c.fixed));
            EXPECT_EQ(comm->subnet.net_prefix, 16);
            EXPECT_EQ(count("assigned sub-network " + std::string(c.fixed) + "/16 to community '" +
                            c.community + "'"),
                      1u);
        } else {
            EXPECT_TRUE(auto_subnet(*comm)) << comm->subnet.net_ip;
        }
    }
    EXPECT_EQ(count("WARNING"), total) << log;
}

TEST_F(CommunityList, NamesPatternsAndStrayUserLines) {
    ASSERT_EQ(load("names.list"), 0) << log;
    EXPECT_EQ(names(), (std::vector<std::string>{ctx.federation->name(), "abcdefghijklmnopqrs",
                                                 "a-b"}));
    EXPECT_EQ(count("added allowed community 'abcdefghijklmnopqrs' [total: 1]"), 1u) << log;

    // "a.b" is a pattern; the user line after it has no community and so is
    // read as the pattern "*", which admits nothing.
    ASSERT_EQ(ctx.name_patterns.size(), 2u);
    EXPECT_TRUE(regex_full_match(ctx.name_patterns[0].pattern.get(), "a-b"));
    EXPECT_TRUE(regex_full_match(ctx.name_patterns[0].pattern.get(), "axb"));
    EXPECT_EQ(count("added regular expression for allowed communities '*'"), 1u) << log;
    for (const char* name : {"*", "orphan", "a"})
        EXPECT_FALSE(regex_full_match(ctx.name_patterns[1].pattern.get(), name)) << name;
    EXPECT_EQ(count("loaded 2 regular expressions"), 1u) << log;

    // A user name of more than 15 characters keeps its first 15; the key is
    // read from the rest of the word.
    community_entry* ab = find("a-b");
    ASSERT_NE(ab, nullptr);
    ASSERT_EQ(ab->users.size(), 1u);
    const user_entry& u = *ab->users.begin();
    EXPECT_STREQ(u.user_name.data(), "averyveryverylo");
    EXPECT_EQ(u.public_key, key_bytes("ngusername"));
    EXPECT_EQ(ab->header_mode, HEADER_MODE_ENCRYPTED);
}

TEST_F(CommunityList, UsersPerCommunity) {
    ASSERT_EQ(load("users.list"), 0) << log;
    community_entry* home = find("home");
    community_entry* office = find("office");
    ASSERT_TRUE(home && office);
    // Two users with the same key are both kept; the same user may be listed
    // under two communities.
    ASSERT_EQ(home->users.size(), 2u);
    auto it = home->users.begin();
    EXPECT_STREQ(it->user_name.data(), "alice");
    EXPECT_STREQ((++it)->user_name.data(), "bob");
    ASSERT_EQ(office->users.size(), 1u);
    EXPECT_STREQ(office->users.begin()->user_name.data(), "alice");
    EXPECT_EQ(office->users.begin()->public_key, key_bytes(KEY_A));
    EXPECT_EQ(home->header_mode, HEADER_MODE_ENCRYPTED);
    EXPECT_EQ(office->header_mode, HEADER_MODE_ENCRYPTED);
}

TEST_F(CommunityList, ReloadFailedOpenAndEmptyFile) {
    ASSERT_EQ(load("example.list"), 0) << log;

    // A reload replaces everything but the federation.
    ASSERT_EQ(load("reload.list"), 0) << log;
    EXPECT_EQ(names(), (std::vector<std::string>{ctx.federation->name(), "home", "lab"}));
    EXPECT_TRUE(ctx.name_patterns.empty());

    // A file that cannot be opened changes nothing.
    const std::string missing = fixture("does-not-exist.list");
    EXPECT_EQ(load_path(missing), -1);
    EXPECT_EQ(count("WARNING: File " + missing + " not found"), 1u) << log;
    EXPECT_EQ(names(), (std::vector<std::string>{ctx.federation->name(), "home", "lab"}));
    EXPECT_EQ(ctx.restrict_communities, 1);

    // Comments, empty lines and a line of blanks only: nothing valid, and
    // nothing changes either.
    ASSERT_TRUE(ctx.federation->edges.empty());
    EXPECT_EQ(load("comments_only.list"), -2) << log;
    EXPECT_EQ(names(), (std::vector<std::string>{ctx.federation->name(), "home", "lab"}));
    EXPECT_TRUE(ctx.name_patterns.empty());
    EXPECT_EQ(ctx.restrict_communities, 1);
    EXPECT_EQ(count("WARNING: file " + fixture("comments_only.list") +
                    " does not contain any valid community names or regular expressions"),
              1u)
        << log;
    EXPECT_EQ(count("loaded"), 0u) << log;
}

// A list may name a community twice: the records of one name share what
// relay workers see of them, which stays until the last of them goes.
TEST_F(CommunityList, ANameListedTwiceLeavesTheViewWithItsLastRecord) {
    ASSERT_EQ(load_text("twice\ntwice\n"), 0) << log;
    const relay_view& view = ctx.view.writer->view;
    std::vector<community_entry*> records;
    for (community_entry& c : ctx.communities)
        if (std::string(c.name()) == "twice") records.push_back(&c);
    ASSERT_EQ(records.size(), 2u);
    ctx.communities.erase(records[0]);
    qsbr_synchronize(*ctx.view.qsbr);  // frees whatever was retired
    EXPECT_NE(relay_view_find_community(view, "twice"), nullptr) << "one record of the name is left";
    ctx.communities.erase(records[1]);
    qsbr_synchronize(*ctx.view.qsbr);
    EXPECT_EQ(relay_view_find_community(view, "twice"), nullptr);
    ASSERT_EQ(load_text("twice\ntwice\nother\n"), 0) << log;
    ASSERT_EQ(load_text("other\n"), 0) << log;
    EXPECT_EQ(relay_view_find_community(view, "twice"), nullptr);
}

// Once a reload is done, the relay workers' trial decryption knows the
// communities it admitted: their keys are in the published probe list.
TEST_F(CommunityList, AReloadPublishesTheNewKeysBeforeItReturns) {
    const auto published = [&](const char* name) {
        const rv_probe_list* list = relay_view_probes(ctx.view.writer->view);
        for (uint32_t i = 0; list && i < list->groups * PROBE_LANES; ++i)
            if (const rv_community* c = list->lanes()[i].comm; c && std::string_view(c->name, c->name_len) == name)
                return true;
        return false;
    };
    char path[] = "/tmp/qev-community-list-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ctx.community_list_path = path;
    for (const char* name : {"alpha", "beta"}) {
        FILE* f = std::fopen(path, "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "%s\n", name);
        std::fclose(f);
        EXPECT_EQ(reload_community_list(ctx), 0);
        EXPECT_TRUE(published(name)) << name;
    }
    EXPECT_FALSE(published("alpha"));
    unlink(path);
}

// A list that is there but cannot be read says why on a second line, and
// changes nothing; a missing one keeps its single line.
TEST_F(CommunityList, AListThatCannotBeReadSaysWhy) {
    ASSERT_EQ(load("example.list"), 0) << log;
    const std::vector<std::string> before = names();
    struct unreadable_case {
        std::string path;
        const char* reason;  // nullptr: no second line
    };
    std::vector<unreadable_case> cases = {
        {fixture(""), "Is a directory"},
        {fixture("does-not-exist.list"), nullptr},
    };
    char locked[] = "/tmp/qev-community-list-XXXXXX";
    const int fd = mkstemp(locked);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(chmod(locked, 0), 0);
    // Permissions do not keep root out.
    if (geteuid() != 0) cases.push_back({locked, "Permission denied"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(load_path(c.path), -1);
        EXPECT_EQ(count("WARNING: File " + c.path + " not found"), 1u) << log;
        if (c.reason) {
            EXPECT_EQ(count("WARNING: community list " + c.path + " cannot be read: " + c.reason), 1u) << log;
        }
        EXPECT_EQ(count("WARNING"), c.reason ? 2u : 1u) << log;
        EXPECT_EQ(names(), before);
        EXPECT_EQ(ctx.name_patterns.size(), 1u);
    }
    unlink(locked);
}

// In a configuration check every pattern that does not do what it reads as
// is a problem named with its line; a start loads the same file as it always
// has, with the same lines and not a word more.
TEST_F(CommunityList, CheckNamesFlawedPatternsWithTheirLines) {
    const std::string too_long = std::string(29, 'z') + ".";  // a pattern for its full stop
    const std::string big_class = "[" + std::string(39, 'c') + "]";
    const std::string text = "home\nguest-[0-9+\n# the matcher's limits\n" + big_class + "\n" + too_long +
                             "\nguest-[0-9]+\n[abc\n*foo\nbar\\\n* bob\n";
    char file[] = "/tmp/qev-community-list-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    ASSERT_EQ(load_path(file), 0) << log;
    EXPECT_EQ(count("WARNING"), 0u) << log;
    EXPECT_EQ(ctx.name_patterns.size(), 8u);
    const std::vector<std::string> at_start = messages();

    ctx.check_config = true;
    ASSERT_EQ(load_path(file), 0) << log;
    ctx.check_config = false;
    unlink(file);
    const std::string path = std::string(file) + ":";
    const std::string none = ", so it admits no name";
    const std::vector<std::string> problems = {
        path + "2: pattern 'guest-[0-9+' has a '[' that is never closed" + none,
        path + "4: pattern '" + big_class + "' has classes longer than the matcher holds",
        path + "5: pattern '" + too_long + "' has more than 29 elements; only the first 29 are used",
        path + "7: pattern '[abc' has a '[' that is never closed" + none,
        path + "8: pattern '*foo' has a quantifier (*, + or ?) with nothing before it to repeat",
        path + "9: pattern 'bar\\' ends in a lone backslash" + none,
        path + "10: pattern '*' has a quantifier",
    };
    for (const std::string& p : problems) EXPECT_EQ(count("WARNING: " + p), 1u) << p << "\n" << log;
    EXPECT_EQ(count("WARNING"), problems.size()) << log;
    EXPECT_EQ(count("the line was read as a pattern, since a user line needs a community line above it"), 2u)
        << log;
    // Nothing else differs from a start.
    std::vector<std::string> without_problems;
    for (const std::string& m : messages())
        if (m.rfind("WARNING: ", 0) != 0) without_problems.push_back(m);
    EXPECT_EQ(without_problems, at_start);
}

TEST_F(CommunityList, OnlyCommentsBeforeAnyLoad) {
    EXPECT_EQ(load("comments_only.list"), -2) << log;
    EXPECT_EQ(ctx.restrict_communities, 0);
    EXPECT_EQ(ctx.communities.size(), 1u);
}

// Files written on other systems end their lines with CR LF; a last line of
// one character without a line feed is too short to count.
TEST_F(CommunityList, LineEndings) {
    ASSERT_EQ(load_text("crlf\r\n\r\nnet 10.20.0.0/16\r\n* u "
                        "0000000000000000000000000000000000000000000\r\nx"),
              0)
        << log;
    EXPECT_EQ(names(), (std::vector<std::string>{ctx.federation->name(), "crlf", "net"}));
    community_entry* net = find("net");
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->subnet.net_ip, host_ip("10.20.0.0"));
    ASSERT_EQ(net->users.size(), 1u);
    const std::array<uint8_t, 32> zero_key{};
    EXPECT_EQ(net->users.begin()->public_key, zero_key);
    EXPECT_EQ(count("WARNING"), 0u) << log;
}

// What each line does, and what is logged for it, comes in the order of the
// lines: a community is announced before its sub-network is settled, a key
// is read before its user is announced, and the keys are computed once the
// totals are out. A user line that is not complete ends the community above
// it, so the user line after it has no community either: both are read as
// the pattern "*".
TEST_F(CommunityList, EffectsAndLogInLineOrder) {
    std::string odd_key = KEY_A;
    odd_key[3] = '!';
    ASSERT_EQ(load_text("home 10.20.0.1/16\n* alice " + odd_key + "\n* bob\n* carol " + KEY_B +
                        "\nlab\n"),
              0)
        << log;
    const std::string path = ctx.community_list_path;
    const std::vector<std::string> expected = {
        "added allowed community 'home' [total: 1]",
        "WARNING: bad network '10.20.0.1/16' in '10.20.0.1/16' for community 'home', ignoring",
        "assigned sub-network 10.",
        "ascii_to_bin encountered the unknown character '!'",
        "added user 'alice' with public key '" + odd_key + "' to community 'home'",
        "added regular expression for allowed communities '*'",
        "added regular expression for allowed communities '*'",
        "added allowed community 'lab' [total: 2]",
        "assigned sub-network 10.",
        "loaded 2 fixed-name communities from " + path,
        "loaded 2 regular expressions for community name matching from " + path,
        "started shared secrets calculation",
    };
    const std::vector<std::string> got = messages();
    ASSERT_GE(got.size(), expected.size()) << log;
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(got[i].compare(0, expected[i].size(), expected[i]), 0)
            << "message " << i << ": " << got[i];

    community_entry* home = find("home");
    community_entry* lab = find("lab");
    ASSERT_TRUE(home && lab);
    EXPECT_EQ(home->users.size(), 1u);
    EXPECT_EQ(home->header_mode, HEADER_MODE_ENCRYPTED);
    EXPECT_TRUE(lab->users.empty());
    EXPECT_EQ(lab->header_mode, HEADER_MODE_UNKNOWN);
    EXPECT_EQ(ctx.name_patterns.size(), 2u);
}

}  // namespace
