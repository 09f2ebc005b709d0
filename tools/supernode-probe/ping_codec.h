// The probe's two messages, built and read with the product's codec: the
// PING (a QUERY_PEER for the all-zero MAC) and the PONG the supernode
// answers it with (a PEER_INFO from the supernode carrying its MAC, version,
// uptime and load).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qev/block_cipher.h"
#include "qev/wire.h"

// The community a PING names and, for encrypted headers, that community's
// key pair as the supernode derives it from the name.
struct ping_channel {
    std::array<char, 20> community{};
    bool encrypted = false;
    speck_key_schedule hdr_key{};
    speck_key_schedule iv_key{};

    std::string name() const;
};

// The community that plain PINGs name. The supernode answers a PING for a
// community it does not know (unless a community list restricts the names),
// and creates nothing for it.
constexpr const char* PLAIN_PING_COMMUNITY = "supernode-probe";
// The longest community name a header holds.
constexpr std::size_t COMMUNITY_NAME_MAX = 19;
// How much of a -F name the supernode keeps after its leading '*'.
constexpr std::size_t FEDERATION_NAME_KEPT = 18;

// The federation's community for a name as the supernode's -F takes it
// ('*' and the first 18 characters, as the supernode makes it), or for the
// full name as the supernode shows it: a leading '*' is part of it, so that
// "*Federation" and "Federation" name the same federation.
std::string federation_community(const std::string& name);

ping_channel plain_channel(const std::string& community);
ping_channel encrypted_channel(const std::string& community);

// A PING from `src_mac`, its header encrypted with a fresh time stamp where
// the channel says so.
std::vector<uint8_t> build_ping(const ping_channel& ch, const mac_address& src_mac);

struct pong_info {
    mac_address mac{};      // the supernode's own
    std::string version{};
    uint32_t uptime = 0;    // seconds
    uint32_t load = 0;
    wire_sock seen_as{};    // the PING's sender as the supernode saw it
};

// The PONG in `datagram` (its header decrypted in place where the channel
// is encrypted), or nullopt with the reason in `why`.
std::optional<pong_info> open_pong(const ping_channel& ch, std::vector<uint8_t>& datagram, std::string& why);
