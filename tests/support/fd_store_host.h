// Plays the service manager for a supernode: its notify socket (an
// abstract Unix datagram socket) takes FDSTORE=1 with the descriptors sent
// along (SCM_RIGHTS) under their FDNAME, FDSTOREREMOVE=1, the barrier
// (BARRIER=1 with a descriptor that is closed to answer it) and every other
// state line; each start passes what the store holds as LISTEN_FDS,
// LISTEN_FDNAMES and LISTEN_PID, from fd 3 on, as the manager does on a
// restart. A descriptor stored twice is kept once, under its first name.
// A thread of its own serves the socket, so that a barrier is answered
// whatever the test is waiting for meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sn_process.h"

class fd_store_host {
public:
    fd_store_host();
    ~fd_store_host();
    fd_store_host(const fd_store_host&) = delete;
    fd_store_host& operator=(const fd_store_host&) = delete;

    // Whether the notify socket could be made.
    bool ok() const { return sock_ >= 0; }
    // NOTIFY_SOCKET=... for this host.
    std::string notify_env() const;

    // Starts the supernode (sn_process::start) with NOTIFY_SOCKET naming
    // this host and the stored descriptors passed; what an ended process
    // sent before it is taken in first.
    bool start(const std::vector<std::string>& args, const std::string& cwd = "",
               const std::vector<std::string>& env = {});
    // SIGTERM, then waits for the end; its exit status as sn_process has it.
    std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // stop(), then start() with the arguments of the last start (or `args`).
    bool restart();
    bool restart(const std::vector<std::string>& args);

    // The process last started, and the one before it (nullptr: none).
    sn_process& process() { return *current_; }
    sn_process* previous() { return previous_.get(); }

    // The names of what the store holds, in the order stored.
    std::vector<std::string> names();
    // Every state line received, in order ("READY=1", "FDSTORE=1", ...).
    std::vector<std::string> states();
    // Waits until `line` has been received `times` times in all.
    bool wait_for_state(const std::string& line, std::size_t times = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until the store holds `count` descriptors.
    bool wait_for_stored(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // FileDescriptorStoreMax=: more are closed and not kept.
    std::size_t max_fds = 256;
    // Passed to every process started (sn_process::output_to_stderr).
    bool output_to_stderr = false;

private:
    void serve();
    void take_in_locked();
    void handle_locked(const std::string& text, std::vector<int>& fds);
    void store_locked(const std::string& name, int fd);
    void remove_locked(const std::string& name);

    int sock_ = -1;
    int wake_ = -1;
    std::string address_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, int>> store_;
    std::vector<std::string> states_;
    std::thread thread_;
    std::unique_ptr<sn_process> current_;
    std::unique_ptr<sn_process> previous_;
    std::vector<std::string> args_;
    std::string cwd_;
    std::vector<std::string> env_;
};
