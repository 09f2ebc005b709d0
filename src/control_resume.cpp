// Datagrams that a relay worker handed to the control thread, taken up on
// the table path where the worker's intake left them.
#include "qev/control_resume.h"

#include <cstring>

#include "qev/drain.h"
#include "qev/intake.h"
#include "qev/log.h"
#include "qev/relay_view_feed.h"
#include "qev/send.h"
#include "qev/trial_decryption.h"

namespace {

// The community an encrypted item's keys opened, or nullptr (counted).
community_entry* resumed_community(sn_context& ctx, const control_item& item) {
    const char* name = item.community.data();
    community_entry* c = ctx.communities.find(name, community_key::strnlen_name(name));
    if (!c) {
        char text[COMMUNITY_NAME_SIZE + 1] = {};
        std::memcpy(text, name, community_key::strnlen_name(name));
        qlog(LOG_DEBUG, "dropped a packet of community '%s', gone before it was handled", text);
        count_drop(ctx, drop_reason::unknown_community);
        return nullptr;
    }
    if (c->header_mode == HEADER_MODE_PLAIN) {
        // Locked to plain headers since the worker opened this one: the
        // keys it was opened with are no longer among those tried.
        qlog(LOG_DEBUG,
             "dropped a packet with seemingly encrypted header for which no matching "
             "community which uses encrypted headers was found");
        count_drop(ctx, drop_reason::no_matching_keys);
        return nullptr;
    }
    return c;
}

key_used_kind key_used_of(int k) {
    return k == KEY_USED_STATIC ? KEY_USED_STATIC : k == KEY_USED_DYNAMIC ? KEY_USED_DYNAMIC : KEY_USED_PLAIN;
}

}  // namespace

void control_resume(sn_context& ctx, const control_item& item) {
    // The handlers write the header in place and grow a relayed one into
    // the room before it: the item is the worker's and stays as it is.
    rx_slot slot;
    const std::size_t len = item.len <= MAX_DATAGRAM ? item.len : MAX_DATAGRAM;
    std::memcpy(slot.data(), item.data, len);
    const auto* sender = reinterpret_cast<const struct sockaddr*>(&item.sender);
    const socklen_t sender_len = item.sender_len <= sizeof item.sender ? item.sender_len : sizeof item.sender;
    if (!item.encrypted) {
        intake_received(ctx, {slot.data(), len, RX_HEADROOM, sender, sender_len}, item.socket, item.now);
        return;
    }
    community_entry* c = resumed_community(ctx, item);
    if (!c) return;
    count_decrypt_hit(ctx, *c);
    intake in = intake_begin(sender, sender_len, item.socket, slot.data(), len, item.now);
    in.headroom = RX_HEADROOM;
    in.comm = c;
    in.key_used = key_used_of(item.key_used);
    in.stamp = item.stamp;
    in.trailer_check = item.trailer_check;
    in.checked_digest = item.checked_digest;
    in.checked_len = item.checked_len <= len ? item.checked_len : 0;
    intake_dispatch(ctx, in);
}

bool control_resume_queued(sn_context& ctx, control_queue& q, std::size_t max) {
    // What the items send leaves together, and only then are they popped:
    // until its last item is popped, the worker keeps a community's further
    // datagrams in the ring, so that nothing it relays itself overtakes
    // what the control thread sent for that community.
    tx_open(ctx, nullptr, nullptr);
    std::size_t n = 0;
    for (const control_item* item; n < max && (item = control_queue_at(q, n)) != nullptr; ++n)
        control_resume(ctx, *item);
    // What the items changed is in the view before their answers go out:
    // an edge that has its ACK finds its community among the workers'
    // trial decryption.
    relay_view_pass(ctx);
    tx_close(ctx);
    control_queue_pop(q, n);
    return control_queue_at(q, 0) != nullptr;
}
