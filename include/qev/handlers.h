// Message handlers of the main port. The intake has already checked what
// every message of a type must pass (community, sender, time stamp) and
// hands each handler the decoded body; each returns 0 (handled or ignored)
// or -1 (dropped).
#pragma once

#include <cstdint>

#include "qev/received.h"
#include "qev/relay_frame.h"
#include "qev/sn_context.h"

int handle_register(sn_context& ctx, intake& in, const msg_register& reg);
int handle_packet(sn_context& ctx, intake& in, const packet_body& pkt);
int handle_register_ack(sn_context& ctx, intake& in, const no_body& none);
int handle_register_super(sn_context& ctx, intake& in, const msg_register_super& reg);
int handle_unregister_super(sn_context& ctx, intake& in, const msg_unregister_super& unreg);
int handle_register_super_ack(sn_context& ctx, intake& in, const super_ack_body& ack);
int handle_register_super_nak(sn_context& ctx, intake& in, const msg_register_super_nak& nak);
int handle_peer_info(sn_context& ctx, intake& in, const msg_peer_info& info);
int handle_query_peer(sn_context& ctx, intake& in, const msg_query_peer& query);

// Logs, at LOG_INFO, the arrival of a message `what` that a federated
// supernode sent about `mac`.
void log_arrival_from_supernode(const char* what, const mac_address& mac, const intake& in);

// How long an edge's registration holds before it must register again (s).
constexpr uint16_t REGISTRATION_LIFETIME = 15;
