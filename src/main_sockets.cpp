// Adopting, keeping and giving up the main and management sockets across a
// restart.
#include "qev/main_sockets.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qev/drain.h"
#include "qev/fd_store.h"
#include "qev/log.h"
#include "qev/platform.h"

namespace {

constexpr uint32_t MANAGEMENT_ADDRESS = 0x7f000001u;  // 127.0.0.1

bool fits(const sn_context& ctx, int family, int fd) {
    if (family == AF_INET) return socket_bound_to4(fd, ctx.bind_ip, ctx.main_port);
    return socket_bound_to6(fd, ctx.bind_ip6, ctx.main_port6 ? ctx.main_port6 : ctx.main_port);
}

// A descriptor of the store that start-up does not use: closed, and gone
// from the store, so that its socket is released (the address is free
// again once the manager has taken the removal in).
void give_up(int fd, const char* name) {
    qlog(LOG_NORMAL, "the socket %s handed over does not fit the configuration; closed", name);
    platform_close(fd);
    fd_store_remove(name);
}

// The adopted sockets of one family that fit, in the order of their
// group, with their names; the others given up. True when one was given up.
bool take_adopted(sn_context& ctx, int family, std::vector<int>& adopted, std::vector<std::string>& names) {
    bool gave_up = false;
    for (std::size_t k = 0; k < SOCKET_GROUP_MAX; ++k) {
        char name[STORE_NAME_SIZE];
        main_socket_store_name(name, family, k);
        // A name twice (a socket stored again under a name of another
        // place): every one of them, in turn.
        for (int fd = fd_store_take(ctx.inherited, name); fd >= 0; fd = fd_store_take(ctx.inherited, name)) {
            if (fits(ctx, family, fd)) {
                adopted.push_back(fd);
                names.emplace_back(name);
            } else {
                give_up(fd, name);
                gave_up = true;
            }
        }
    }
    return gave_up;
}

int set_receive_buffer(int fd, std::size_t bytes) {
    if (bytes > 0) {
        const int asked = bytes > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(bytes);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    }
    int granted = 0;
    socklen_t len = sizeof granted;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len);
    return granted;
}

void keep(int fd, const char* name) {
    if (fd >= 0) fd_store_put(fd, name);
}

}  // namespace

void main_socket_store_name(char (&name)[STORE_NAME_SIZE], int family, std::size_t k) {
    std::snprintf(name, sizeof name, "main%c-%zu", family == AF_INET6 ? '6' : '4', k);
}

int main_group_open(sn_context& ctx, int family, std::size_t count) {
    std::vector<int> adopted;
    std::vector<std::string> names;
    // The address of a socket given up is free only once the manager has
    // closed its copy too.
    if (take_adopted(ctx, family, adopted, names)) fd_store_barrier();
    socket_group& g = family == AF_INET ? ctx.main_group : ctx.main_group6;
    const int r = family == AF_INET
                      ? socket_group_open4(g, count, ctx.bind_ip, ctx.main_port, adopted)
                      : socket_group_open6(g, count, ctx.bind_ip6, ctx.main_port6 ? ctx.main_port6 : ctx.main_port,
                                           adopted);
    if (r != 0) return r;
    if (!adopted.empty())
        qlog(LOG_NORMAL, "adopted %zu main socket%s of IPv%c handed over", g.adopted, g.adopted == 1 ? "" : "s",
             family == AF_INET6 ? '6' : '4');
    // Set aside: no longer the store's, read out before the workers start.
    for (std::size_t i = g.count; i < adopted.size(); ++i) fd_store_remove(names[i].c_str());
    if (family == AF_INET6 && g.count < ctx.main_group.count) {
        for (std::size_t k = g.count; k < ctx.main_group.count; ++k) {
            char name[STORE_NAME_SIZE];
            main_socket_store_name(name, AF_INET, k);
            fd_store_remove(name);
        }
        if (!socket_group_shrink(ctx.main_group, g.count)) {
            errno = EINVAL;
            return -1;
        }
    }
    return 0;
}

