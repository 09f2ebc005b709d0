// The small operating-system layer: clocks, local time, the system random
// source, sockets and the wait on them, and the stop signals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Wall-clock seconds since the epoch.
int64_t time_now_seconds();

// Wall-clock seconds and milliseconds from one reading.
void wall_clock_ms(int64_t* sec, int* ms);

// Local calendar time with milliseconds.
struct local_time_ms {
    struct tm tm;
    int millis;
};
local_time_ms local_time_now();

// The CPUs the process may run on (its affinity mask), at least 1.
std::size_t platform_cpus_allowed();

// Fills buf from the system's cryptographic random source; false on failure.
bool system_random(void* buf, std::size_t len);

// Creates an IPv4 UDP socket with address reuse, bound to ip (host order,
// 0 = any) and port; -1 with errno set on failure. Logs nothing.
int platform_udp_socket();
int platform_bind_ipv4(int sock, uint32_t ip_host_order, uint16_t port);
// An IPv6 UDP socket that takes IPv6 only (IPV6_V6ONLY), so that it never
// competes with the IPv4 socket for IPv4-mapped traffic.
int platform_udp_socket6();
int platform_bind_ipv6(int sock, const uint8_t (&addr)[16], uint16_t port);
void platform_close(int sock);

// Waits until one of the sockets is readable, the stop event fires or the
// time-out passes. readable[i] tells for socks[i]. Returns the number of
// readable sockets, 0 on time-out or stop, -1 on error.
int platform_wait_readable(const int* socks, bool* readable, int count, int timeout_ms);

// Wakes a wait in progress (and every later one until cleared); safe from
// any thread.
void platform_wake();
