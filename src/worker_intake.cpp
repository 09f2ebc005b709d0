// The view path's intake (worker_path.h): a relay worker's batch, and for
// each datagram the checks of the context's intake in the same order, over
// the relay view: its community (by name, or by trial decryption,
// worker_trial.cpp), the common header, the key it came with, its
// supernode, its TTL and its type. What the worker does not handle goes to
// the control thread with what the intake learned.
#include <cstring>
#include <new>

#include "qev/control_queue.h"
#include "qev/interest_notes.h"
#include "qev/fan_out.h"
#include "qev/header_encryption.h"
#include "qev/log.h"
#include "qev/rx_batch.h"
#include "qev/worker_datagram.h"
#include "qev/worker_path.h"

namespace {

// ---- the checks before the type's ----

// A plain header names its community; 0 go on, 1 hand over (its header
// mode is not fixed yet), -1 dropped.
int attach_plain(relay_worker& w, view_intake& in) {
    in.comm = view_community_by_name(*w.view, reinterpret_cast<const char*>(in.buf + 4));
    in.key_used = KEY_USED_PLAIN;
    if (!in.comm) return 0;
    const uint8_t mode = relay_view_header_mode(*in.comm);
    if (mode == HEADER_MODE_ENCRYPTED) {
        qlog(LOG_DEBUG,
             "dropped a packet with unencrypted header addressed to community '%s' which "
             "uses encrypted headers",
             view_name_of(*in.comm).data());
        view_count_drop(w, drop_reason::plain_header_refused);
        return -1;
    }
    return mode == HEADER_MODE_UNKNOWN ? 1 : 0;
}

bool key_fits_community(relay_worker& w, const view_intake& in) {
    if (!in.comm || in.key_used == KEY_USED_DYNAMIC || !relay_view_has_users(*in.comm)) return true;
    qlog_limited(LOG_WARNING, "dropped packet encrypted with static key where expecting dynamic key");
    view_count_drop(w, drop_reason::static_key_refused);
    return false;
}

// From a supernode: only a usable one of the federation vouches for it
// (a REGISTER_SUPER of one joining has gone to the control thread).
bool supernode_known(relay_worker& w, view_intake& in) {
    if (!in.from_supernode) return true;
    const rv_community* fed = w.path->federation;
    in.sn = fed ? relay_view_find_supernode(*fed, in.sender_sock) : nullptr;
    if (in.sn && !relay_view_supernode_usable(*in.sn)) in.sn = nullptr;
    if (in.sn) return true;
    qlog(LOG_DEBUG, "dropped incoming data from unknown supernode");
    view_count_drop(w, drop_reason::unknown_supernode);
    return false;
}

// The types the worker handles itself; the rest goes to the control thread.
bool handled_here(uint8_t type) {
    return type == MSG_TYPE_PACKET || type == MSG_TYPE_REGISTER || type == MSG_TYPE_QUERY_PEER;
}

bool community_known(relay_worker& w, const view_intake& in, const char* unknown) {
    if (in.comm) return true;
    char name[20];
    header_community_text(in.cmn, name);
    qlog(LOG_DEBUG, unknown, name);
    view_count_drop(w, drop_reason::unknown_community);
    return false;
}

// Stamps are only carried by encrypted headers, so only those are checked,
// against the one replay cell of the sender's view record.
bool stamp_fresh(relay_worker& w, const view_intake& in, const mac_address& sender_mac, int jitter,
                 const char* error) {
    if (!in.comm || relay_view_header_mode(*in.comm) != HEADER_MODE_ENCRYPTED) return true;
    stamp_cell* cell = nullptr;
    if (in.sn) {
        cell = &in.sn->replay;
    } else if (const rv_edge* edge = relay_view_find_edge(*in.comm, sender_mac)) {
        cell = &edge->replay;
    }
    if (time_stamp_verify_and_update(cell, jitter, in.stamp)) return true;
    qlog(LOG_DEBUG, "%s", error);
    view_count_drop(w, drop_reason::rejected_stamp);
    return false;
}

// ---- the rows of the types handled here ----

int run_packet(relay_worker& w, view_intake& in) {
    if (!community_known(w, in, "PACKET with unknown community %s")) return -1;
    w.counters.last_fwd = in.now;
    msg_packet pkt{};
    std::size_t rem = in.remaining, idx = in.position;
    decode_packet(pkt, in.cmn, in.buf, rem, idx);
    if (!stamp_fresh(w, in, pkt.src_mac, 1, "dropped PACKET due to time stamp error")) return -1;
    return view_handle_packet(w, in, pkt, idx);
}

int run_register(relay_worker& w, view_intake& in) {
    if (!community_known(w, in, "REGISTER from unknown community %s")) return -1;
    w.counters.last_fwd = in.now;
    msg_register reg{};
    std::size_t rem = in.remaining, idx = in.position;
    decode_register(reg, in.cmn, in.buf, rem, idx);
    if (!stamp_fresh(w, in, reg.src_mac, 0, "dropped REGISTER due to time stamp error")) return -1;
    return view_handle_register(w, in, reg);
}

// An unknown community may still be admissible, and a target not in the
// view may be pending elsewhere: both are the control thread's to decide,
// before the stamp is looked at.
int run_query_peer(relay_worker& w, view_intake& in) {
    msg_query_peer query{};
    std::size_t rem = in.remaining, idx = in.position;
    decode_query_peer(query, in.buf, rem, idx);
    const rv_destination* target = nullptr;
    if (!view_query_answerable(in, query, target)) return view_hand_over(w, in, control_room::fresh);
    if (!stamp_fresh(w, in, query.src_mac, 1, "dropped QUERY_PEER due to time stamp error")) return -1;
    return view_handle_query_peer(w, in, query, target);
}

// The rest of the intake once the header is in plain form.
int dispatch(relay_worker& w, view_intake& in) {
    std::size_t rem = in.len;
    std::size_t idx = 0;
    if (decode_common(in.cmn, in.buf, rem, idx) != 0) {
        qlog_limited(LOG_ERROR, "failed to decode common section");
        view_count_drop(w, drop_reason::bad_common_header);
        return -1;
    }
    in.position = idx;
    in.remaining = rem;
    in.from_supernode = (in.cmn.flags & FLAG_FROM_SUPERNODE) != 0;
    // Whatever else it must pass, the control thread checks as it always
    // did; and while the community has datagrams of this worker queued
    // there, this one follows them.
    if (!handled_here(in.cmn.msg_type)) return view_hand_over(w, in, control_room::fresh);
    if (in.comm && control_queue_community_waiting(*w.queue, in.comm))
        return view_hand_over(w, in, control_room::whole);

    if (!key_fits_community(w, in) || !supernode_known(w, in)) return -1;
    if (in.cmn.ttl == 0) {
        qlog_limited(LOG_WARNING, "expired TTL");
        view_count_drop(w, drop_reason::expired_ttl);
        return 0;
    }
    --in.cmn.ttl;
    switch (in.cmn.msg_type) {
    case MSG_TYPE_PACKET: return run_packet(w, in);
    case MSG_TYPE_REGISTER: return run_register(w, in);
    default: return run_query_peer(w, in);
    }
}

int process(relay_worker& w, uint8_t* buf, std::size_t len, const sockaddr* sender, socklen_t sender_len, int sock,
            int64_t now) {
    view_intake in;
    in.buf = buf;
    in.len = len;
    in.headroom = RX_HEADROOM;
    in.sender = sender;
    in.sender_len = sender_len;
    in.socket = sock;
    in.now = now;
    sockaddr_to_wire_sock(sender, sender_len, in.sender_sock);

    sock_text_buf st;
    qlog(LOG_DEBUG, "processing incoming UDP packet [len: %lu][sender: %s]", static_cast<unsigned long>(len),
         sock_to_text(st, &in.sender_sock));
    if (len < COMMON_HEADER_SIZE) {
        qlog(LOG_DEBUG, "dropped a packet too short to be valid");
        view_count_drop(w, drop_reason::short_datagram);
        return -1;
    }
    const int attached = is_plain_header(buf, len) ? attach_plain(w, in) : view_attach_encrypted(w, in);
    if (attached < 0) return -1;
    const int result = attached > 0 ? view_hand_over(w, in, control_room::fresh) : dispatch(w, in);
    // A hit of the community's keys counts once: here, or where the control
    // thread takes the datagram up.
    if (in.encrypted && !in.queued) relay_view_count_hit(*in.comm, w.index);
    return result;
}

}  // namespace

