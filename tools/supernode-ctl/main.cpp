// supernode-ctl: the supernode's management port from a shell.
#include <CLI/CLI.hpp>

#include <iostream>
#include <map>
#include <variant>

#include "commands.h"

namespace {

// What a good command line comes to: command stays null only until parse() finds the subcommand
// that was given, and arg is empty when the command takes no argument or none was written.
struct parsed {
    const ctl_command* command = nullptr;
    std::optional<std::string> arg;
};

void add_global_options(CLI::App& app, ctl_options& options) {
    // CLI11 keeps references to these fields and writes them while parsing, so options must
    // outlive the parse; capture_default_str shows the value held now as the default in the help.
    app.add_option("--host", options.target.host, "The supernode's host")->capture_default_str();
    app.add_option("-t,--port", options.target.port, "Its management port")
        ->capture_default_str()
        ->check(CLI::Range(1, 65535));
    app.add_flag("--json", options.json, "One JSON object a row, a line each");
    app.add_option("--timeout", options.target.timeout_seconds, "Seconds to wait for an answer")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--password-file", options.password_file,
                   "The management password is the file's first line (else $QEV_MGMT_PASSWORD, else the "
                   "build's default)");
    app.set_version_flag("--version", "supernode-ctl " QEV_VERSION);
}

// The subcommands; `values` holds the text of their arguments.
std::map<CLI::App*, const ctl_command*> add_commands(CLI::App& app, std::map<const ctl_command*, std::string>& values) {
    std::map<CLI::App*, const ctl_command*> subs;
    for (const ctl_command& c : ctl_commands()) {
        CLI::App* sub = app.add_subcommand(c.name, c.description);
        // CLI11 writes the argument through this reference later, during the parse. A std::map
        // never moves its elements when more are inserted, so it stays valid. The key and the
        // result hold the address of c, so the list of commands must outlast both maps.
        std::string& value = values[&c];
        if (c.arg == ctl_arg::community) sub->add_option("COMMUNITY", value, "Only the edges of this community");
        if (c.arg == ctl_arg::level)
            sub->add_option("LEVEL", value, "The level to set")->check(CLI::Range(0, 1000000));
        subs[sub] = &c;
    }
    return subs;
}

// The command line, or the exit status when it was --help, --version or bad.
std::variant<parsed, int> parse(int argc, char** argv, ctl_options& options) {
    CLI::App app{"Queries and controls a supernode over its management port.", "supernode-ctl"};
    app.fallthrough();  // the options may also follow the command
    app.require_subcommand(1);
    add_global_options(app, options);
    std::map<const ctl_command*, std::string> values;
    const auto subs = add_commands(app, values);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A word that names no command stays over; say so rather than
        // that a command is missing.
        if (app.get_subcommands().empty() && !app.remaining().empty()) {
            // CLI11 would report only a missing subcommand here, so the first word left over is
            // named instead.
            std::cerr << "supernode-ctl: unknown command " << app.remaining().front()
                      << "\nRun with --help for more information.\n";
            return CTL_USAGE;
        }
        // exit() prints help or the version to stdout and returns 0, or prints the error to stderr
        // and returns one of CLI11's own codes; those are folded into the one usage status.
        const int rc = app.exit(e, std::cout, std::cerr);
        return rc == 0 ? CTL_OK : CTL_USAGE;
    }
    parsed p;
    for (const auto& [sub, command] : subs)
        if (sub->parsed()) {
            // require_subcommand(1) made the parse fail without a subcommand, so this assignment
            // is reached and p.command is not null below.
            p.command = command;
            // The count tells an argument left out from one given as text. The names must match
            // those in add_commands, since CLI11 throws for an option it doesn't know; commands
            // without an argument are therefore sorted out first.
            if (command->arg != ctl_arg::none &&
                sub->count(command->arg == ctl_arg::level ? "LEVEL" : "COMMUNITY"))
                p.arg = values[command];
        }
    if (options.json && std::string(p.command->name) == "metrics") {
        std::cerr << "supernode-ctl: metrics prints the Prometheus text format; --json does not apply\n";
        return CTL_USAGE;
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    ctl_options options;
    std::variant<parsed, int> p = parse(argc, argv, options);
    // An int means parse() has already printed what there was to say, so it becomes the exit
    // status and no command runs.
    if (const int* status = std::get_if<int>(&p)) return *status;
    const parsed& cmd = std::get<parsed>(p);
    return run_command(options, *cmd.command, cmd.arg);
}
