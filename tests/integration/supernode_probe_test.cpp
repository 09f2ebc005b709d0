// supernode-probe against the real supernode (plain, through a federation
// name, in a listed community), against a closed port, with bad usage, and
// against a fake server whose answers are not the PONGs of its PINGs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qev/header_encryption.h"
#include "test_edge.h"
#include "temp_dir.h"
#include "user_keys.h"
#include "tool_run.h"
#include "wire_values.h"

using namespace std::chrono_literals;

#ifdef SUPERNODE_PROBE_BINARY

namespace {

// The 20 s default is an outer bound on one run. It has to stay well above what a test's own
// --count, --interval and --timeout add up to, or a run that is merely slow would be taken for a
// failed one.
tool_result run_probe(const std::vector<std::string>& args, std::chrono::milliseconds limit = 20s) {
    return run_tool(SUPERNODE_PROBE_BINARY, args, {}, limit);
}

std::string target_of(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// Counts the non-overlapping matches of an ECMAScript pattern; a default-made iterator marks the
// end. The iterators refer to `re`, which therefore has to be a named object that lives until the
// count is done.
std::size_t matches(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// Streamed into the status checks, so that a failure also shows stderr, where the probe explains
// what it refused.
std::string trace(const tool_result& r) {
    return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

// Both halves share this identity: the real supernode is given it by -m and -V, the fake one
// writes it into its PONGs. It goes into regex patterns unescaped, so it must not contain
// characters such as '.' or '+' that mean something there.
const mac_address SN_MAC = make_mac(0x02, 0x5a, 0x00, 0x00, 0x70, 0x01);
const std::string SN_VERSION = "probe-check-7";

// ---- against the real supernode ----

TEST(SupernodeProbe, PlainSupernodeAnswersEveryPingWithItsIdentity) {
    test_supernode sn;
    ASSERT_TRUE(sn.start({"-m", mac_text(SN_MAC), "-V", SN_VERSION}));
    const auto started = std::chrono::steady_clock::now();

    const tool_result r = run_probe({target_of(sn.port), "--count", "3", "--interval", "0.2"});
    EXPECT_EQ(r.status, 0) << trace(r);
    EXPECT_EQ(matches(r.out, "seq=[123] time=[0-9]+\\.[0-9]{3} ms\n"), 3u) << r.out;
    EXPECT_EQ(matches(r.out, "supernode " + mac_text(SN_MAC) + ", version \"" + SN_VERSION +
                                 "\", uptime [0-9]+s, load [0-9]+\n"),
              1u)
        << "told once, on the first answer\n" << r.out;
    EXPECT_EQ(matches(r.out, "3 sent, 3 answered, 0 lost, rtt min/median/max = [0-9.]+/[0-9.]+/[0-9.]+ ms"), 1u)
        << r.out;

    // Each PING came from a source MAC of its own.
    std::set<std::string> askers;
    // Read before the --json run below, whose two PINGs would add further addresses. The 17
    // characters are six pairs of hex digits and five colons. The set drops repeats, so three
    // PINGs from one address would leave a size of 1.
    const std::string& log = sn.log();
    const std::regex rx("Rx PING from ([0-9A-F:]{17})");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), rx); it != std::sregex_iterator(); ++it)
        askers.insert((*it)[1]);
    EXPECT_EQ(askers.size(), 3u) << log;

    const tool_result j = run_probe({target_of(sn.port), "--count", "2", "--interval", "0.2", "--json"});
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    // An ASSERT, because the parser throws on output that is not JSON, which would hide the status
    // and stderr of a failed run.
    ASSERT_EQ(j.status, 0) << trace(j);
    const auto doc = nlohmann::json::parse(j.out);
    EXPECT_EQ(doc["sent"], 2);
    EXPECT_EQ(doc["answered"], 2);
    EXPECT_EQ(doc["header"], "plain");
    EXPECT_EQ(doc["supernode"]["mac"], mac_text(SN_MAC));
    EXPECT_EQ(doc["supernode"]["version"], SN_VERSION);
    // Both sides are whole seconds and `elapsed` is rounded down, while the supernode was already
    // up when `started` was taken. The extra second covers this: after 1.4 s `elapsed` is 1 and an
    // uptime of 2 still passes.
    EXPECT_LE(doc["supernode"]["uptime"].get<int64_t>(), elapsed.count() + 1);
    EXPECT_EQ(doc["pings"].size(), 2u);
    const auto& rtt = doc["rtt_ms"];
    EXPECT_GT(rtt["min"].get<double>(), 0);
    EXPECT_LE(rtt["min"].get<double>(), rtt["median"].get<double>());
    EXPECT_LE(rtt["median"].get<double>(), rtt["max"].get<double>());
}

// The probe takes the name as the supernode's -F takes it, or whole with
// its leading '*' as the supernode's log and default show it; the supernode
// keeps 18 characters after the '*'.
TEST(SupernodeProbe, FederationNameDecidesWhetherEncryptedPingsAreAnswered) {
    const std::string long_name = "ProbeFederationNameThatIsLong";
    struct row {
        std::string f_name;      // the supernode's -F; empty: none (the default name)
        std::string probe_name;  // the probe's --federation
        int status;
    };
    const row rows[] = {
        {"ProbeFed", "ProbeFed", 0},
        {"ProbeFed", "OtherFed", 2},
        {"ProbeFed", "*ProbeFed", 0},   // the full name, as the log shows it
        {"ProbeFed", "**ProbeFed", 2},  // only one '*' is the name's own
        {"ProbeFed", "Federation", 2},  // the default name is not in use
        {"", "Federation", 0},
        {"", "*Federation", 0},
        {long_name, long_name, 0},
        {long_name, long_name.substr(0, 18), 0},
        {long_name, "*" + long_name, 0},
        {"*Starred", "*Starred", 2},   // that supernode's name is "**Starred"
        {"*Starred", "**Starred", 0},
    };
    for (const row& c : rows) {
        SCOPED_TRACE((c.f_name.empty() ? std::string("no -F") : "-F " + c.f_name) + ", --federation " + c.probe_name);
        test_supernode sn;
        ASSERT_TRUE(sn.start(c.f_name.empty() ? std::vector<std::string>{} : std::vector<std::string>{"-F", c.f_name}));
        const tool_result r =
            run_probe({target_of(sn.port), "--federation", c.probe_name, "--count", "1", "--timeout", "1"});
        EXPECT_EQ(r.status, c.status) << trace(r);
        if (c.status == 0) {
            EXPECT_NE(r.out.find("encrypted header"), std::string::npos) << r.out;
        }
    }
}

// A community list restricts the names the supernode answers for; a listed
// community without users is answered under its static keys, and one with
// users only under its dynamic keys, which the probe does not have.
TEST(SupernodeProbe, ListedCommunityIsAnsweredUnlessItHasUsers) {
    // The users' keys are made from the name with its '*', while -F and --federation are given it
    // without, hence the substr(1) in both places.
    const std::string federation = "*probefed";
    const user_identity alice = make_user("alice", private_key_from("alice"), federation);
    temp_dir dir;
    // A user line belongs to the community named above it, so alice makes "staff" a community with
    // users and "probenet" stays without. Putting her line directly after "probenet" would swap
    // the two expected results.
    const std::string list = dir.write("community.list", "probenet\nstaff\n" + user_line(alice) + "\n");
    test_supernode sn;
    ASSERT_TRUE(sn.start({"-F", federation.substr(1), "-c", list}));
    struct row {
        // Added to the common arguments; empty for a plain PING. A row that is not empty holds an
        // option and its value, which the failure message relies on when it prints how[1].
        std::vector<std::string> how;
        int status;
    };
    const row rows[] = {
        {{"--community", "probenet"}, 0},
        {{"--community", "staff"}, 2},
        {{"--community", "unlisted"}, 2},
        {{}, 2},  // a plain PING names a community the list does not hold
        {{"--federation", federation.substr(1)}, 0},
    };
    for (const row& c : rows) {
        std::vector<std::string> args = {target_of(sn.port), "--count", "1", "--timeout", "1"};
        args.insert(args.end(), c.how.begin(), c.how.end());
        const tool_result r = run_probe(args);
        EXPECT_EQ(r.status, c.status) << (c.how.empty() ? "plain" : c.how[1]) << "\n" << trace(r);
    }
}

// Nothing of this test listens on the port. The system may report that back to the sender as an
// error, yet the run has to end as two lost PINGs with status 2, not as a failure with status 3.
TEST(SupernodeProbe, ClosedPortIsNoAnswer) {
    const uint16_t port = free_udp_port();
    const tool_result r = run_probe({target_of(port), "--count", "2", "--interval", "0.2", "--timeout", "1"});
    EXPECT_EQ(r.status, 2) << trace(r);
    EXPECT_NE(r.out.find("2 sent, 0 answered, 2 lost"), std::string::npos) << r.out;
}

TEST(SupernodeProbe, BadUsageIsStatusThree) {
    // A valid target, so that in the rows using it the option or the extra word is the one thing
    // wrong.
    const std::string ok = "127.0.0.1:" + std::to_string(free_udp_port());
    // The ports 0 and 65536 lie just outside 1 to 65535, and "12x" must not be read as 12. An IPv6
    // address needs both brackets, or its last colon could not be told from the one before the
    // port. The long community has 20 characters, which leaves no room for a terminator in a
    // 20-byte name field; 19 would fit.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"127.0.0.1"},
        {"127.0.0.1:0"},
        {"127.0.0.1:65536"},
        {"127.0.0.1:12x"},
        {"::1:7000"},
        {"[::1:7000"},
        {ok, "--count", "0"},
        {ok, "--interval", "soon"},
        {ok, "--timeout", "-1"},
        {ok, "--community", "a", "--federation", "b"},
        {ok, "--community", "a-name-of-20-chars-x"},
        {ok, "--community", ""},
        {ok, "--no-such-option"},
        {ok, "extra"},
    };
    for (const auto& args : cases) {
        std::string shown;
        // The quotes make an empty argument visible as ''.
        for (const auto& a : args) shown += "'" + a + "' ";
        const tool_result r = run_probe(args);
        EXPECT_EQ(r.status, 3) << shown << "\n" << trace(r);
        EXPECT_FALSE(r.err.empty()) << shown;
        EXPECT_EQ(r.out.find("sent"), std::string::npos) << shown << ": nothing was sent\n" << r.out;
    }
}

