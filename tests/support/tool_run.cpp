/*
 * Runs a program as a child process and gathers its result under a single deadline that covers
 * both its output and its exit. run_tool builds the argument and environment arrays, spawns the
 * child with its output going into two pipes, and hands the read ends to collect. That polls both
 * pipes and lets drain append to the result until each stream ends. Only then is the child reaped,
 * so a process killed at the deadline is still waited for.
 */
#include "tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

using steady = std::chrono::steady_clock;

// The test's environment with `changes` applied.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
    std::vector<std::string> vars;
    for (char** e = environ; e && *e; ++e) vars.emplace_back(*e);
    for (const std::string& change : changes) {
        const std::string name = change.substr(0, change.find('='));
        // The "=" is part of the comparison, so a change to "PATH" leaves "PATHS=x" alone. Erasing
        // first keeps one entry per changed name, and the last change to a name wins.
        std::erase_if(vars, [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
        if (change.find('=') != std::string::npos) vars.push_back(change);
    }
    return vars;
}

// The result points into `texts`, which must stay alive and unmodified until the spawn. The
// closing null marks the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Reads what is there; false at the end of the stream.
bool drain(int fd, std::string& into) {
    char buf[8192];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read counts as still open; end of stream and other errors both finish it.
    if (n <= 0) return n < 0 && errno == EINTR;
    // With 4096 bytes of room left, a read of 8192 appends 4096. At the limit nothing is appended,
    // but reading goes on so that the child doesn't block on a full pipe.
    const std::size_t room = TOOL_OUTPUT_LIMIT - std::min(TOOL_OUTPUT_LIMIT, into.size());
    into.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    return true;
}

// Collects both streams until both end or the deadline passes.
bool collect(int out_fd, int err_fd, tool_result& r, steady::time_point deadline) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        // The cast cuts fractions: 2.7 ms left gives 2, and the 1 added below makes poll wait 3
        // rather than wake early.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        if (left.count() <= 0) return false;
        if (::poll(fds, 2, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // poll skips negative descriptors, and the loop ends once both are -1.
            if (!drain(fds[i].fd, *into[i])) fds[i].fd = -1;
        }
    }
    return true;
}

}  // namespace

tool_result run_tool(const std::string& path, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, std::chrono::milliseconds timeout) {
    tool_result r;
    int out_pipe[2], err_pipe[2];
    // The child keeps only the copies made by dup2, which don't inherit close-on-exec.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return r;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return r;
    }
    std::vector<std::string> argv_text{path};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = child_environment(env);
    std::vector<char*> argv = pointers(argv_text), envp = pointers(env_text);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    const auto start = steady::now();
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent's write ends are closed next, before collecting: while one stays open, its pipe
    // never reports end of stream.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // posix_spawn returns the error number itself. There is no child to reap, and status stays -1.
    if (rc != 0) {
        r.err = "cannot run " + path + ": " + std::strerror(rc);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return r;
    }
    if (!collect(out_pipe[0], err_pipe[0], r, start + timeout)) {
        r.timed_out = true;
        ::kill(pid, SIGKILL);
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // Both streams ended; the program may still run (it closed them, or a
    // child of its own holds them): the same deadline bounds its exit.
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (steady::now() >= start + timeout && !r.timed_out) {
            r.timed_out = true;
            ::kill(pid, SIGKILL);
        }
        ::usleep(5000);
    }
    r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return r;
}
