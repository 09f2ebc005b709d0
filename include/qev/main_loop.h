// Start-up's sockets, the main loop and the periodic reordering of communities.
#pragma once

#include <array>

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qev/sn_context.h"

// The process-wide run flag that sn_context::keep_running points to.
extern std::atomic<int> sn_run_flag;

constexpr int MAIN_LOOP_WAIT_SECONDS = 10;
constexpr int REORDER_INTERVAL_SECONDS = 90;

// A bound IPv4 UDP socket, or -1 (logged).
int open_udp_socket(uint16_t port, uint32_t ip_host_order);
// The same for the IPv6 main socket (IPv6 only), with the same log lines.
int open_udp_socket6(uint16_t port, const std::array<uint8_t, 16>& addr);

// What the loop hands each datagram of the management socket to: len bytes
// of data, terminated at data[len]. Start-up passes the supernode's console
// (process_mgmt), so that the loop itself knows nothing of management.
using mgmt_datagram_fn = int (*)(sn_context& ctx, const struct sockaddr* sender, socklen_t sender_len,
                                 const uint8_t* data, std::size_t len, int64_t now);

// What the loop asks of management besides each datagram: the share of a
// pass it may spend (relay_behind when a main socket had more waiting than
// one batch), set before the pass's requests, and afterwards the slices of
// the long replies under way, true while some remain. Either may be nullptr.
struct mgmt_loop_hooks {
    mgmt_datagram_fn datagram = nullptr;
    void (*begin_pass)(sn_context& ctx, bool relay_behind) = nullptr;
    bool (*continue_replies)(sn_context& ctx, int64_t now) = nullptr;
};

// Requests taken from the management socket in one pass, at most.
constexpr unsigned MGMT_DATAGRAMS_PER_PASS = 32;

// Runs until the run flag goes to 0, then releases everything; returns 0.
int run_main_loop(sn_context& ctx, const mgmt_loop_hooks& management);
// The same with a handler of datagrams only.
int run_main_loop(sn_context& ctx, mgmt_datagram_fn management);

// Every 90 seconds: stable sort of the communities by decrypt hits, busiest
// first, and reset of the hit counts.
int reorder_communities(sn_context& ctx, int64_t& last_sort, int64_t now);

// Asks the supernode to stop: clears the run flag and wakes the loop. This
// is all that management needs of the loop.
void request_stop(sn_context& ctx);
