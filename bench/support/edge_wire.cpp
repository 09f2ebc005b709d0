#include "edge_wire.h"

#include "qev/header_encryption.h"

namespace {

common_header edge_header(const std::array<char, COMMUNITY_NAME_SIZE>& community, uint8_t msg_type) {
    common_header h;
    h.ttl = EDGE_TTL;
    h.msg_type = msg_type;
    h.community = community;
    return h;
}

}  // namespace

std::array<char, COMMUNITY_NAME_SIZE> community_field(const char* name) {
    std::array<char, COMMUNITY_NAME_SIZE> field{};
    set_community_name(field, name);
    return field;
}

community_keys keys_from_name(const std::array<char, COMMUNITY_NAME_SIZE>& community) {
    // A scratch record with the same name field is keyed exactly as the
    // supernode keys the community.
    community_entry scratch;
    scratch.community = community;
    header_key_setup(scratch);
    return community_keys{*scratch.hdr_key_static, *scratch.hdr_iv_key_static};
}

std::size_t build_register_super(uint8_t* buf, const std::array<char, COMMUNITY_NAME_SIZE>& community,
                                 const mac_address& mac, uint32_t cookie, uint32_t tap_addr) {
    msg_register_super reg;
    reg.cookie = cookie;
    reg.edge_mac = mac;
    reg.tap_addr = tap_addr;
    reg.tap_prefix = 10;
    std::size_t len = 0;
    encode_register_super(buf, len, edge_header(community, MSG_TYPE_REGISTER_SUPER), reg);
    return len;
}

void build_packet_head(uint8_t* buf, const std::array<char, COMMUNITY_NAME_SIZE>& community,
                       const mac_address& src, const mac_address& dst) {
    msg_packet pkt;
    pkt.src_mac = src;
    pkt.dst_mac = dst;
    std::size_t len = 0;
    encode_packet(buf, len, edge_header(community, MSG_TYPE_PACKET), pkt);
}

void seal_header(uint8_t* buf, std::size_t header_len, std::size_t len, const community_keys& keys,
                 time_stamp stamp) {
    packet_header_encrypt(buf, static_cast<uint16_t>(header_len), static_cast<uint16_t>(len), keys.hdr,
                          keys.iv, stamp);
}

bool open_header(uint8_t* buf, std::size_t len, const std::array<char, COMMUNITY_NAME_SIZE>& community,
                 const community_keys& keys, time_stamp* stamp) {
    return packet_header_decrypt(buf, static_cast<uint16_t>(len), community.data(), keys.hdr, keys.iv,
                                 stamp) == 1;
}
