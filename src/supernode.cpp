// Program entry: start-up in order, then the main loop.
#include "qev/supernode.h"

#include <pthread.h>
#include <arpa/inet.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qev/auth.h"
#include "qev/community_list.h"
#include "qev/exit_status.h"
#include "qev/federation.h"
#include "qev/relay_view_feed.h"
#include "qev/fd_store.h"
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/main_loop.h"
#include "qev/main_sockets.h"
#include "qev/options.h"
#include "qev/own_addresses.h"
#include "qev/platform.h"
#include "qev/resolver.h"
#include "qev/service.h"
#include "qev/sn_context.h"
#include "qev/sn_management.h"
#include "qev/socket_group.h"
#include "qev/snapshot_keep.h"

namespace {
std::atomic<int> interrupted{0};

[[noreturn]] void out_of_memory() {
    qlog(LOG_ERROR, "out of memory");
    std::_Exit(EXIT_OUT_OF_MEMORY);
}

// --check-config is looked for before the options are read, so that the
// check holds whatever the option reader stops at; --version too, which as a
// long option would make --v, --ve and --ver (today --verbose) ambiguous.
bool word_given(int argc, char* argv[], const char* word) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], word) == 0) return true;
    return false;
}

// The version text the supernode sends by default and the version of the
// package it was built as; nothing is read, bound or started.
[[noreturn]] void print_version() {
    std::printf("supernode %s (qev-supernode %s)\n", QEV_VERSION_TEXT, QEV_PACKAGE_VERSION);
    std::exit(EXIT_ORDERLY);
}

// After options and community list have been read: what they drew is the
// verdict; the warnings about test-only settings follow it, as at any start.
[[noreturn]] void finish_config_check(const sn_context& ctx) {
    const unsigned problems = log_problems_written();
    log_startup_warnings(ctx);
    if (problems > 0) {
        qlog(LOG_ERROR, "configuration check failed: %u problem%s above", problems, problems == 1 ? "" : "s");
        std::exit(EXIT_CONFIG_ERROR);
    }
    qlog(LOG_NORMAL, "configuration OK");
    std::exit(EXIT_ORDERLY);
}
}  // namespace

bool console_interrupt(int /*event*/) {
    if (interrupted.load()) {
        qlog(LOG_NORMAL, "ok, I am leaving now");
        std::_Exit(0);
    }
    qlog(LOG_NORMAL, "shutting down...");
    interrupted.store(1);
    sn_run_flag.store(0);
    platform_wake();
    return true;
}

namespace {
sigset_t handled_signals;

void* signal_thread(void*) {
    for (;;) {
        int sig = 0;
        if (sigwait(&handled_signals, &sig) != 0) continue;
        if (sig == SIGHUP) {
            // The reload itself runs in the main loop, between datagrams.
            service_reload_requested.store(1);
            platform_wake();
        } else {
            console_interrupt(sig);
        }
    }
    return nullptr;
}
}  // namespace

void start_interrupt_thread() {
    sigemptyset(&handled_signals);
    sigaddset(&handled_signals, SIGINT);
    sigaddset(&handled_signals, SIGTERM);
    sigaddset(&handled_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &handled_signals, nullptr);
    // A thread that cannot be started is a lack of memory like any other;
    // std::thread would only throw.
    pthread_t thread;
    const int err = pthread_create(&thread, nullptr, signal_thread, nullptr);
    if (err != 0) {
        qlog(LOG_ERROR, "unable to start the signal thread: %s", std::strerror(err));
        std::_Exit(EXIT_OUT_OF_MEMORY);
    }
    pthread_detach(thread);
}

