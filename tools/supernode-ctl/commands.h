// supernode-ctl's commands: what each sends to the management port and how
// its answer is printed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mgmt_client.h"
#include "snapshot.h"

// The exit statuses.
enum ctl_status : int {
    CTL_OK = 0,
    CTL_REFUSED = 1,    // the supernode answered with an error
    CTL_USAGE = 2,      // bad command line (or an unreadable password file)
    CTL_NO_ANSWER = 3,  // no answer within the time-out, or nothing could be sent
};

struct ctl_options {
    mgmt_target target;  // without the password, read only for write commands
    std::string password_file;
    bool json = false;
};

// What a command takes after its name.
enum class ctl_arg { none, community, level };

struct ctl_command {
    const char* name;          // as typed
    const char* mgmt_command;  // as sent; nullptr for those made of several queries
    bool write;                // sent with the password
    ctl_arg arg;
    const char* description;
};

// Every command, in the order --help lists them.
const std::vector<ctl_command>& ctl_commands();

// Runs a command; `arg` is its argument when one was given. Prints the
// answer on standard output and any error on standard error, and returns
// the exit status.
int run_command(const ctl_options& options, const ctl_command& command, const std::optional<std::string>& arg);

// status and metrics (status.cpp).
int run_status(const ctl_options& options);
int run_metrics(const ctl_options& options);

// The exit status for a query or snapshot that did not end ok, with its
// message on standard error.
int report_failure(const std::string& what, mgmt_outcome outcome, const std::string& error);
// A row (framing members left out) as one line of JSON.
std::string json_line(const nlohmann::json& members);
