// The supernode's management port: the text console (help, reload, status
// table) and the supernode's JSON commands.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "qev/main_loop.h"
#include "qev/management.h"
#include "qev/sn_context.h"

constexpr const char* MGMT_CONSOLE_HELP =
    "Help for supernode management console:\n"
    "\thelp                 | This help message\n"
    "\treload_communities   | Reloads communities and user's public keys\n"
    "\t<enter>              | Display status and statistics\n";

// The console's one line for a request refused for load (the JSON
// protocol's error row "busy").
constexpr const char* MGMT_CONSOLE_BUSY = "busy: too many requests, try again later\n";

// Handles one datagram of the management socket; answers go back to sender.
// Reads exactly len bytes of data (at most MAX_DATAGRAM). Returns 0.
int process_mgmt(sn_context& ctx, const struct sockaddr* sender, socklen_t sender_len,
                 const uint8_t* data, std::size_t len, int64_t now);

// What the main loop runs of the management port: process_mgmt for every
// datagram, and the slices of long replies between them.
extern const mgmt_loop_hooks sn_mgmt_loop_hooks;

// Sends one console reply datagram from the management socket; a failed
// send is logged and counted in counters.errors. Returns what sendto did.
long sendto_mgmt(sn_context& ctx, const struct sockaddr* sender, socklen_t sender_len, const char* msg,
                 std::size_t len);

// The supernode's JSON commands, in lookup and help order.
extern const mgmt_command sn_mgmt_commands[];
extern const std::size_t sn_mgmt_command_count;

// Pieces of the status table, each into a buffer of at least 256 bytes;
// they return the length written.
std::size_t format_status_title(char* buf, std::size_t size, const community_entry& c);
std::size_t format_status_edge_row(char* buf, std::size_t size, unsigned number, const peer_entry& e,
                                   const sn_context& ctx, int64_t now);
std::size_t format_status_statistics(char* buf, std::size_t size, const sn_context& ctx, int64_t now);
