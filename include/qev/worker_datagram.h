// Inside the view path (worker_path.h): the worker's scratch and what its
// intake learned of one datagram, shared by the path's modules (intake,
// relay, queries). Nothing here reaches the tables but through the view.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "qev/control_queue.h"
#include "qev/relay_frame.h"
#include "qev/relay_view.h"
#include "qev/relay_worker.h"
#include "qev/sender_memory.h"
#include "qev/timestamp.h"
#include "qev/tx_queue.h"
#include "qev/wire.h"

struct fan_out_state;
struct rx_batch;

struct worker_path {
    sender_memory senders{};
    junk_budget junk{};
    fan_out_state* fan_out = nullptr;
    tx_queue* tx = nullptr;
    rx_batch* rx = nullptr;
    // How many datagrams were waiting after the one in hand (the intake's
    // "loop behind").
    uint32_t backlog = 0;
    // The federation's view record for the batch under way (nullptr: none).
    const rv_community* federation = nullptr;
};

// What the view path's intake learned about one datagram; lives for one
// datagram.
struct view_intake : datagram_intake<const rv_community, const rv_edge> {
    bool encrypted = false;  // the header came encrypted
    bool queued = false;     // handed to the control thread, which counts its hit then
};

// ---- shared by the modules ----

inline void view_count_drop(relay_worker& w, drop_reason reason) {
    ++w.counters.drops[static_cast<std::size_t>(reason)];
}
// The community of a header's 20-byte name field, or nullptr.
inline const rv_community* view_community_by_name(const relay_view& v, const char* name) {
    return relay_view_find_community(v, std::string_view(name, strnlen(name, 20)));
}
// A community's name as a header's 20-byte field holds it.
inline std::array<char, 20> view_name_of(const rv_community& c) {
    std::array<char, 20> name{};
    std::memcpy(name.data(), c.name, c.name_len < name.size() ? c.name_len : name.size());
    return name;
}

// ---- worker_trial.cpp ----

// The community whose keys open the encrypted header of `in` (the trial
// decryption of the context's intake over the view's probe list): 0 found,
// the header in plain form; 1 found in a community whose header mode is
// not fixed yet (to be handed over); -1 dropped (counted). The hit of the
// community's keys is the caller's to count once it knows who handles it.
int view_attach_encrypted(relay_worker& w, view_intake& in);

// ---- worker_intake.cpp ----

// Hands the datagram to the control thread (in.queued), in the room of the
// queue its kind may take (control_queue.h); 0, or -1 when that is full
// (dropped, counted).
int view_hand_over(relay_worker& w, view_intake& in, control_room room);

// ---- worker_relay.cpp ----

int view_handle_packet(relay_worker& w, view_intake& in, const msg_packet& pkt, std::size_t payload_at);
int view_handle_register(relay_worker& w, view_intake& in, const msg_register& reg);
// The view-keys form of encrypt_dynamic: seals with the community's dynamic
// pair and a fresh stamp (or `stamp`) when it uses encrypted headers and
// has that pair.
void view_seal_dynamic(const rv_community& comm, uint8_t* buf, std::size_t header_len, std::size_t packet_len,
                       const uint64_t* digest = nullptr, time_stamp stamp = 0);
// A datagram back to where `in` came from, through the socket it came on.
void view_reply(relay_worker& w, const view_intake& in, const uint8_t* data, std::size_t len);

// ---- worker_queries.cpp ----

// Whether a QUERY_PEER is one the worker answers: in a community of the
// view, a PING (target nullptr) or a query whose target is in the view
// (its destination in `target`).
bool view_query_answerable(const view_intake& in, const msg_query_peer& query, const rv_destination*& target);
// Answers it: a PONG to a PING (target nullptr), else a PEER_INFO about
// the target. 0.
int view_handle_query_peer(relay_worker& w, view_intake& in, const msg_query_peer& query,
                           const rv_destination* target);