// ---- against a fake server ----

// What the fake server answers a PING with.
struct pong_spec {
    std::string community;      // empty: the PING's
    uint16_t seen_port = 0;     // the reflected port; 0: the PING's own
    // Left at their defaults, the fields describe a well-formed plain PONG; a test changes the one
    // it wants to be wrong.
    uint8_t msg_type = MSG_TYPE_PEER_INFO;
    uint16_t flags = FLAG_FROM_SUPERNODE;
    mac_address peer_mac{};     // not zero: a PEER_INFO describing a peer
    std::size_t extra_bytes = 0;
    std::optional<std::string> key_name{};  // encrypted with this name's keys
};

// Starts from the well-formed PONG and lets `edit` change it, so that a table row states just its
// difference from a good answer.
template <class Edit>
pong_spec pong_with(Edit edit) {
    pong_spec s;
    edit(s);
    return s;
}

// Takes no more from the PING than its community; the port comes in separately. The reflected port
// is therefore the one thing in the answer that ties it to a particular PING. Order matters:
// encode, then lengthen, then encrypt, so that the encryption covers the message in its final
// size.
std::vector<uint8_t> make_pong(const parsed_msg& ping, uint16_t ping_port, const pong_spec& s) {
    const std::string community = s.community.empty() ? community_of(ping.hdr) : s.community;
    msg_peer_info info{};
    info.src_mac = SN_MAC;
    info.peer_mac = s.peer_mac;
    info.sock = loopback_sock(s.seen_port ? s.seen_port : ping_port);
    info.load = 3;
    // 86400 + 2 * 3600 + 3 * 60 + 4, which the probe shows as "1d 2h 3m"; the 4 seconds are
    // dropped.
    info.uptime = 93784;
    // Copies no terminator; the zeros from info{} end the text, which therefore has to be shorter
    // than the field.
    std::memcpy(info.version.data(), SN_VERSION.data(), SN_VERSION.size());
    common_header h = make_header(community, s.msg_type, s.flags);
    std::vector<uint8_t> out = encoded([&](uint8_t* b, std::size_t& i) { encode_peer_info(b, i, h, info); });
    out.resize(out.size() + s.extra_bytes, 0);
    if (s.key_name) {
        const edge_keys k = static_keys(*s.key_name);
        packet_header_encrypt(out.data(), static_cast<uint16_t>(out.size()), static_cast<uint16_t>(out.size()),
                              k.hdr_static, k.iv_static, make_time_stamp());
    }
    return out;
}