int management_socket_open(sn_context& ctx) {
    bool gave_up = false;
    for (int fd = fd_store_take(ctx.inherited, "mgmt"); fd >= 0; fd = fd_store_take(ctx.inherited, "mgmt")) {
        if (ctx.management_sock < 0 && socket_bound_to4(fd, MANAGEMENT_ADDRESS, ctx.mgmt_port)) {
            ctx.management_sock = fd;
        } else {
            give_up(fd, "mgmt");
            gave_up = true;
        }
    }
    // As for the main sockets: the port is free once the manager has
    // closed its copy.
    if (gave_up) fd_store_barrier();
    if (ctx.management_sock >= 0) return ctx.management_sock;
    ctx.management_sock = open_udp_socket(ctx.mgmt_port, MANAGEMENT_ADDRESS);
    return ctx.management_sock;
}

void main_sockets_keep(sn_context& ctx) {
    int granted = 0;
    for (const socket_group* g : {&ctx.main_group, &ctx.main_group6})
        for (std::size_t k = 0; k < g->count; ++k) {
            const int got = set_receive_buffer(g->fds[k], ctx.sockets.rcvbuf);
            if (g == &ctx.main_group && k == 0) granted = got;
        }
    if (ctx.sockets.rcvbuf > 0)
        qlog(LOG_NORMAL, "receive buffer of the main sockets: %d bytes (asked for %zu)", granted, ctx.sockets.rcvbuf);
    else
        qlog(LOG_NORMAL, "receive buffer of the main sockets: %d bytes (the system's default)", granted);
    if (!fd_store_available()) return;
    for (const socket_group* g : {&ctx.main_group, &ctx.main_group6})
        for (std::size_t k = 0; k < g->count; ++k) {
            char name[STORE_NAME_SIZE];
            main_socket_store_name(name, g == &ctx.main_group ? AF_INET : AF_INET6, k);
            keep(g->fds[k], name);
        }
    keep(ctx.management_sock, "mgmt");
}

void main_sockets_drain_surplus(sn_context& ctx, int64_t now) {
    if (ctx.main_group.surplus_count == 0 && ctx.main_group6.surplus_count == 0) return;
    module_state<rx_batch> batch = rx_batch_create();
    for (socket_group* g : {&ctx.main_group, &ctx.main_group6}) {
        std::size_t read = 0;
        for (std::size_t i = 0; i < g->surplus_count && batch; ++i) {
            const int n = drain_set_aside(ctx, *batch, g->surplus[i], *g, now);
            if (n > 0) read += static_cast<std::size_t>(n);
        }
        if (g->surplus_count > 0)
            qlog(LOG_NORMAL, "read %zu datagrams waiting in %zu main socket%s beyond the %zu workers; closed them",
                 read, g->surplus_count, g->surplus_count == 1 ? "" : "s", g->count);
        socket_group_close_surplus(*g);
    }
}

void main_sockets_drain_backlog(sn_context& ctx, int64_t now) {
    if (ctx.main_group.adopted == 0 && ctx.main_group6.adopted == 0) return;
    module_state<rx_batch> batch = rx_batch_create();
    if (!batch) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(BACKLOG_DRAIN_MS);
    std::size_t read = 0;
    bool more = true;
    // Round by round over every adopted socket, one batch each, so that no
    // socket's backlog waits behind another's whole one.
    while (more && std::chrono::steady_clock::now() < until) {
        more = false;
        for (socket_group* g : {&ctx.main_group, &ctx.main_group6})
            for (std::size_t k = 0; k < g->adopted && k < g->count; ++k) {
                const int n = drain_batch_on(ctx, *batch, g->fds[k], *g, now);
                if (n > 0) {
                    read += static_cast<std::size_t>(n);
                    more = true;
                }
            }
    }
    if (read > 0) qlog(LOG_NORMAL, "read %zu datagrams that waited in the main sockets handed over", read);
}
