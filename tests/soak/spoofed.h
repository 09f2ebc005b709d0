// The soak's attacks through addresses that are not the attacker's own, and
// the hosts behind those addresses:
//  - fan-out: MACs registered from the sockets of a victim (127.0.0.2) in a
//    community created on demand, then broadcasts there from anywhere;
//  - joins: REGISTER_SUPERs in the federation (whose name the attacker
//    knows) from ports of a second victim (127.0.0.3);
//  - a member: a supernode of the federation played on 127.0.0.4 that
//    answers the supernode's registrations, then floods it with forwarded
//    registrations for new MACs and with PEER_INFOs nobody asked for.
// The victims count what the supernode sends them: the amplification.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "hostile.h"
#include "member.h"
#include "victims.h"

inline const std::string FANOUT_COMMUNITY = FLOOD_PREFIX + "fanout";
constexpr uint32_t FANOUT_VICTIM = 0x7F000002;  // 127.0.0.2
constexpr uint32_t JOIN_VICTIM = 0x7F000003;    // 127.0.0.3
constexpr uint32_t MEMBER_ADDRESS = 0x7F000004;  // 127.0.0.4

struct spoof_config {
    uint16_t sn_port = 0;
    unsigned fanout_sockets = 16;
    unsigned fanout_macs = 512;  // MACs registered from each of those sockets
    unsigned joins = 200;        // ports of the join victim, one supernode MAC each
    int honest_askers = 2;       // honest edges of the plain community the PEER_INFOs name
};

struct spoof_world {
    spoof_config cfg;
    victim_set fanout;
    victim_set joins;
    played_supernode member;
    std::vector<federation_keys> keys;  // to read the types of encrypted arrivals
    victim_tally fanout_tally;
    victim_tally join_tally;
    stamp_source join_stamps;
    std::atomic<uint64_t> next_fanout{0};
    std::atomic<uint64_t> next_join{0};
    std::atomic<uint64_t> next_member{0};
    std::atomic<uint64_t> next_log_line{0};
};

// Binds the victims' and the member's sockets; false with the reason.
bool spoof_world_open(spoof_world& w, const spoof_config& cfg, std::string& why);
// The member joins and is served, and the victims are read, until `stop`;
// the member joins again every few seconds.
void spoof_world_run(spoof_world& w, const std::atomic<bool>& stop);

// The next datagram of spoofed kind `k`, and in `from_fd` the socket it
// must leave from (-1: any of the hostile senders' own).
std::vector<uint8_t> spoofed_datagram(spoof_world& w, hostile_gen& g, hostile_kind k, int& from_fd);

// key=value fields: what the victims received, in all and by type.
std::string spoof_fields(spoof_world& w);