// A UDP server on loopback that reads the probe's PINGs (plain, or under
// `key_name`'s keys) and does what the test's script says with them.
struct fake_server {
    udp_client sock;
    // With its '*', unlike the name given to the probe: "*fakefed" here goes with --federation
    // fakefed.
    std::optional<std::string> key_name;

    struct ping {
        uint16_t from = 0;
        parsed_msg msg;
    };
    // Takes one datagram and gives nullopt if none comes in time, if it does not decrypt, or if it
    // is no PING, which is a QUERY_PEER with a zero target MAC. It does not go on to the next
    // datagram. The scripts then return without sending, so the probe's status shows the trouble.
    std::optional<ping> next(std::chrono::milliseconds wait = 5s) {
        uint16_t from = 0;
        auto d = sock.receive(wait, &from);
        if (!d) return std::nullopt;
        if (key_name) {
            const edge_keys k = static_keys(*key_name);
            // The name is handed over as a zero-padded 20-byte field. key_name is copied without a
            // length check and must fit in it.
            std::array<char, 20> name{};
            std::memcpy(name.data(), key_name->data(), key_name->size());
            time_stamp stamp = 0;
            // Decrypts in place, so parse_message below reads the plain bytes; 1 means success.
            if (packet_header_decrypt(d->data(), static_cast<uint16_t>(d->size()), name.data(), k.hdr_static,
                                      k.iv_static, &stamp) != 1)
                return std::nullopt;
        }
        auto m = parse_message(*d);
        if (!m || m->hdr.msg_type != MSG_TYPE_QUERY_PEER || !mac_is_zero(m->query.target_mac)) return std::nullopt;
        return ping{from, *m};
    }
    void send(uint16_t port, const std::vector<uint8_t>& bytes) { sock.send_to(port, bytes.data(), bytes.size()); }
};