int view_hand_over(relay_worker& w, view_intake& in, control_room room) {
    control_item* item = control_queue_reserve(*w.queue, room);
    if (!item) {
        qlog_limited(LOG_WARNING, "dropped a datagram: the queue to the control thread is full");
        view_count_drop(w, drop_reason::control_queue_full);
        return -1;
    }
    item->now = in.now;
    item->socket = in.socket;
    item->sender_len = in.sender_len <= sizeof item->sender ? in.sender_len : 0;
    std::memcpy(&item->sender, in.sender, item->sender_len);
    item->order_key = in.comm;
    item->encrypted = in.encrypted;
    item->community = in.comm ? view_name_of(*in.comm) : std::array<char, 20>{};
    item->key_used = in.key_used;
    item->stamp = in.stamp;
    item->trailer_check = in.trailer_check;
    item->checked_digest = in.checked_digest;
    item->checked_len = static_cast<uint32_t>(in.checked_len);
    item->len = static_cast<uint32_t>(in.len);
    std::memcpy(item->data, in.buf, in.len);
    control_queue_commit(*w.queue, in.comm);
    in.queued = true;
    return 0;
}

// Nothing of the configuration shapes the state yet: the worker reads its
// own copy (relay_worker::config) as it goes.
worker_path* worker_path_create(const worker_config&) {
    auto* p = new (std::nothrow) worker_path();
    if (!p) return nullptr;
    p->fan_out = fan_out_new();
    p->tx = tx_queue_new();
    p->rx = rx_batch_new();
    if (!p->fan_out || !p->tx || !p->rx) {
        worker_path_destroy(p);
        return nullptr;
    }
    return p;
}

