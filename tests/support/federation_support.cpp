#include "federation_support.h"

#include "json_row.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <iostream>

#include "qev/header_encryption.h"
#include "qev/sn_context.h"
#include "qev/timestamp.h"

federation_keys make_federation_keys(const std::string& f_option) {
    federation_keys k;
    k.name = "*" + f_option;
    // At most 19 bytes are copied into the 20-byte zeroed field, so a terminating zero always
    // remains; a longer name is cut.
    std::memcpy(k.field.data(), k.name.data(), std::min<std::size_t>(k.name.size(), k.field.size() - 1));
    community_entry scratch;
    scratch.community = k.field;
    header_key_setup(scratch);
    // The schedules are copied by value because the scratch record ends with this function.
    k.hdr = *scratch.hdr_key_static;
    k.iv = *scratch.hdr_iv_key_static;
    return k;
}

std::vector<uint8_t> seal(const federation_keys& keys, std::vector<uint8_t> plain) {
    const auto len = static_cast<uint16_t>(plain.size());
    // Encryption works in place on the by-value parameter, so the caller's message stays plain.
    // The length is passed twice because the whole message counts as header.
    packet_header_encrypt(plain.data(), len, len, keys.hdr, keys.iv, make_time_stamp());
    return plain;
}

std::optional<parsed_msg> unseal(const federation_keys& keys, const std::vector<uint8_t>& bytes) {
    if (bytes.size() < COMMON_HEADER_SIZE || bytes.size() > MAX_DATAGRAM) return std::nullopt;
    // Decryption overwrites its buffer, so it gets a copy and m->wire can still hold the datagram
    // as it arrived.
    std::vector<uint8_t> plain = bytes;
    time_stamp stamp = 0;
    if (packet_header_decrypt(plain.data(), static_cast<uint16_t>(plain.size()), keys.field.data(), keys.hdr,
                              keys.iv, &stamp) != 1)
        return std::nullopt;
    auto m = parse_message(plain);
    // The header decrypted but the message did not parse: the empty optional goes back, just as
    // for wrong keys.
    if (!m) return m;
    m->key_used = 1;
    m->stamp = stamp;
    m->wire = bytes;
    return m;
}

std::optional<parsed_msg> receive_sealed(udp_client& sock, const federation_keys& keys, uint16_t from,
                                         uint8_t type, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        uint16_t port = 0;
        auto d = sock.receive(left, &port);
        if (!d) return std::nullopt;
        auto m = header_looks_plain(*d) ? parse_message(*d) : unseal(keys, *d);
        if (m && port == from && m->hdr.msg_type == type) return m;
    }
}

std::vector<uint8_t> build_register_super(const std::string& community, uint16_t flags,
                                          const msg_register_super& reg) {
    return encoded([&](uint8_t* b, std::size_t& i) {
        encode_register_super(b, i, make_header(community, MSG_TYPE_REGISTER_SUPER, flags), reg);
    });
}

std::vector<uint8_t> build_register_super_ack(const std::string& community, uint16_t flags,
                                              const msg_register_super_ack& ack,
                                              const std::vector<uint8_t>& sn_list) {
    msg_register_super_ack a = ack;
    // The count comes from the list and replaces whatever ack carried: 52 bytes give 2 entries of
    // 26. A trailing partial entry is not counted.
    a.sn_count = static_cast<uint8_t>(sn_list.size() / SN_ENTRY_SIZE);
    return encoded([&](uint8_t* b, std::size_t& i) {
        encode_register_super_ack(b, i, make_header(community, MSG_TYPE_REGISTER_SUPER_ACK, flags), a,
                                  sn_list.data());
    });
}

bool scripted_member::join(uint16_t sn_port, uint32_t cookie) {
    msg_register_super reg{};
    reg.cookie = cookie;
    reg.edge_mac = mac;
    reg.auth = make_token(AUTH_FIXED_TOKEN, "scripted-member!");
    const std::vector<uint8_t> wire = seal(keys, build_register_super(keys.name, FLAG_FROM_SUPERNODE, reg));
    return sock.send_to(sn_port, wire.data(), wire.size());
}

bool scripted_member::answer(uint16_t sn_port, const msg_register_super& reg, const wire_sock& seen_as,
                             const std::vector<uint8_t>& list, uint32_t key_time) {
    msg_register_super_ack ack{};
    ack.cookie = reg.cookie;
    ack.key_time = key_time;
    ack.src_mac = mac;
    ack.reg_lifetime = 15;
    ack.sock = seen_as;
    const std::vector<uint8_t> wire =
        seal(keys, build_register_super_ack(keys.name, FLAG_FROM_SUPERNODE | FLAG_SOCKET, ack, list));
    return sock.send_to(sn_port, wire.data(), wire.size());
}