// Runs the probe against the fake server while `script` plays the server.
tool_result probe_fake(fake_server& fake, const std::vector<std::string>& extra,
                       const std::function<void(fake_server&)>& script) {
    // run_probe blocks until the probe has ended, so the script needs a thread of its own. The
    // caller has already opened the socket, and a PING that arrives before the thread reads is
    // queued. The join has to come before the return because the script works on the caller's
    // objects by reference. It cannot hang on a probe that sends nothing, as next() gives up after
    // its wait.
    std::thread server([&] { script(fake); });
    std::vector<std::string> args = {target_of(fake.sock.port())};
    args.insert(args.end(), extra.begin(), extra.end());
    tool_result r = run_probe(args);
    server.join();
    return r;
}

TEST(SupernodeProbe, AnswerThatIsNotThePongOfItsPingFailsTheRun) {
    const std::string fed = "*fakefed";
    struct row {
        const char* what;
        bool encrypted;  // the probe uses --federation fakefed
        std::optional<pong_spec> pong;  // nullopt: garbage
        int status;
    };
    // Rows with status 0 are the controls: they show that the fake server's plain and encrypted
    // answers are acceptable, so the refusals come from the one thing each other row changes.
    const row rows[] = {
        {"a well-formed PONG", false, pong_spec{}, 0},
        {"garbage", false, std::nullopt, 3},
        {"a PEER_INFO about a peer", false, pong_with([](pong_spec& s) { s.peer_mac = make_mac(2, 0, 0, 0, 0, 9); }), 3},
        {"another type", false, pong_with([](pong_spec& s) { s.msg_type = MSG_TYPE_REGISTER_SUPER_ACK; }), 3},
        {"not flagged as from a supernode", false, pong_with([](pong_spec& s) { s.flags = 0; }), 3},
        {"in another community", false, pong_with([](pong_spec& s) { s.community = "elsewhere"; }), 3},
        {"one byte too long", false, pong_with([](pong_spec& s) { s.extra_bytes = 1; }), 3},
        {"a well-formed encrypted PONG", true, pong_with([&](pong_spec& s) { s.key_name = fed; }), 0},
        {"a plain PONG to an encrypted PING", true, pong_spec{}, 3},
        {"a PONG under other keys", true, pong_with([](pong_spec& s) { s.key_name = "*otherfed"; }), 3},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        fake_server fake;
        if (c.encrypted) fake.key_name = fed;
        std::vector<std::string> args = {"--count", "1", "--timeout", "3"};
        if (c.encrypted) args.insert(args.end(), {"--federation", fed.substr(1)});
        const tool_result r = probe_fake(fake, args, [&](fake_server& f) {
            auto p = f.next();
            if (!p) return;
            const std::string junk = "these bytes are no message of this protocol";
            f.send(p->from, c.pong ? make_pong(p->msg, p->from, *c.pong)
                                   : std::vector<uint8_t>(junk.begin(), junk.end()));
        });
        // A refused answer gives 3, whereas an ignored one would end in the time-out and give 2.
        // The rows with 3 thus prove that the probe read the answer and rejected it.
        EXPECT_EQ(r.status, c.status) << trace(r);
        if (c.status == 0) {
            EXPECT_NE(r.out.find("supernode " + mac_text(SN_MAC) + ", version \"" + SN_VERSION +
                                 "\", uptime 1d 2h 3m, load 3"),
                      std::string::npos)
                << r.out;
        }
    }
}

