// The main sockets and the management socket across a restart: at start,
// those the process before this one left in the service manager's store
// (fd_store.h) are adopted where they fit the configuration and bound
// afresh where they do not; once open, every one is handed to the store,
// so that the next process finds them and what arrives in between waits in
// them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qev/sn_context.h"

// The store's names: "main4-K" and "main6-K" for worker K's socket of each
// family, "mgmt" for the management socket.
constexpr std::size_t STORE_NAME_SIZE = 32;
void main_socket_store_name(char (&name)[STORE_NAME_SIZE], int family, std::size_t k);

// The main sockets of one family (AF_INET, or AF_INET6 for --listen6) for
// `count` workers: the adopted ones of ctx.inherited that fit the
// configuration first, in their order, those that do not fit closed and
// dropped from the store. With AF_INET6 the IPv4 group gives up what the
// IPv6 one could not reach (both serve the same workers). 0, or -1 with
// errno and what failed logged (socket_group.h).
int main_group_open(sn_context& ctx, int family, std::size_t count);
// The management socket on 127.0.0.1: the adopted one when it fits, else a
// new one; -1 (logged) when it cannot be bound.
int management_socket_open(sn_context& ctx);
// Asks every main socket for the receive buffer of --rcvbuf and logs what
// the kernel granted, then hands every main socket and the management
// socket to the store (nothing without a manager).
void main_sockets_keep(sn_context& ctx);
// Reads out what the adopted sockets beyond the workers' count hold (it
// reached them before the group was told its new count), each datagram
// handled on the table path as if it had reached the member that serves
// its sender now, then closes them. Before the workers start.
void main_sockets_drain_surplus(sn_context& ctx, int64_t now);
// Reads out what waited in the adopted main sockets while no process ran,
// on the table path, before the workers start: with a workers' path, a
// registration waiting there would send every later datagram of its
// community through the queue to the control thread, which a backlog of a
// large table overflows. Reads until the sockets are empty, or for
// BACKLOG_DRAIN_MS at most while new datagrams keep coming (the workers
// take the rest).
constexpr int64_t BACKLOG_DRAIN_MS = 250;
void main_sockets_drain_backlog(sn_context& ctx, int64_t now);
