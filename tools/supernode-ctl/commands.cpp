#include "commands.h"

#include <ctime>
#include <iostream>

#include "columns.h"

const std::vector<ctl_command>& ctl_commands() {
    static const std::vector<ctl_command> commands = {
        {"status", nullptr, false, ctl_arg::none,
         "Version, uptime, counts of communities, edges and federated supernodes, traffic counters"},
        {"communities", "communities", false, ctl_arg::none, "The communities"},
        {"edges", "edges", false, ctl_arg::community, "The edges, of one community when it is named"},
        {"supernodes", "edges", false, ctl_arg::none, "The federated supernodes"},
        {"timestamps", "timestamps", false, ctl_arg::none, "Start, last forward, last registration"},
        {"packetstats", "packetstats", false, ctl_arg::none, "Packet counters"},
        {"drops", "drops", false, ctl_arg::none, "Dropped datagrams by reason"},
        {"info", "info", false, ctl_arg::none, "Version, start time and ports"},
        {"traffic", "traffic", false, ctl_arg::none, "Traffic counters, one meaning each"},
        {"verbose", "verbose", false, ctl_arg::level, "The log level; with LEVEL, sets it (needs the password)"},
        {"reload", "reload_communities", true, ctl_arg::none,
         "Reloads the community list and user keys (needs the password)"},
        {"stop", "stop", true, ctl_arg::none, "Stops the supernode (needs the password)"},
        {"help", "help", false, ctl_arg::none, "The management port's own list of commands"},
        {"metrics", nullptr, false, ctl_arg::none, "Prometheus metrics (text format 0.0.4)"},
    };
    return commands;
}

std::string json_line(const nlohmann::json& members) {
    // -1 keeps the object on one line, and invalid UTF-8 is replaced where dump would otherwise
    // throw.
    return members.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int report_failure(const std::string& what, mgmt_outcome outcome, const std::string& error) {
    std::cerr << "supernode-ctl: " << what << ": " << error << "\n";
    // A bad host or a missing socket gives the same status as silence: in neither case did the
    // supernode answer.
    return outcome == mgmt_outcome::error_reply ? CTL_REFUSED : CTL_NO_ANSWER;
}

namespace {

// The rows a command prints: those of one community for edges COMMUNITY,
// the federation's for supernodes.
std::vector<nlohmann::json> selected_rows(const ctl_command& command, const std::optional<std::string>& arg,
                                          const std::vector<nlohmann::json>& rows) {
    // Only a community argument filters; the level given to verbose must not be compared with
    // community names.
    std::optional<std::string> community = command.arg == ctl_arg::community ? arg : std::nullopt;
    if (std::string(command.name) == "supernodes") community = FEDERATION_LISTED_AS;
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& row : rows) {
        nlohmann::json members = row_members(row);
        // A row without a community never equals the one wanted and is left out. With no filter
        // each row stays, so plain edges also prints those under "-/-".
        if (community && string_member(members, "community") != community) continue;
        out.push_back(std::move(members));
    }
    return out;
}

// A reload whose answer says the list could not be loaded is a failure.
bool reload_failed(const ctl_command& command, const std::vector<nlohmann::json>& rows) {
    // Needs a non-null mgmt_command; run_command has returned for status and metrics before it
    // gets here.
    if (std::string(command.mgmt_command) != "reload_communities") return false;
    for (const nlohmann::json& row : rows)
        if (int_member(row, "ok").value_or(0) != 0) return true;
    return false;
}

}  // namespace

int run_command(const ctl_options& options, const ctl_command& command, const std::optional<std::string>& arg) {
    const std::string name = command.name;
    // Both have a null mgmt_command, so they must leave before it is used below.
    if (name == "status") return run_status(options);
    if (name == "metrics") return run_metrics(options);

    // A copy, because the options are const and the password is added for this one request.
    mgmt_target target = options.target;
    // "verbose" alone reads the level, while "verbose 3" changes it and so needs the password.
    const bool write = command.write || (command.arg == ctl_arg::level && arg);
    if (write) {
        std::string error;
        std::optional<std::string> password = management_password(options.password_file, error);
        // Ends before anything is sent. An empty password is still a password and passes.
        if (!password) {
            std::cerr << "supernode-ctl: " << error << "\n";
            return CTL_USAGE;
        }
        target.password = *password;
    }
    // A community is not sent along: the supernode returns every edge and selected_rows picks from
    // them.
    const std::string args = command.arg == ctl_arg::level && arg ? *arg : "";
    const mgmt_result r = mgmt_query(target, command.mgmt_command, args, write);
    if (r.outcome != mgmt_outcome::ok) return report_failure(command.mgmt_command, r.outcome, r.error);

    const std::vector<nlohmann::json> rows = selected_rows(command, arg, r.rows);
    if (options.json) {
        for (const nlohmann::json& row : rows) std::cout << json_line(row);
    } else {
        // Tables go by the command sent, except that supernodes has its own, without the community
        // column.
        const std::string table = name == "supernodes" ? name : command.mgmt_command;
        std::cout << rows_table(table, rows, static_cast<int64_t>(std::time(nullptr)));
    }
    // Pushes the rows out before a message on standard error, so the two appear in order on a
    // terminal.
    std::cout.flush();
    if (reload_failed(command, rows)) {
        std::cerr << "supernode-ctl: reload_communities: the community list could not be loaded\n";
        return CTL_REFUSED;
    }
    return CTL_OK;
}
