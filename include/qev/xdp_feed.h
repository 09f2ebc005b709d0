// What the kernel's fast path may use, written from the relay view's change
// feed: plain-header communities by their 20 name bytes, and their edges at
// IPv4 UDP sockets by (community, MAC). The maps sit behind a small table of
// operations so that the feed can be driven without BPF.
#pragma once

#include <cstdint>

#include "../../bpf/xdp_maps.h"
#include "qev/wire_types.h"

struct rv_community;

struct xdp_map_ops {
    void* self = nullptr;
    int (*put_community)(void* self, const qev_xdp_comm_key& key) = nullptr;
    int (*drop_community)(void* self, const qev_xdp_comm_key& key) = nullptr;
    int (*put_edge)(void* self, const qev_xdp_edge_key& key, const qev_xdp_edge_val& val) = nullptr;
    int (*drop_edge)(void* self, const qev_xdp_edge_key& key) = nullptr;
    // The entry of key, 0 when there is one.
    int (*get_edge)(void* self, const qev_xdp_edge_key& key, qev_xdp_edge_val& val) = nullptr;
};

struct xdp_feed {
    xdp_map_ops ops;
    uint64_t write_errors = 0;  // an update the kernel refused (full map, no memory)
    uint64_t mismatches = 0;    // the reconciliation found a map entry other than the tables'
};

// The community's entry as its header mode asks: present for plain headers,
// absent otherwise (federation records never).
void xdp_feed_community(xdp_feed& f, const rv_community& comm);
void xdp_feed_community_gone(xdp_feed& f, const rv_community& comm);
// An edge at `sock` entered the community or moved there (present), or left.
// Only an IPv4 UDP socket is written; any other removes the entry.
void xdp_feed_edge(xdp_feed& f, const rv_community& comm, const mac_address& mac, const wire_sock& sock);
void xdp_feed_edge_gone(xdp_feed& f, const rv_community& comm, const mac_address& mac);
// The check the purge makes: the entry of (comm, mac) is what `sock` says it
// must be; a difference is counted and mended.
void xdp_feed_reconcile_edge(xdp_feed& f, const rv_community& comm, const mac_address& mac, const wire_sock& sock);

// The map forms of a key and of a socket (false: the fast path cannot use it).
qev_xdp_edge_key xdp_edge_key(const rv_community& comm, const mac_address& mac);
bool xdp_edge_value(const wire_sock& sock, qev_xdp_edge_val& out);