void worker_path_destroy(worker_path* p) {
    if (!p) return;
    fan_out_free(p->fan_out);
    tx_queue_free(p->tx);
    rx_batch_free(p->rx);
    delete p;
}

int worker_drain(relay_worker& w, int sock, int64_t now) {
    worker_path& p = *w.path;
    rx_batch& b = *p.rx;
    const int n = rx_batch_receive(b, sock, true);
    if (n <= 0) return n;
    p.federation = view_community_by_name(*w.view, w.config.federation_name.data());
    const uint64_t pushed = control_queue_pushed(*w.queue);
    const uint32_t noted = w.notes ? w.notes->head.load(std::memory_order_relaxed) : 0;
    // The slots hold their datagrams until the flush, so relayed frames
    // leave from where they lie.
    const auto* first = reinterpret_cast<const uint8_t*>(&b.slots[0]);
    tx_queue_open(*p.tx, first, first + sizeof b.slots);
    for (int i = 0; i < n; ++i) {
        const unsigned behind = static_cast<unsigned>(n - 1 - i);
        p.backlog = behind > 0 || n == static_cast<int>(RX_BATCH) ? behind + 1 : 0;
        const mmsghdr& m = b.msgs[i];
        if (m.msg_len == 0) continue;
        process(w, b.slots[i].data(), m.msg_len, reinterpret_cast<const sockaddr*>(&b.senders[i]),
                m.msg_hdr.msg_namelen, sock, now);
    }
    p.backlog = 0;
    tx_queue_close(*p.tx, w.counters);
    p.federation = nullptr;
    const bool posted = w.notes && w.notes->head.load(std::memory_order_relaxed) != noted;
    if ((control_queue_pushed(*w.queue) != pushed || posted) && w.control_wake_fd >= 0)
        control_wake(w.control_wake_fd);
    return n;
}
