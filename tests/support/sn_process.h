// Runs the real supernode binary for integration tests and talks to it over
// loopback. Every wait is bounded; a process still running at destruction is
// killed. In a sanitizer build the child runs with leak detection on, and
// once it has ended its output must hold no sanitizer report: one there
// fails the running test.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A UDP port on 127.0.0.1 that was free a moment ago (never the defaults).
uint16_t free_udp_port();

// The suite's worker switch: with QEV_TEST_WORKERS=N in the environment (1
// to 64), every supernode that sn_process starts relays with `--workers N`,
// unless its arguments choose a count themselves, so that the whole suite
// runs once more against several relay threads. 1 when unset.
unsigned test_workers();
// `args` as the supernode gets them under the switch: "--workers N" after
// the configuration file (or first), where it can neither become the value
// of a trailing option nor stand behind an option that ends the parse.
// Unchanged when the switch is off, when `args` name a worker count (on the
// command line or in the configuration file), when there are no arguments
// (the binary then reads supernode.conf of its directory) and when the
// configuration file named first (relative to `cwd`) cannot be read (with
// more arguments a start would go on without it).
std::vector<std::string> with_test_workers(const std::vector<std::string>& args, const std::string& cwd = "");

class sn_process {
public:
    sn_process() = default;
    sn_process(const sn_process&) = delete;
    sn_process& operator=(const sn_process&) = delete;
    ~sn_process();

    // Starts the binary with args (without argv[0]) in directory cwd (empty:
    // the current one), with extra environment entries "NAME=value"; under
    // the worker switch with with_test_workers(args).
    bool start(const std::vector<std::string>& args, const std::string& cwd = "",
               const std::vector<std::string>& env = {});
    // Set before start(): the child's JOURNAL_STREAM names the pipe its
    // output goes to, as when the journal collects a service's output.
    bool journal_output = false;
    // Set before start(): the child's address space is limited to this many
    // bytes (0: no limit), so that it runs out of memory.
    std::size_t address_space_limit = 0;
    // Set before start(): descriptors passed to the child as a service
    // manager passes them, from fd 3 on in this order, with LISTEN_FDS,
    // LISTEN_FDNAMES and LISTEN_PID (the child's own pid). The caller keeps
    // its descriptors.
    std::vector<std::pair<std::string, int>> listen_fds;
    // Set before start(): the child writes to this process's standard error
    // instead of a pipe read here (output() then holds nothing), for a tool
    // that runs it for longer than its output fits in memory.
    bool output_to_stderr = false;

    // Waits until the output contains text; false after the time-out.
    bool wait_for_output(const std::string& text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // All output read so far (standard output and standard error together).
    const std::string& output();

    // Sends a signal.
    void signal(int sig);
    // Waits for the process to end; its exit status (0-255), or -1 if it was
    // killed by a signal, or nullopt after the time-out. Once it has ended,
    // a sanitizer report in its output fails the running test.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running();
    pid_t pid() const { return pid_; }

private:
    void pump(int timeout_ms);
    void check_for_sanitizer_report();
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string output_;
    std::optional<int> status_;
    bool report_checked_ = false;
};

// Prints the process's output when the running test has failed, so that
// the failure can be read together with what the supernode logged.
void show_output_on_failure(sn_process& p);

// A UDP socket on an ephemeral port of 127.0.0.1, or of ::1 with
// family AF_INET6 (IPv6 only); it sends to the same loopback address.
class udp_client {
public:
    explicit udp_client(int family = AF_INET);
    ~udp_client();
    udp_client(const udp_client&) = delete;
    udp_client& operator=(const udp_client&) = delete;

    bool send_to(uint16_t port, const void* data, std::size_t len);
    bool send_to(uint16_t port, const std::string& text) { return send_to(port, text.data(), text.size()); }
    // One datagram, or nullopt after the time-out.
    std::optional<std::vector<uint8_t>> receive(
        std::chrono::milliseconds timeout = std::chrono::seconds(5), uint16_t* from_port = nullptr);
    std::optional<std::string> receive_text(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Every datagram that arrives until `quiet` passes without one.
    std::vector<std::vector<uint8_t>> receive_all(
        std::chrono::milliseconds quiet = std::chrono::milliseconds(500));
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    int family() const { return family_; }

private:
    int family_ = AF_INET;
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Why a UDP socket cannot be bound to [::1] here (no IPv6, or no ::1 on
// lo); empty when it can. Tests on ::1 skip with this as their reason.
std::string ipv6_loopback_missing();

// The names of a process's threads (/proc/PID/task/*/comm).
std::vector<std::string> thread_names(pid_t pid);

// The supernode binary under test: the one of this build tree, unless a
// tool that takes the path from its user has named another one.
const char* supernode_binary();

// Whether the binary under test (built with the tests) has a sanitizer in.
bool sanitizer_build();

// The first sanitizer report in a process's output, from its first line to
// the end of the output; empty when there is none.
std::string sanitizer_report(const std::string& output);

void use_supernode_binary(const std::string& path);