// Answers from elsewhere, after the time-out, or to another PING are no
// answers; they neither count nor fail the run.
TEST(SupernodeProbe, StrayLateAndMisdirectedAnswersAreIgnored) {
    const std::vector<std::string> two = {"--count", "2", "--interval", "1", "--timeout", "0.5"};
    {
        SCOPED_TRACE("a datagram from another port first");
        fake_server fake;
        udp_client stray;
        // Both strays are sent ahead of the real answer, so they normally arrive first. Had the
        // probe judged the text from the wrong port, the run would have ended with 3 as in the
        // garbage row above.
        const tool_result r = probe_fake(fake, {"--count", "1", "--timeout", "3"}, [&](fake_server& f) {
            auto p = f.next();
            if (!p) return;
            const std::vector<uint8_t> pong = make_pong(p->msg, p->from, {});
            stray.send_to(p->from, "not from the target");
            stray.send_to(p->from, pong.data(), pong.size());
            f.send(p->from, pong);
        });
        EXPECT_EQ(r.status, 0) << trace(r);
    }
    {
        // The second PING leaves 0.5 s after the first one's time-out, so
        // the late answer, sent once the second has arrived, is late.
        SCOPED_TRACE("a late answer, then a good one");
        fake_server fake;
        const tool_result r = probe_fake(fake, two, [&](fake_server& f) {
            // Both PINGs are taken before anything is sent. Answering between the two calls would
            // reach the first PING within its 0.5 s and make the answer a timely one.
            auto first = f.next();
            auto second = f.next();
            if (!first || !second) return;
            // On a waiting PING these three bytes would fail the run with 3. Here the first PING
            // has been given up, so the result is 1: one answered, one lost.
            f.send(first->from, std::vector<uint8_t>{1, 2, 3});
            f.send(first->from, make_pong(first->msg, first->from, {}));
            f.send(second->from, make_pong(second->msg, second->from, {}));
        });
        EXPECT_EQ(r.status, 1) << trace(r);
        EXPECT_NE(r.out.find("no answer: seq=1 (timeout)"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("seq=2 time="), std::string::npos) << r.out;
    }
    {
        SCOPED_TRACE("the first PING's PONG on the second PING's socket");
        fake_server fake;
        // The second PING leaves at 0.2 s and the first waits until 1.5 s, so both are open when
        // the answers are sent and each could still be answered.
        const tool_result r =
            probe_fake(fake, {"--count", "2", "--interval", "0.2", "--timeout", "1.5"}, [&](fake_server& f) {
                auto first = f.next();
                auto second = f.next();
                if (!first || !second) return;
                // Sent to the second PING's port but reflecting the first one's, so it does not
                // match the socket it arrives on. It must leave the second PING waiting until its
                // time-out, while the first is answered properly by the next line.
                f.send(second->from, make_pong(second->msg, second->from, pong_with([&](pong_spec& s) { s.seen_port = first->from; })));
                f.send(first->from, make_pong(first->msg, first->from, {}));
            });
        EXPECT_EQ(r.status, 1) << trace(r);
        EXPECT_NE(r.out.find("no answer: seq=2 (timeout)"), std::string::npos) << r.out;
    }
}

}  // namespace

#endif  // SUPERNODE_PROBE_BINARY