bool scripted_member::answer_next(uint16_t sn_port, std::chrono::milliseconds limit) {
    auto reg = receive_from(sn_port, MSG_TYPE_REGISTER_SUPER, limit);
    return reg && answer(sn_port, reg->reg_super, loopback_sock(sn_port));
}

std::vector<uint8_t> loopback_sn_entry(uint16_t port, const mac_address& mac) {
    return sn_entry_for(loopback_sock(port), mac);
}

std::vector<uint8_t> sn_entry_for(const wire_sock& sock, const mac_address& mac) {
    std::vector<uint8_t> e(SN_ENTRY_SIZE, 0);
    e[0] = sock.family;
    // Port 7654 is 0x1DE6, so byte 2 becomes 0xE6 and byte 3 becomes 0x1D.
    e[2] = static_cast<uint8_t>(sock.port & 0xff);
    e[3] = static_cast<uint8_t>(sock.port >> 8);
    std::copy(sock.addr.begin(), sock.addr.end(), e.begin() + 4);
    std::copy(mac.begin(), mac.end(), e.begin() + 20);
    return e;
}

std::vector<std::vector<uint8_t>> split_sn_list(const std::vector<uint8_t>& list) {
    std::vector<std::vector<uint8_t>> out;
    // Only whole entries are taken: a list of 60 bytes yields those at 0 and 26, and the last 8
    // bytes are dropped.
    for (std::size_t at = 0; at + SN_ENTRY_SIZE <= list.size(); at += SN_ENTRY_SIZE)
        out.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(at),
                         list.begin() + static_cast<std::ptrdiff_t>(at + SN_ENTRY_SIZE));
    return out;
}

std::string sn_entry_text(const std::vector<uint8_t>& entry) {
    std::string s;
    char hex[4];
    for (std::size_t i = 0; i < entry.size(); ++i) {
        std::snprintf(hex, sizeof hex, "%02x", entry[i]);
        // The spaces separate the family with its zero byte, the port, the address and the MAC.
        if (i == 2 || i == 4 || i == 20) s += ' ';
        s += hex;
    }
    return s;
}

std::optional<mgmt_row> parse_json_row(const std::string& s) {
    auto members = parse_json_object(s);
    if (!members) return std::nullopt;
    mgmt_row row;
    // Should a key occur twice, the later value replaces the earlier one.
    for (const auto& m : *members) row[m.key] = m.value;
    return row;
}

std::string row_value(const mgmt_row& row, const std::string& key) {
    auto it = row.find(key);
    return it == row.end() ? "<absent>" : it->second;
}

std::optional<std::vector<mgmt_row>> mgmt_read(udp_client& client, uint16_t mgmt_port, const std::string& command,
                                               std::chrono::milliseconds timeout) {
    // The counter is shared by all calls in the process, so consecutive requests carry different
    // tags, starting at 101. The modulo keeps a tag to nine digits at most.
    static unsigned next_tag = 100;
    const std::string tag = std::to_string(++next_tag % 1000000000u);
    if (!client.send_to(mgmt_port, "r " + tag + " " + command)) return std::nullopt;
    std::vector<mgmt_row> rows;
    bool begun = false;
    // One deadline covers the whole answer, so skipped rows of older requests do not prolong the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto text = client.receive_text(left);
        if (!text) return std::nullopt;
        auto row = parse_json_row(*text);
        if (!row) return std::nullopt;
        if (row_value(*row, "_tag") != tag) continue;
        const std::string type = row_value(*row, "_type");
        if (type == "begin") {
            begun = true;
        } else if (type == "end") {
            // An end without a begin means the start of the answer was lost, so the rows cannot be
            // complete.
            if (!begun) return std::nullopt;
            return rows;
        } else if (type == "row" && begun) {
            rows.push_back(std::move(*row));
        } else {
            // An error row ends up here, as does a data row that arrives before the begin row.
            return std::nullopt;
        }
    }
}

void stop_nodes(std::deque<test_supernode>& nodes) {
    using namespace std::chrono_literals;
    // All nodes are signalled before the first wait, so they shut down side by side rather than
    // one after the other.
    for (auto& n : nodes) n.proc.signal(SIGTERM);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        auto status = nodes[i].proc.wait_exit(5s);
        EXPECT_TRUE(status.has_value()) << "node " << i << " still runs 5 s after SIGTERM";
        if (status) {
            EXPECT_EQ(*status, 0) << "node " << i;
        }
    }
    // This also sees failures from earlier in the test, not just those of the two checks above.
    if (!::testing::Test::HasFailure()) return;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        std::cout << "---- log of node " << i << " (port " << nodes[i].port << ") ----\n"
                  << nodes[i].log() << "---- end of log ----\n";
}
