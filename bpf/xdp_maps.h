// The layout shared by the XDP program and the supernode that feeds it. Kept
// to fixed-width fields in network byte order where they meet the wire, so
// that both sides read the same bytes.
#pragma once

#ifdef __bpf__
#include <linux/types.h>
typedef __u8 xdp_u8;
typedef __u16 xdp_u16;
typedef __u32 xdp_u32;
typedef __u64 xdp_u64;
#else
#include <cstdint>
typedef uint8_t xdp_u8;
typedef uint16_t xdp_u16;
typedef uint32_t xdp_u32;
typedef uint64_t xdp_u64;
#endif

#define QEV_XDP_COMMUNITY_LEN 20
#define QEV_XDP_MAX_COMMUNITIES 65536
#define QEV_XDP_MAX_EDGES 1048576

// A community with plain headers: its 20 name bytes as the header holds them.
struct qev_xdp_comm_key {
    xdp_u8 name[QEV_XDP_COMMUNITY_LEN];
};
struct qev_xdp_comm_val {
    xdp_u32 unused;
};

// One registered edge of such a community at an IPv4 UDP socket.
struct qev_xdp_edge_key {
    xdp_u8 name[QEV_XDP_COMMUNITY_LEN];
    xdp_u8 mac[6];
    xdp_u8 pad[2];
};
struct qev_xdp_edge_val {
    xdp_u32 addr;  // network order
    xdp_u16 port;  // network order
    xdp_u16 pad;
};

// The main socket as the program must match and imitate it.
struct qev_xdp_config {
    xdp_u32 addr;  // network order; 0: bound to any address
    xdp_u16 port;  // network order
    xdp_u8 ip_ttl;
    xdp_u8 dont_fragment;
};

// Per-CPU counters, one slot each.
enum qev_xdp_counter {
    QEV_XDP_RELAYED = 0,
    QEV_XDP_RELAYED_BYTES,
    QEV_XDP_PASS_NOT_IPV4,
    QEV_XDP_PASS_IP_OPTIONS,
    QEV_XDP_PASS_FRAGMENT,
    QEV_XDP_PASS_NOT_OURS,
    QEV_XDP_PASS_SHORT,
    QEV_XDP_PASS_NOT_PLAIN,
    QEV_XDP_PASS_NOT_PACKET,
    QEV_XDP_PASS_FROM_SUPERNODE,
    QEV_XDP_PASS_TTL,
    QEV_XDP_PASS_COMMUNITY,
    QEV_XDP_PASS_SENDER,
    QEV_XDP_PASS_DESTINATION,
    QEV_XDP_PASS_NO_ROUTE,
    QEV_XDP_PASS_MTU,
    QEV_XDP_PASS_HEADROOM,
    QEV_XDP_PASS_NO_NEIGHBOUR,
    QEV_XDP_COUNTERS
};
