// The service manager's file-descriptor store: sockets (and whatever else
// must outlive the process) handed to it at start, and handed back by it to
// the next process of the service, which adopts them instead of opening its
// own, so that nothing that arrives while one process replaces another is
// lost. Without a service manager (no NOTIFY_SOCKET), or in a build without
// libsystemd, nothing is stored and nothing comes back.
#pragma once

#include <string>
#include <utility>
#include <vector>

// What the process before this one left in the store: name and descriptor,
// close-on-exec set; what start-up takes it removes.
struct fd_store_inherited {
    std::vector<std::pair<std::string, int>> fds;
};

// The descriptors passed at start (LISTEN_FDS for this process), their
// names with them; the variables that passed them are unset. Once, at
// start, before anything is opened. In a build without libsystemd started
// under a service manager, the one log line that says nothing is kept.
void fd_store_collect(fd_store_inherited& in);
// The descriptor of that name (the first one of it) or -1; removed from `in`.
int fd_store_take(fd_store_inherited& in, const char* name);
// Hands a copy of fd to the store under `name` (FDSTORE=1, FDPOLL=0: the
// manager must never drop it for an error condition); false without a
// manager or when it cannot be sent. The process keeps its own fd.
bool fd_store_put(int fd, const char* name);
// Drops every descriptor of that name from the store.
void fd_store_remove(const char* name);
// Waits (at most FD_STORE_BARRIER_SECONDS) until the manager has taken in
// every message sent before, so that what was stored or removed is so when
// the process ends.
void fd_store_barrier();
constexpr unsigned FD_STORE_BARRIER_SECONDS = 5;
// Built with libsystemd and started under a manager (NOTIFY_SOCKET set).
bool fd_store_available();
