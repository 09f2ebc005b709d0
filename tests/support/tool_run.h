// Runs an operator tool (or any program) to its end for a test: its exit
// status, what it wrote to standard output and standard error, and how long
// it took. Every run is bounded by a time-out, and the output kept of each
// stream by a size limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

struct tool_result {
    // The exit status (0-255); -1 when a signal ended it (also after the
    // time-out, when the runner kills it).
    int status = -1;
    bool timed_out = false;
    std::string out;  // standard output
    std::string err;  // standard error
    std::chrono::milliseconds elapsed{0};
};

// Each stream keeps at most this many bytes; the rest is read and dropped.
constexpr std::size_t TOOL_OUTPUT_LIMIT = 4 << 20;

// Runs `path` with `args` (without argv[0]) and standard input from
// /dev/null, in the test's environment changed by `env`: an entry
// "NAME=value" sets a variable, an entry "NAME" without '=' removes it.
// After `timeout` the program is killed (SIGKILL) and timed_out is set.
tool_result run_tool(const std::string& path, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
