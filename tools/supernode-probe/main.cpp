// supernode-probe: is a supernode answering on its main port, how fast, and
// what does it say of itself? PINGs from outside, read with the product's
// own codec.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "ping_codec.h"
#include "probe_run.h"
#include "report.h"
#include "target.h"

namespace {

struct cli_args {
    std::string target;
    int count = 3;
    double interval = 1.0;
    double timeout = 2.0;
    std::string community;
    std::string federation;
    bool json = false;
};

void define_options(CLI::App& app, cli_args& a) {
    app.add_option("target", a.target, "the supernode's main port: HOST:PORT or [IPv6]:PORT")->required();
    app.add_option("-c,--count", a.count, "PINGs to send")->check(CLI::Range(1, 100000))->capture_default_str();
    app.add_option("-i,--interval", a.interval, "seconds between PINGs")
        ->check(CLI::Range(0.001, 3600.0))
        ->capture_default_str();
    app.add_option("-W,--timeout", a.timeout, "seconds to wait for each answer")
        ->check(CLI::Range(0.001, 3600.0))
        ->capture_default_str();
    auto* comm = app.add_option("--community", a.community,
                                "PING in this community, with headers encrypted under its keys");
    auto* fed = app.add_option("--federation", a.federation,
                               "PING in the federation of this name (as given to the supernode's -F, or "
                               "with its leading '*' as the supernode shows it), headers encrypted under its keys");
    comm->excludes(fed);
    app.add_flag("--json", a.json, "print one JSON object instead of lines");
}

// Chooses the channel by which name is set: a federation, no name at all (plain headers), or a
// community. A federation name has no length check here, since federation_community() cuts it to
// the part the supernode keeps.
std::optional<ping_channel> channel_of(const cli_args& a, std::string& error) {
    if (!a.federation.empty()) return encrypted_channel(federation_community(a.federation));
    if (a.community.empty()) return plain_channel(PLAIN_PING_COMMUNITY);
    // name_field() would cut a longer name silently and the PINGs would go out for a different
    // community: 19 characters pass, 20 are refused.
    if (a.community.size() > COMMUNITY_NAME_MAX) {
        error = "a community name has at most " + std::to_string(COMMUNITY_NAME_MAX) + " characters";
        return std::nullopt;
    }
    return encrypted_channel(a.community);
}

// Truncates below a microsecond: 0.25 gives 250000. The upper limit of 3600 seconds makes 3.6e9,
// more than a 32-bit integer holds, hence long long.
std::chrono::microseconds seconds(double s) {
    return std::chrono::microseconds(static_cast<long long>(s * 1e6));
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "supernode-probe: %s\n", message.c_str());
    return PROBE_BAD_USAGE_OR_ANSWER;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Sends PINGs to a supernode's main port and reports its answers."};
    cli_args a;
    define_options(app, a);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit() prints the help or the error and returns 0 for a help request; CLI11's other
        // codes are folded into the probe's own.
        const int rc = app.exit(e);
        return rc == 0 ? 0 : PROBE_BAD_USAGE_OR_ANSWER;
    }
    // channel_of() takes an empty string for an option not given, so without these two checks an
    // empty name would quietly send plain PINGs.
    if (app.count("--community") && a.community.empty()) return usage_error("--community needs a name");
    if (app.count("--federation") && a.federation.empty()) return usage_error("--federation needs a name");

    std::string error;
    const auto target = resolve_target(a.target, error);
    if (!target) return usage_error(error);
    const auto channel = channel_of(a, error);
    if (!channel) return usage_error(error);

    probe_settings s{*target, *channel, a.count, seconds(a.interval), seconds(a.timeout)};
    const std::string where = address_text(*target);
    if (a.json) {
        // The observer does nothing here, so that standard output holds the JSON object alone.
        const auto results = run_probe(s, [](const ping_result&) {});
        std::cout << json_report(where, s, results).dump() << std::endl;
        return exit_status(results);
    }
    text_report text{where};
    text.header(s);
    // The report is told of each PING as it settles, which need not be in order of sequence; the
    // returned results are.
    const auto results = run_probe(s, [&](const ping_result& r) { text.ping(r); });
    text.summary(results);
    return exit_status(results);
}
