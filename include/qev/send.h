// The only ways a protocol datagram leaves the supernode.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "qev/sn_context.h"

// Sends one datagram; the system's result (bytes sent, or <= 0 on failure).
long send_datagram(int sock, const struct sockaddr* addr, socklen_t addr_len, const uint8_t* data,
                   std::size_t len);
// To a peer's address (IPv4 only; -1 with errno EAFNOSUPPORT otherwise).
long deliver_to_peer(const wire_sock& peer, int sock, const uint8_t* data, std::size_t len);
// 0 sent or handed on, -1 the edge's send failed, -2 unknown edge in a
// message from a supernode (dropped).
int forward_unicast(sn_context& ctx, community_entry* comm, const mac_address& dst,
                    bool from_supernode, const uint8_t* data, std::size_t len, int64_t now);
// To the recently seen federated supernodes (unless from a supernode) and to
// every edge of comm but the source; always 0.
int try_broadcast(sn_context& ctx, community_entry* comm, const mac_address& src,
                  bool from_supernode, const uint8_t* data, std::size_t len, int64_t now);
