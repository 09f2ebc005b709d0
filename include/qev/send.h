// The only ways a protocol datagram leaves the supernode.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "qev/sn_context.h"
struct fan_out_state;
#include "qev/tx_queue.h"


// Sends one datagram at once; the system's result (bytes sent, or <= 0 on
// failure).
long send_datagram(int sock, const struct sockaddr* addr, socklen_t addr_len, const uint8_t* data,
                   std::size_t len);
// To a peer's address at once: an IPv4 address through `sock`, an IPv6 one
// through the IPv6 main socket; -1 with errno EAFNOSUPPORT when the peer's
// family has no socket.
long deliver_to_peer(const sn_context& ctx, const wire_sock& peer, int sock, const uint8_t* data, std::size_t len);

// As send_datagram and deliver_to_peer, through the send queue: at once,
// or at the end of the main loop's drain when one is under way.
void queue_datagram(sn_context& ctx, int sock, const struct sockaddr* addr, socklen_t addr_len,
                    const uint8_t* data, std::size_t len);
void queue_to_peer(sn_context& ctx, const peer_entry& peer, const uint8_t* data, std::size_t len);

// 0 sent or handed on, -1 the edge's send failed (known only when it went
// out at once), -2 unknown edge in a message from a supernode (dropped).
// `to_edge` is what a delivery to the edge counts as (a frame or a peer's
// REGISTER); what goes to supernodes instead counts by why it goes.
int forward_unicast(sn_context& ctx, community_entry* comm, const mac_address& dst,
                    bool from_supernode, const uint8_t* data, std::size_t len, int64_t now,
                    relayed to_edge);
// A forwarded registration to one supernode, now: counted as one
// (relayed::to_supernode_registration). The pacing's way out
// (forward_pacing.h); everything else passes on registrations through
// try_broadcast, which paces them.
void send_forward_to_supernode(sn_context& ctx, const peer_entry& sn, const uint8_t* data, std::size_t len);
// Whether a federated supernode gets what goes to the federation: heard
// from within the purge's limit and in use (it answered our cookie).
bool supernode_reachable(const peer_entry& sn, int64_t now);
// To the recently seen federated supernodes (unless from a supernode) and to
// the edges of comm but the source (broadcast_to_edges); always 0. Each
// copy to a supernode counts as `to_supernodes`, each to an edge as a
// broadcast frame. Registrations (relayed::to_supernode_registration) leave
// toward each supernode at its pace, some of them later.
int try_broadcast(sn_context& ctx, community_entry* comm, const mac_address& src,
                  bool from_supernode, const uint8_t* data, std::size_t len, int64_t now,
                  relayed to_supernodes);
// The edges' part of a broadcast (what try_broadcast does with a
// community): each other edge's socket once, never `sender` (the socket the
// frame came from, when known), within the bounds of ctx.broadcast
// (fan_out.h); what those hold back is counted (broadcast_limited,
// broadcast_shed).
void broadcast_to_edges(sn_context& ctx, community_entry& comm, const mac_address& src, const wire_sock* sender,
                        const uint8_t* data, std::size_t len, int64_t now);

// The context's fan-out state (fan_out.h), made on first use.
fan_out_state& fan_out_state_of(sn_context& ctx);

// The control thread's send queue (tx_queue.h), in the context.
// Gives ctx its queue (once; what the main loop does first).
void tx_queue_create(sn_context& ctx);
// From now on sends are collected, and those whose bytes lie in
// [begin, end) are sent from where they are, without a copy.
void tx_open(sn_context& ctx, const uint8_t* begin, const uint8_t* end);
// Sends what is collected, in order, and goes back to sending at once.
void tx_close(sn_context& ctx);
// Sends r now, or queues it while the queue is open (flushing it first when
// full). The outcome is reported into ctx.counters either way, once known.
void tx_send(sn_context& ctx, const tx_request& r);