namespace {

// Options, configuration file and community list, as start-up reads them;
// a configuration check ends here.
void read_configuration(sn_context& ctx, int argc, char* argv[]) {
    make_ready_context(ctx);
    ctx.check_config = word_given(argc, argv, "--check-config");
    read_startup_options(ctx, argc, argv);
    // Before the list and the sockets: a start with published secrets ends
    // here, a check counts them among its problems.
    const bool placeholders = refuse_placeholder_secrets(ctx) > 0;
    if (ctx.check_config) {
        // A check without a list to load has nothing to say about one.
        if (!ctx.community_list_path.empty()) load_community_list(ctx);
        finish_config_check(ctx);
    }
    if (placeholders) std::exit(EXIT_CONFIG_ERROR);
    // A list that loads computes the users' shared secrets itself; they lie
    // between one process's last datagram and the next one's first.
    const bool secrets_computed = !ctx.community_list_path.empty() && load_community_list(ctx) == 0;
    log_startup_warnings(ctx);
    if (!secrets_computed) compute_shared_secrets(ctx);
}

// The main sockets, then the management socket; the exit status when one
// of them cannot be opened, else 0. A group of main sockets takes its
// instance lock here, after a configuration check has ended: a check beside
// the running service (its reload runs one) never meets the lock.
//
// Sockets that the process before this one left in the service manager's
// store are adopted where they fit (main_sockets.h); once open, all of them
// go to the store.
int open_sockets(sn_context& ctx) {
    const std::size_t workers = ctx.threads.workers;
    if (main_group_open(ctx, AF_INET, workers) != 0) {
        qlog(LOG_ERROR, "failed to open main socket. %s", std::strerror(errno));
        return EXIT_SOCKET_FAILED;
    }
    ctx.main_sock = ctx.main_group.fds[0];
    qlog(LOG_NORMAL, "supernode is listening on UDP %u (main)", static_cast<unsigned>(ctx.main_port));
    if (ctx.listen6) {
        const uint16_t port6 = ctx.main_port6 ? ctx.main_port6 : ctx.main_port;
        if (main_group_open(ctx, AF_INET6, ctx.main_group.count) != 0) {
            qlog(LOG_ERROR, "failed to open IPv6 main socket. %s", std::strerror(errno));
            return EXIT_SOCKET_FAILED;
        }
        ctx.main_sock6 = ctx.main_group6.fds[0];
        char addr_text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, ctx.bind_ip6.data(), addr_text, sizeof addr_text);
        qlog(LOG_NORMAL, "supernode is listening on UDP [%s]:%u (main, IPv6)", addr_text, static_cast<unsigned>(port6));
        own_addresses_fill6(ctx.own, ctx.bind_ip6, port6);
    }
    // From now on no supernode record may name this supernode; those given
    // with -l before it was known go now, before the resolver holds them.
    own_addresses_fill(ctx.own, ctx.bind_ip, ctx.main_port);
    if (ctx.federation)
        retire_refused_supernodes(ctx, *ctx.federation, time_now_seconds(), retire_mode::erase);

    if (management_socket_open(ctx) < 0) {
        qlog(LOG_ERROR, "failed to open management socket, %s", std::strerror(errno));
        return EXIT_SOCKET_FAILED;
    }
    qlog(LOG_NORMAL, "supernode is listening on UDP %u (management)",
         static_cast<unsigned>(ctx.mgmt_port));
    main_sockets_keep(ctx);
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (word_given(argc, argv, "--version")) print_version();
    std::set_new_handler(out_of_memory);
    // Raised before the interrupt thread exists, so that an interrupt during
    // start-up is not lost: the loop then ends on its first pass.
    sn_run_flag.store(1);
    // The log stream is chosen before the interrupt thread exists: left to
    // the first log line, the choice would be written by one thread and read
    // by the other without any ordering between them.
    log_output = stdout;
    log_priority_prefix = stream_is_journal(stdout, std::getenv("JOURNAL_STREAM"));
    // Signals are blocked before any thread starts, so that only the
    // interrupt thread ever receives them.
    start_interrupt_thread();

    static sn_context ctx;
    read_configuration(ctx, argc, argv);
    relay_view_use_workers(ctx);
    qlog(LOG_DEBUG, "traceLevel is %d", traceLevel.load());
    fd_store_collect(ctx.inherited);
    if (const int failed = open_sockets(ctx)) return failed;
    // Once the sockets are bound (the edges' records name them) and before
    // anything reads them or the resolver holds the supernode records.
    snapshot_take_back(ctx, time_now_seconds());

    if (ctx.federation)
        for (auto& sn : ctx.federation->edges) sn.fd = ctx.main_sock;
    // Sockets and our own addresses are known now: which supernodes the
    // workers may forward to.
    relay_view_resync_supernodes(ctx);

    if (ctx.federation && resolve_create_thread(ctx.resolver, ctx.federation->edges, ctx.listen6) == 0)
        qlog(LOG_NORMAL, "successfully created resolver thread");

    qlog(LOG_NORMAL, "supernode started");

    // Named once every helper thread but the workers is started (a thread
    // takes its creator's name), so that only this one is called so; the
    // control loop names each worker as it starts it.
    pthread_setname_np(pthread_self(), "qev-control");

    ctx.keep_running = &sn_run_flag;
    const int status = run_main_loop(ctx, sn_mgmt_loop_hooks);
    // What went to the store is there before the next process starts.
    fd_store_barrier();
    // With the state kept, freeing a large table record by record would
    // only keep the next process waiting: the process ends here, its log
    // written out.
    if (ctx.state_kept) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
