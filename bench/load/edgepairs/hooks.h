// edgepairs: commands run at a set time into the streaming phase, beside
// the load and without holding it up (to restart or kill the server under
// load). Each runs under /bin/sh -c with standard input from /dev/null and
// its standard output on the tool's standard error, so that a server it
// starts in the background holds none of the tool's output open.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

struct timed_command {
    std::string label;  // "restart", "crash": the prefix of its keys in the report
    int64_t at_ms = -1;
    std::string command;
    std::atomic<int64_t> started_ns{0};  // steady clock; 0 until it starts
    std::atomic<int64_t> ended_ns{0};
    int status = -1;  // exit status; -1 when it could not start or a signal ended it
};

// Commands still running this long after the run's end are killed.
constexpr int HOOK_GRACE_SECONDS = 30;

struct hook_runner {
    std::vector<std::thread> threads;
    std::atomic<bool> give_up{false};
};

// Starts a thread for each command; it waits until start_ns + at_ms.
void hooks_start(hook_runner& r, std::deque<timed_command>& cmds, int64_t start_ns);
// Waits for every command (killing one still running HOOK_GRACE_SECONDS
// later, and a command not yet due is not run at all).
void hooks_finish(hook_runner& r);
