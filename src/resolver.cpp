// Resolution of the "host:port" texts of federated supernodes, and the
// background thread that re-resolves them.
#include "qev/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "qev/log.h"
#include "qev/platform.h"
#include "qev/wire.h"

namespace {

// One piece of a ':'-separated text, as a span into it.
struct text_piece {
    const char* start = nullptr;
    std::size_t len = 0;
};

// Finds the next non-empty piece at or after *pos; false when none is left.
bool next_piece(const char*& pos, text_piece& piece) {
    while (*pos == ':') ++pos;
    if (!*pos) return false;
    piece.start = pos;
    while (*pos && *pos != ':') ++pos;
    piece.len = static_cast<std::size_t>(pos - piece.start);
    return true;
}

}  // namespace

namespace {

// "[v6 address]:port": the address inside the brackets and the port piece.
bool bracketed_host(const char* whole, text_piece& host_piece, text_piece& port_piece) {
    if (whole[0] != '[') return false;
    const char* close = std::strchr(whole, ']');
    if (!close) return false;
    host_piece = {whole + 1, static_cast<std::size_t>(close - whole - 1)};
    const char* pos = close + 1;
    if (*pos != ':' || !next_piece(pos, port_piece)) port_piece = {};
    return true;
}

// Takes family and address bytes of `found` (4 for IPv4, 16 for IPv6);
// transport, port and further bytes stay as they were.
void set_address(wire_sock& sock, const wire_sock& found) {
    sock.family = found.family;
    std::memcpy(sock.addr.data(), found.addr.data(), found.family == SOCK_FAMILY_IPV4 ? 4 : 16);
}

// The first IPv4 address of the answer, else (when IPv6 is allowed) the
// first IPv6 one, a mapped address taken as the IPv4 address it maps.
bool take_address(const addrinfo* res, wire_sock& sock) {
    for (int pass = 0; pass < 2; ++pass) {
        for (const addrinfo* r = res; r; r = r->ai_next) {
            if (!r->ai_addr) continue;
            if (pass == 0 && r->ai_family != AF_INET) continue;
            if (pass == 1 && r->ai_family != AF_INET6) continue;
            wire_sock found;
            sockaddr_to_wire_sock(r->ai_addr, r->ai_addrlen, found);
            if (found.family == SOCK_FAMILY_NONE) continue;
            set_address(sock, found);
            return true;
        }
    }
    return false;
}

}  // namespace

namespace {

// An IPv6 address in brackets needs no look-up; a mapped one is the IPv4
// address it maps, whether IPv6 is on or not. RESOLVE_FAILED when host is
// no IPv6 address text.
int resolve_literal(wire_sock& sock, const char* host, bool ipv6) {
    in6_addr literal{};
    if (inet_pton(AF_INET6, host, &literal) != 1) return RESOLVE_FAILED;
    wire_sock v6{};
    v6.family = SOCK_FAMILY_IPV6;
    std::memcpy(v6.addr.data(), &literal, 16);
    const wire_sock found = unmapped(v6);
    if (found.family == SOCK_FAMILY_IPV6 && !ipv6) {
        qlog(LOG_WARNING, "supernode2sock fails to resolve supernode IPv4 address for %s", host);
        return RESOLVE_NOT_IPV4;
    }
    set_address(sock, found);
    return RESOLVE_OK;
}

// A name or address by the system's look-up; with an IPv6 main socket both
// families will do, IPv4 preferred.
int resolve_name(wire_sock& sock, const char* host, bool ipv6) {
    addrinfo hints{};
    hints.ai_family = ipv6 ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = ipv6 ? SOCK_DGRAM : 0;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0) {
        qlog(LOG_WARNING, "supernode2sock fails to resolve supernode host %s, %d: %s", host, rc,
             gai_strerror(rc));
        return RESOLVE_FAILED;
    }
    int result = RESOLVE_NOT_IPV4;
    if (take_address(res, sock)) {
        if (sock.family == SOCK_FAMILY_IPV4)
            qlog(LOG_INFO, "supernode2sock successfully resolves supernode IPv4 address for %s", host);
        else
            qlog(LOG_INFO, "supernode2sock successfully resolves supernode IPv6 address for %s", host);
        result = RESOLVE_OK;
    } else {
        qlog(LOG_WARNING, "supernode2sock fails to resolve supernode IPv4 address for %s", host);
    }
    freeaddrinfo(res);
    return result;
}

// Leading digits only, reduced to 16 bits as the port field holds them.
uint16_t port_of(const text_piece& port_piece) {
    uint32_t port = 0;
    for (std::size_t i = 0; i < port_piece.len; ++i) {
        char c = port_piece.start[i];
        if (c < '0' || c > '9') break;
        port = (port * 10 + static_cast<uint32_t>(c - '0')) & 0xffffu;
    }
    return static_cast<uint16_t>(port);
}

}  // namespace

int supernode2sock(wire_sock& sock, const char* text, bool ipv6) {
    sock.family = SOCK_FAMILY_NONE;

    // Everything below works on a bounded copy; the caller's text may be
    // longer than any supernode parameter we accept.
    char whole[SUPERNODE_TEXT_LIMIT] = {};
    if (text) std::strncpy(whole, text, SUPERNODE_TEXT_LIMIT - 1);

    const char* pos = whole;
    text_piece host_piece, port_piece;
    const bool bracketed = bracketed_host(whole, host_piece, port_piece);
    if (!bracketed ? !next_piece(pos, host_piece) : host_piece.len == 0) {
        qlog(LOG_WARNING, "supernode2sock sees malformed supernode parameter (-l <host:port>) %s", whole);
        return RESOLVE_NO_HOST;
    }
    if (!bracketed ? !next_piece(pos, port_piece) : port_piece.len == 0) {
        qlog(LOG_WARNING, "supernode2sock sees malformed supernode parameter (-l <host:port>) %s", whole);
        return RESOLVE_NO_PORT;
    }
    sock.port = port_of(port_piece);

    char host[SUPERNODE_TEXT_LIMIT] = {};
    std::memcpy(host, host_piece.start, host_piece.len);
    if (bracketed) {
        const int literal = resolve_literal(sock, host, ipv6);
        if (literal != RESOLVE_FAILED) return literal;
    }
    return resolve_name(sock, host, ipv6);
}

