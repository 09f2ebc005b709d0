// Resolution of the "host:port" texts of federated supernodes, and the
// background thread that re-resolves them.
//
// Supernodes given with -l by host name are resolved again in a background
// thread, so that a slow name service never holds up the main loop. The
// thread works on copies only: it never touches the supernode records, and
// the main loop copies new addresses over in resolve_check.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qev/sn_context.h"
#include "qev/wire_types.h"

// Results of supernode2sock.
constexpr int RESOLVE_OK = 0;
constexpr int RESOLVE_NOT_IPV4 = -1;
constexpr int RESOLVE_FAILED = -2;
constexpr int RESOLVE_NO_PORT = -3;
constexpr int RESOLVE_NO_HOST = -4;

// A "host:port" text must be shorter than this: -l rejects longer ones, and
// resolution looks at no more than SUPERNODE_TEXT_LIMIT - 1 characters.
constexpr int SUPERNODE_TEXT_LIMIT = 48;

// Resolves "host:port" or "[IPv6 address]:port" into sock: family 2 (or,
// where `ipv6` allows IPv6 addresses -- the context's listen6 -- and no IPv4
// address came back, 23) and the address on success. sock's family is 255
// on any failure; its port is set whenever a port part was found. transport
// and the other address bytes stay as they were. Returns one of the
// RESOLVE_ codes.
int supernode2sock(wire_sock& sock, const char* text, bool ipv6);

// ---- the resolver thread ----

constexpr int64_t RESOLVE_WAKE_SECONDS = 5;         // between wake-ups of the thread
constexpr int64_t RESOLVE_INTERVAL_FAILING = 30;    // between rounds while a name fails
constexpr int64_t RESOLVE_INTERVAL_RESOLVED = 300;  // between rounds while all resolve
constexpr int64_t RESOLVE_CHECK_INTERVAL = 30;      // resolve_check runs when more has passed
// How long shutdown waits for the thread before leaving it to end alone.
constexpr std::chrono::milliseconds RESOLVE_STOP_WAIT{1000};

struct resolve_entry {
    std::string supernode_text;        // copy of the record's host_text
    wire_sock resolved_sock{};         // latest result
    wire_sock* target_sock = nullptr;  // the record's sockaddr; see resolver_shared
    int last_error = 0;                // latest supernode2sock result
};

// What the thread can be given in place of the real services (tests).
struct resolver_hooks {
    int (*resolve)(wire_sock& sock, const char* text, bool ipv6) = supernode2sock;
    int64_t (*clock)() = nullptr;  // seconds since the epoch; nullptr: the wall clock
    std::chrono::milliseconds wake_interval{RESOLVE_WAKE_SECONDS * 1000};
};

// The part that the thread shares with the main thread. Both hold it through
// a shared_ptr: when shutdown has to abandon a thread stuck in a name lookup
// (which cannot be interrupted), the thread still owns everything it will
// touch when the lookup returns.
struct resolver_shared {
    // Guards entries (resolved_sock, last_error), has_news and last_round.
    // The thread holds it for a whole round, lookups included; the main
    // thread only ever tries it.
    std::mutex mutex;
    std::vector<resolve_entry> entries;
    bool ipv6 = false;  // names may resolve to IPv6 addresses; set before the thread starts
    bool has_news = false;
    int64_t last_round = 0;

    // Guards stopping and finished, and is held around every read of a
    // target_sock by the thread. It is held only for moments, never during
    // a lookup, so resolver_stop always gets it at once; once stopping is
    // set the thread never reads a record again, and the records may go.
    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stopping = false;
    bool finished = false;

    resolver_hooks hooks;
};

// The main thread's handle on the resolver (sn_context::resolver).
struct resolver_block {
    std::shared_ptr<resolver_shared> shared;
    std::thread thread;  // not joinable when it could not be started
};

// Creates the resolver block at place, with one entry for every record that
// has a host_text, and starts the thread; names resolve to IPv6 addresses
// where `ipv6` allows them (the context's listen6). 0 when the thread runs,
// -1 otherwise (the block may then exist, with nothing ever to apply).
int resolve_create_thread(resolver_block*& place, peer_table& supernodes, bool ipv6,
                          const resolver_hooks& hooks = resolver_hooks{});

// The thread's body: wakes every wake_interval and runs a resolution round
// when the round interval has passed. Returns only when asked to stop.
void resolver_thread(std::shared_ptr<resolver_shared> shared);

// Copies the results of a round that found a change into the supernode
// records (the main loop runs it when more than 30 s have passed). Only
// when the lock is free: false when the thread held it, and nothing was
// done; true otherwise, without a block too.
bool resolve_check(resolver_block* block);

// Stops the thread and releases ctx.resolver. Waits about a second at most:
// a thread stuck in a name lookup is detached and ends on its own.
void resolver_stop(sn_context& ctx);
