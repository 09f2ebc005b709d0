// Helpers for integration tests that run several supernodes of one
// federation: the federation's header keys (everything supernodes send each
// other travels encrypted under them), sealing and opening supernode
// messages so that a test can read them or play a supernode itself, the
// supernode-list entries of an ACK, and the JSON rows of the management port.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qev/block_cipher.h"
#include "qev/wire.h"
#include "sn_process.h"
#include "test_edge.h"

// ---- the federation's keys ----

struct federation_keys {
    std::string name;              // "*" + the -F argument
    std::array<char, 20> field{};  // the name as the header's community field
    speck_key_schedule hdr{};
    speck_key_schedule iv{};
};

// The static pair of the federation that "-F f_option" names, keyed from a
// scratch community record of the same name as the supernode keys its own.
federation_keys make_federation_keys(const std::string& f_option);

// Encrypts a plain message over its whole length with a fresh stamp.
std::vector<uint8_t> seal(const federation_keys& keys, std::vector<uint8_t> plain);
// Decrypts and parses a datagram; nullopt when the keys do not fit.
std::optional<parsed_msg> unseal(const federation_keys& keys, const std::vector<uint8_t>& bytes);
// The next datagram of `type` that `sock` gets from port `from` within
// `limit`: decrypted with the federation's keys, or as it is when its
// header is plain (what is passed on for a plain community). Others are
// skipped.
std::optional<parsed_msg> receive_sealed(udp_client& sock, const federation_keys& keys, uint16_t from,
                                         uint8_t type, std::chrono::milliseconds limit);

// ---- supernode messages built by a test playing a supernode ----

std::vector<uint8_t> build_register_super(const std::string& community, uint16_t flags,
                                          const msg_register_super& reg);
std::vector<uint8_t> build_register_super_ack(const std::string& community, uint16_t flags,
                                              const msg_register_super_ack& ack,
                                              const std::vector<uint8_t>& sn_list);

// ---- a supernode played by a test ----

// A member of the federation on a loopback port of its own: it registers
// with a real supernode as a supernode does (a 16-byte token, so that its
// REGISTER_SUPER is as long as the supernode's own) and answers the
// supernode's REGISTER_SUPERs with their cookie, as an honest member does.
struct scripted_member {
    udp_client sock;
    mac_address mac;
    const federation_keys& keys;

    scripted_member(const mac_address& own_mac, const federation_keys& federation) : mac(own_mac), keys(federation) {}

    // A REGISTER_SUPER in the federation to the supernode at sn_port.
    bool join(uint16_t sn_port, uint32_t cookie = 0x10c0ffee);
    // receive_sealed on its socket.
    std::optional<parsed_msg> receive_from(uint16_t sn_port, uint8_t type, std::chrono::milliseconds limit) {
        return receive_sealed(sock, keys, sn_port, type, limit);
    }
    // Answers `reg` (a REGISTER_SUPER from sn_port) with an ACK carrying its
    // cookie, `seen_as` as the supernode's address, `list` as entries and
    // `key_time`.
    bool answer(uint16_t sn_port, const msg_register_super& reg, const wire_sock& seen_as,
                const std::vector<uint8_t>& list = {}, uint32_t key_time = 0);
    // Waits for the supernode's next REGISTER_SUPER and answers it (seen as
    // 127.0.0.1:sn_port); false when none came within `limit`.
    bool answer_next(uint16_t sn_port, std::chrono::milliseconds limit);
};

// ---- supernode-list entries of a REGISTER_SUPER_ACK ----

// The 26 bytes that describe the supernode 127.0.0.1:port with `mac`:
// family 2, a zero byte, the port low byte first, 16 address bytes, the MAC.
std::vector<uint8_t> loopback_sn_entry(uint16_t port, const mac_address& mac);
// The same for any socket: its family, a zero byte, the port low byte first,
// its 16 address bytes (an IPv4 address in the first 4), the MAC.
std::vector<uint8_t> sn_entry_for(const wire_sock& sock, const mac_address& mac);
// The entries of a list, one vector of 26 bytes each.
std::vector<std::vector<uint8_t>> split_sn_list(const std::vector<uint8_t>& list);
// A readable form of one entry for failure messages.
std::string sn_entry_text(const std::vector<uint8_t>& entry);

// ---- the management port ----

// One flat JSON row: member name -> value (strings decoded, numbers as text).
using mgmt_row = std::map<std::string, std::string>;

// Reads one row followed by a single line feed; nullopt when it is not a
// flat object of string and integer members.
std::optional<mgmt_row> parse_json_row(const std::string& text);

// Sends the read request "r <tag> <command>" to 127.0.0.1:mgmt_port and
// returns the rows between the begin and the end row (rows of other tags,
// left over from an earlier request, are skipped); nullopt when the answer
// is incomplete, not JSON or an error row.
std::optional<std::vector<mgmt_row>> mgmt_read(udp_client& client, uint16_t mgmt_port, const std::string& command,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(3));

// The value of a member, or "<absent>".
std::string row_value(const mgmt_row& row, const std::string& key);

// ---- the supernodes of a test ----

// Stops every node with SIGTERM, expecting each to end within 5 s with
// status 0; when the running test has failed, prints every node's log.
void stop_nodes(std::deque<test_supernode>& nodes);