namespace {

// Sleeps one wake interval; false when asked to stop.
bool sleep_unless_stopped(resolver_shared& sh) {
    std::unique_lock<std::mutex> lk(sh.stop_mutex);
    return !sh.stop_cv.wait_for(lk, sh.hooks.wake_interval, [&] { return sh.stopping; });
}

// One resolution round, with sh.mutex held. Returns the next round interval,
// or -1 when a stop was seen (the round is then abandoned).
int64_t resolution_round(resolver_shared& sh, int64_t t) {
    bool any_failed = false;
    for (auto& e : sh.entries) {
        int r = sh.hooks.resolve(e.resolved_sock, e.supernode_text.c_str(), sh.ipv6);
        e.last_error = r;
        if (r != RESOLVE_OK) any_failed = true;
        // The lookup may have outlasted shutdown; then the record behind
        // target_sock may already be gone, and the rest is not wanted.
        std::lock_guard<std::mutex> g(sh.stop_mutex);
        if (sh.stopping) return -1;
        if (r == RESOLVE_OK && e.target_sock && !same_endpoint(e.resolved_sock, *e.target_sock))
            sh.has_news = true;
    }
    sh.last_round = t;
    return any_failed ? RESOLVE_INTERVAL_FAILING : RESOLVE_INTERVAL_RESOLVED;
}

}  // namespace

int resolve_create_thread(resolver_block*& place, peer_table& supernodes, bool ipv6,
                          const resolver_hooks& hooks) {
    auto* block = new (std::nothrow) resolver_block;
    auto* shared = block ? new (std::nothrow) resolver_shared : nullptr;
    if (!shared) {
        delete block;
        qlog(LOG_WARNING, "resolve_create_thread was unable to create list of supernodes");
        return -1;
    }
    block->shared.reset(shared);
    shared->hooks = hooks;
    shared->ipv6 = ipv6;
    if (!shared->hooks.resolve) shared->hooks.resolve = supernode2sock;
    place = block;

    for (auto& sn : supernodes) {
        if (sn.host_text.empty()) continue;
        resolve_entry e;
        e.supernode_text = sn.host_text;
        e.resolved_sock = sn.sockaddr;
        // Records given with -l are never purged and re-keying does not move
        // them, so this stays valid for the life of the process.
        e.target_sock = &sn.sockaddr;
        shared->entries.push_back(std::move(e));
    }

    // std::thread reports a failure to start only by throwing; it is caught
    // right here so that nothing else has to know about it.
    try {
        block->thread = std::thread(resolver_thread, block->shared);
    } catch (const std::system_error&) {
        qlog(LOG_WARNING, "resolve_create_thread failed to create resolver thread with error number %d", 1);
        return -1;
    }
    return 0;
}

void resolver_thread(std::shared_ptr<resolver_shared> shared) {
    resolver_shared& sh = *shared;
    int64_t resolve_interval = RESOLVE_INTERVAL_FAILING;
    while (sleep_unless_stopped(sh)) {
        int64_t t = sh.hooks.clock ? sh.hooks.clock() : time_now_seconds();
        std::lock_guard<std::mutex> lk(sh.mutex);
        if (t - sh.last_round > resolve_interval) {
            int64_t next = resolution_round(sh, t);
            if (next < 0) break;
            resolve_interval = next;
        }
    }
    std::lock_guard<std::mutex> g(sh.stop_mutex);
    sh.finished = true;
    sh.stop_cv.notify_all();
}

bool resolve_check(resolver_block* block) {
    if (!block || !block->shared) return true;
    resolver_shared& sh = *block->shared;
    // A round in progress may be waiting on a slow name service; the main
    // loop must not wait with it.
    std::unique_lock<std::mutex> lk(sh.mutex, std::try_to_lock);
    if (!lk.owns_lock()) return false;
    if (sh.has_news) {
        sh.has_news = false;
        // Every entry is copied, failed ones too: their supernodes are then
        // unreachable until a round resolves them again.
        for (auto& e : sh.entries) {
            if (!e.target_sock) continue;
            *e.target_sock = e.resolved_sock;
            sock_text_buf sock_text;
            qlog(LOG_INFO, "resolve_check renews ip address of supernode '%s' to %s",
                 e.supernode_text.c_str(), sock_to_text(sock_text, &e.resolved_sock));
        }
    }
    return true;
}

void resolver_stop(sn_context& ctx) {
    resolver_block* block = ctx.resolver;
    if (!block) return;
    ctx.resolver = nullptr;
    if (block->thread.joinable()) {
        resolver_shared& sh = *block->shared;
        bool finished;
        {
            std::unique_lock<std::mutex> lk(sh.stop_mutex);
            sh.stopping = true;
            sh.stop_cv.notify_all();
            finished = sh.stop_cv.wait_for(lk, RESOLVE_STOP_WAIT, [&] { return sh.finished; });
        }
        // A thread still in a name lookup holds its own share of the block
        // and will not read a record again; it frees its share when it ends.
        if (finished)
            block->thread.join();
        else
            block->thread.detach();
    }
    delete block;
}
