#include "ping_codec.h"

#include <algorithm>
#include <cstring>

#include "qev/header_encryption.h"
#include "qev/intake.h"
#include "qev/sn_context.h"
#include "qev/timestamp.h"

namespace {

// At most 19 of the 20 bytes are copied, so the field keeps a closing zero; a longer name is cut
// without notice.
std::array<char, 20> name_field(const std::string& name) {
    std::array<char, 20> field{};
    std::memcpy(field.data(), name.data(), std::min(name.size(), COMMUNITY_NAME_MAX));
    return field;
}

// A PEER_INFO holds no free-form part, so a well-formed one is exactly as
// long as its fields encoded again: this catches short and padded answers
// and an address of an unknown family alike.
bool exact_length(const common_header& hdr, const msg_peer_info& info, std::size_t len) {
    std::vector<uint8_t> again(MAX_DATAGRAM);
    std::size_t idx = 0;
    encode_peer_info(again.data(), idx, hdr, info);
    return idx == len;
}

}  // namespace

std::string ping_channel::name() const {
    return std::string(community.data(), strnlen(community.data(), community.size()));
}

std::string federation_community(const std::string& name) {
    // The name as the supernode's log and its default show it, '*' and all.
    if (!name.empty() && name[0] == '*') return name.substr(0, 1 + FEDERATION_NAME_KEPT);
    return "*" + name.substr(0, FEDERATION_NAME_KEPT);
}

ping_channel plain_channel(const std::string& community) {
    ping_channel ch;
    ch.community = name_field(community);
    return ch;
}

ping_channel encrypted_channel(const std::string& community) {
    ping_channel ch = plain_channel(community);
    // A scratch record keyed by the supernode's own code gives the same
    // schedules as the supernode's record of that name.
    community_entry scratch;
    scratch.community = ch.community;
    header_key_setup(scratch);
    ch.hdr_key = *scratch.hdr_key_static;
    ch.iv_key = *scratch.hdr_iv_key_static;
    ch.encrypted = true;
    return ch;
}

std::vector<uint8_t> build_ping(const ping_channel& ch, const mac_address& src_mac) {
    msg_query_peer query{};
    query.src_mac = src_mac;  // target_mac stays all zero: a PING
    common_header hdr{};
    hdr.ttl = OWN_MESSAGE_TTL;
    hdr.msg_type = MSG_TYPE_QUERY_PEER;
    hdr.community = ch.community;
    std::vector<uint8_t> buf(MAX_DATAGRAM);
    std::size_t len = 0;
    encode_query_peer(buf.data(), len, hdr, query);
    buf.resize(len);
    // The message is encoded first and then encrypted in place; both lengths are the whole
    // message, as a PING has nothing after its fields.
    if (ch.encrypted)
        packet_header_encrypt(buf.data(), static_cast<uint16_t>(len), static_cast<uint16_t>(len), ch.hdr_key,
                              ch.iv_key, make_time_stamp());
    return buf;
}

std::optional<pong_info> open_pong(const ping_channel& ch, std::vector<uint8_t>& datagram, std::string& why) {
    // take_answer() reads into one byte more than MAX_DATAGRAM, so an oversized datagram, cut by
    // recv(), still fails here.
    if (datagram.size() < COMMON_HEADER_SIZE || datagram.size() > MAX_DATAGRAM) {
        why = "a datagram of " + std::to_string(datagram.size()) + " bytes";
        return std::nullopt;
    }
    if (ch.encrypted) {
        time_stamp stamp = 0;
        if (packet_header_decrypt(datagram.data(), static_cast<uint16_t>(datagram.size()), ch.community.data(),
                                  ch.hdr_key, ch.iv_key, &stamp) != 1) {
            why = "its header does not decrypt with the community's keys";
            return std::nullopt;
        }
    } else if (!is_plain_header(datagram.data(), datagram.size())) {
        why = "not a plain header of this protocol";
        return std::nullopt;
    }
    common_header hdr{};
    std::size_t rem = datagram.size();
    std::size_t idx = 0;
    if (decode_common(hdr, datagram.data(), rem, idx) != 0) {
        why = "its header does not decode";
        return std::nullopt;
    }
    if (hdr.msg_type != MSG_TYPE_PEER_INFO || !(hdr.flags & FLAG_FROM_SUPERNODE)) {
        why = "a message of type " + std::to_string(hdr.msg_type) + ", not a supernode's PEER_INFO";
        return std::nullopt;
    }
    // Compares all 20 bytes, so anything after the name's closing zero counts too.
    if (hdr.community != ch.community) {
        why = "an answer in another community";
        return std::nullopt;
    }
    msg_peer_info info{};
    decode_peer_info(info, hdr, datagram.data(), rem, idx);
    // The PING asked for the all-zero MAC, so a PEER_INFO that names a peer is no answer to it.
    if (!mac_is_zero(info.peer_mac) || !exact_length(hdr, info, datagram.size())) {
        why = "a PEER_INFO that is not a PONG";
        return std::nullopt;
    }
    pong_info p;
    p.mac = info.src_mac;
    // The version may fill its field without a closing zero, so the length is bounded by the
    // field.
    p.version.assign(info.version.data(), strnlen(info.version.data(), info.version.size()));
    p.uptime = info.uptime;
    p.load = info.load;
    p.seen_as = info.sock;
    return p;
}
