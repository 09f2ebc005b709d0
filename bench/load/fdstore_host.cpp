// Runs a command as a service manager with a file-descriptor store would
// (tests/support/fd_store_host.h), for the load tools' restarts:
//
//   fdstore_host -- CMD ARGS...
//
// SIGUSR1: the child gets SIGTERM, is waited for and started again with
// what it stored; SIGTERM or SIGINT: the child is stopped and the host
// ends. Every start prints "started pid N" on standard output; the child's
// output goes to standard error. A child that ends by itself ends the host
// with its status.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fd_store_host.h"
#include "sn_process.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: fdstore_host -- CMD ARGS...\n");
    return 2;
}

bool started(fd_store_host& host, bool ok) {
    if (!ok) {
        std::fprintf(stderr, "fdstore_host: cannot start the command\n");
        return false;
    }
    std::printf("started pid %d\n", static_cast<int>(host.process().pid()));
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[1], "--") != 0) return usage();
    use_supernode_binary(argv[2]);
    const std::vector<std::string> args(argv + 3, argv + argc);

    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGUSR1);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);

    // The host's thread starts after the mask, so that it never takes the
    // signals meant for this loop.
    fd_store_host host;
    if (!host.ok()) {
        std::fprintf(stderr, "fdstore_host: no notify socket\n");
        return 1;
    }
    host.output_to_stderr = true;
    if (!started(host, host.start(args))) return 1;
    for (;;) {
        const timespec tick{0, 100 * 1000 * 1000};
        const int sig = sigtimedwait(&handled, nullptr, &tick);
        if (sig == SIGUSR1) {
            if (!host.stop()) {
                std::fprintf(stderr, "fdstore_host: the child did not stop\n");
                return 1;
            }
            if (!started(host, host.start(args))) return 1;
        } else if (sig == SIGTERM || sig == SIGINT) {
            const auto status = host.stop();
            return status && *status >= 0 ? *status : 1;
        } else if (!host.process().running()) {
            const auto status = host.process().wait_exit(std::chrono::seconds(1));
            std::fprintf(stderr, "fdstore_host: the child ended by itself\n");
            return status && *status >= 0 ? *status : 1;
        }
    }
}
