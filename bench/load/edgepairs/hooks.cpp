#include "hooks.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>

#include "frames.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Sleeps in short steps until `until_ns`; false when told to give up.
bool sleep_until(const hook_runner& r, int64_t until_ns) {
    while (steady_ns() < until_ns) {
        if (r.give_up.load()) return false;
        std::this_thread::sleep_for(std::min(std::chrono::nanoseconds(until_ns - steady_ns()),
                                             std::chrono::nanoseconds(2ms)));
    }
    return true;
}

pid_t spawn_shell(const std::string& command) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void run_one(hook_runner& r, timed_command& c, int64_t start_ns) {
    if (!sleep_until(r, start_ns + c.at_ms * 1000000)) return;
    c.started_ns.store(steady_ns());
    const pid_t pid = spawn_shell(c.command);
    if (pid < 0) {
        std::fprintf(stderr, "edgepairs: cannot run the %s command\n", c.label.c_str());
        c.ended_ns.store(steady_ns());
        return;
    }
    int64_t kill_at = 0;
    int st = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &st, WNOHANG);
        if (done == pid) break;
        if (done < 0) {
            st = -1;
            break;
        }
        if (r.give_up.load() && kill_at == 0) kill_at = steady_ns() + int64_t{HOOK_GRACE_SECONDS} * 1000000000;
        if (kill_at && steady_ns() >= kill_at) {
            std::fprintf(stderr, "edgepairs: the %s command ran too long; killed\n", c.label.c_str());
            ::kill(pid, SIGKILL);
            kill_at = INT64_MAX;
        }
        std::this_thread::sleep_for(1ms);
    }
    c.ended_ns.store(steady_ns());
    c.status = st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

void hooks_start(hook_runner& r, std::deque<timed_command>& cmds, int64_t start_ns) {
    for (timed_command& c : cmds) r.threads.emplace_back(run_one, std::ref(r), std::ref(c), start_ns);
}

void hooks_finish(hook_runner& r) {
    r.give_up.store(true);
    for (std::thread& t : r.threads) t.join();
    r.threads.clear();
}
