// Names of the drop reasons, as the management port shows them.
#include "qev/drops.h"

namespace {

constexpr const char* DROP_REASON_NAMES[DROP_REASON_COUNT] = {
    "short_datagram",     "plain_header_refused", "no_matching_keys", "bad_common_header",
    "static_key_refused", "unknown_supernode",    "expired_ttl",      "unknown_type",
    "unknown_community",  "wrong_community",      "wrong_sender",     "rejected_stamp",
    "unallowed_community", "user_proof_failed",   "from_self",        "too_large",
    "own_address",        "unusable_address",     "cap_reached",      "remote_edge_cap",
    "unsolicited_peer_info", "junk_shed",         "broadcast_limited", "broadcast_shed",
    "wrong_cookie",       "stale_cookie",
};

}  // namespace

const char* drop_reason_name(drop_reason reason) {
    const auto i = static_cast<std::size_t>(reason);
    return i < DROP_REASON_COUNT ? DROP_REASON_NAMES[i] : "unknown";
}
