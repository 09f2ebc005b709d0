// The view path's peer queries (worker_path.h): a PING answered with a PONG,
// a QUERY_PEER whose target is in the view answered with a PEER_INFO, as
// the context's handlers answer them (peer_queries.cpp). A query the view
// cannot answer is the control thread's (pending queries live there).
#include "qev/interest_notes.h"
#include "qev/log.h"
#include "qev/worker_datagram.h"

namespace {

// Encrypted with the community's dynamic pair and sent back; none of these
// answers carries a user's trailer.
void answer(relay_worker& w, const view_intake& in, uint8_t* buf, std::size_t len) {
    view_seal_dynamic(*in.comm, buf, len, len);
    view_reply(w, in, buf, len);
}

void answer_ping(relay_worker& w, const view_intake& in, const msg_query_peer& query) {
    mac_text_buf src_text;
    qlog(LOG_DEBUG, "Rx PING from %s", mac_to_text(src_text, query.src_mac));
    uint8_t buf[MAX_DATAGRAM];
    const std::size_t len = encode_pong(buf, in.cmn.community, w.config.own_mac, in.sender_sock,
                                        relay_view_load(*w.view), static_cast<uint32_t>(in.now - w.config.start_time),
                                        w.config.version_text);
    answer(w, in, buf, len);
    qlog(LOG_DEBUG, "Tx PONG to %s", mac_to_text(src_text, query.src_mac));
}

void describe_peer(relay_worker& w, const view_intake& in, const msg_query_peer& query, const rv_destination& target) {
    uint8_t buf[MAX_DATAGRAM];
    const std::size_t len = encode_peer_description(buf, in.cmn.community, query.src_mac, query.target_mac,
                                                    target.sock, target.announced);
    answer(w, in, buf, len);
    mac_text_buf src_text;
    qlog(LOG_DEBUG, "Tx PEER_INFO to %s", mac_to_text(src_text, query.src_mac));
}

}  // namespace

bool view_query_answerable(const view_intake& in, const msg_query_peer& query, const rv_destination*& target) {
    target = nullptr;
    if (!in.comm) return false;
    if (mac_is_zero(query.target_mac)) return true;
    const rv_edge* edge = relay_view_find_edge(*in.comm, query.target_mac);
    target = edge ? relay_view_destination(*edge) : nullptr;
    return target != nullptr;
}

int view_handle_query_peer(relay_worker& w, view_intake& in, const msg_query_peer& query,
                           const rv_destination* target) {
    if (!target) {
        answer_ping(w, in, query);
        return 0;
    }
    mac_text_buf src_text;
    mac_text_buf target_text;
    qlog(LOG_DEBUG, "Rx QUERY_PEER from %s for %s", mac_to_text(src_text, query.src_mac),
         mac_to_text(target_text, query.target_mac));
    describe_peer(w, in, query, *target);
    // A supernode asking for one of our edges is about to use it.
    if (in.from_supernode && in.sn && w.notes)
        interest_note_post(*w.notes, view_name_of(*in.comm), query.target_mac, in.sn->mac, in.now);
    return 0;
}
