// Long management replies in slices, and the bounds on management's share
// of the loop (see the header for why).
#include "qev/management_replies.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

namespace {

constexpr uint64_t ROW = MGMT_SKIPS_PER_ROW;

void free_replies(mgmt_replies* s) {
    delete s;
}

// When a record entered its table's walk order. Every peer table numbers
// its records as they enter (edge_hooks); the community table numbers all
// but the federation, which is 0 and is never removed.
uint64_t seq_of(const community_entry& c) {
    return c.block_seq;
}
uint64_t seq_of(const peer_entry& e) {
    return e.walk_seq;
}
std::string_view key_of(const community_entry& c) {
    return community_key{}(c);
}
std::string_view key_of(const peer_entry& e) {
    return bytes_key<&peer_entry::mac>{}(e);
}

template <class Table>
void hold(mgmt_walk_place& p, const Table& t, typename Table::iterator it) {
    if (it == t.end()) {
        p.state = mgmt_walk_place::AT_END;
        return;
    }
    const std::string_view key = key_of(*it);
    p.state = mgmt_walk_place::AT_RECORD;
    p.key_len = static_cast<uint8_t>(std::min(key.size(), p.key.size()));
    std::memcpy(p.key.data(), key.data(), p.key_len);
    p.seq = seq_of(*it);
}

// The record the place names, found by its key; when it has gone (or its
// key now names another record) the walk starts over and passes over the
// records that entered before it. `same` tells whether the place's record
// (or the start) was found as it was.
template <class Table>
typename Table::iterator resolve(const Table& t, mgmt_walk_place& p, bool& same) {
    same = true;
    if (p.state == mgmt_walk_place::AT_START) return t.begin();
    if (p.state == mgmt_walk_place::AT_END) return t.end();
    auto* record = t.find(std::string_view(p.key.data(), p.key_len));
    if (record && seq_of(*record) == p.seq) return t.iterator_to(record);
    same = false;
    p.from_seq = p.skipping ? std::max(p.from_seq, p.seq) : p.seq;
    p.skipping = true;
    p.state = mgmt_walk_place::AT_START;
    return t.begin();
}

// Moves past the records that entered before the place's from_seq; false
// when the pass's share ran out first (the place then holds where to go on).
template <class Table>
bool pass_over_older(mgmt_replies& s, const Table& t, mgmt_walk_place& p, typename Table::iterator& it) {
    while (p.skipping && it != t.end() && seq_of(*it) < p.from_seq) {
        if (s.units_left < ROW) {
            hold(p, t, it);
            return false;
        }
        --s.units_left;
        ++it;
    }
    p.skipping = false;
    return true;
}

// The current community's edges from the cursor on; false when the share
// ran out before the last.
bool walk_edges(mgmt_replies& s, mgmt_reply& r, const community_entry& c) {
    mgmt_walk_cursor& cur = r.cursor;
    bool same;
    auto it = resolve(c.edges, cur.edge, same);
    if (!pass_over_older(s, c.edges, cur.edge, it)) return false;
    for (; it != c.edges.end(); ++it) {
        if (s.units_left < ROW) {
            hold(cur.edge, c.edges, it);
            return false;
        }
        r.rows->edge(r, c, *it, ++cur.number);
    }
    return true;
}

void enter_next_community(mgmt_walk_cursor& cur) {
    cur.community_shown = false;
    cur.edge = mgmt_walk_place{};
    cur.number = 0;
}

// Sends r's rows from its cursor on until the reply ends (true) or the
// pass's share runs out (false). Within a slice nothing but these sends
// happens, so the iterators live only here.
bool run_slice(mgmt_replies& s, mgmt_reply& r) {
    const community_table& communities = r.req.ctx->communities;
    mgmt_walk_cursor& cur = r.cursor;
    for (;;) {
        if (s.units_left < ROW) return false;
        bool same;
        auto it = resolve(communities, cur.community, same);
        if (!same) enter_next_community(cur);
        if (!pass_over_older(s, communities, cur.community, it)) return false;
        if (it == communities.end()) break;
        hold(cur.community, communities, it);
        if (!cur.community_shown) {
            if (r.rows->community) r.rows->community(r, *it);
            cur.community_shown = true;
            ++r.communities_sent;
        }
        if (r.rows->edge && !walk_edges(s, r, *it)) return false;
        ++it;
        hold(cur.community, communities, it);
        enter_next_community(cur);
    }
    if (r.rows->finish) r.rows->finish(r);
    return true;
}

unsigned rows_of(const mgmt_budgets& b, bool relay_behind) {
    return relay_behind ? b.rows_per_busy_pass : b.rows_per_pass;
}

void release(mgmt_reply& r) {
    r.rows = nullptr;
}

}  // namespace

mgmt_replies& mgmt_replies_of(sn_context& ctx) {
    if (!ctx.mgmt) {
        ctx.mgmt = module_state<mgmt_replies>(new mgmt_replies(), free_replies);
        ctx.mgmt->units_left = ctx.mgmt->budgets.rows_per_pass * ROW;
    }
    return *ctx.mgmt;
}

bool mgmt_take_request(mgmt_replies& s, int64_t now, bool write) {
    if (now != s.window_second) {
        s.window_second = now;
        s.window_requests = 0;
    }
    if (s.window_requests < UINT32_MAX) ++s.window_requests;
    return write || s.window_requests <= s.budgets.requests_per_second;
}

bool mgmt_reply_slot_free(const mgmt_replies& s) {
    const unsigned n = std::min<unsigned>(s.budgets.replies_in_flight, MGMT_REPLIES_IN_FLIGHT);
    for (unsigned i = 0; i < n; ++i)
        if (!s.slots[i].rows) return true;
    return false;
}

void mgmt_request_arrives(mgmt_replies& s) {
    if (!s.in_pass) s.units_left = rows_of(s.budgets, false) * ROW;
}

void mgmt_charge_row(mgmt_replies& s) {
    s.units_left -= std::min(s.units_left, ROW);
}

bool mgmt_start_walk(mgmt_request& req, const mgmt_walk_rows& rows) {
    mgmt_replies* s = req.replies;
    mgmt_reply* slot = nullptr;
    if (s) {
        const unsigned n = std::min<unsigned>(s->budgets.replies_in_flight, MGMT_REPLIES_IN_FLIGHT);
        for (unsigned i = 0; i < n && !slot; ++i)
            if (!s->slots[i].rows) slot = &s->slots[i];
    }
    if (!slot) {
        // Nothing to hold it: the whole reply now, as a pass of unbounded share.
        mgmt_replies whole;
        whole.units_left = UINT64_MAX;
        mgmt_reply r;
        r.rows = &rows;
        mgmt_request_copy(r.req, req);
        r.req.replies = nullptr;
        r.now = req.now;
        return run_slice(whole, r);
    }
    *slot = mgmt_reply{};
    slot->rows = &rows;
    mgmt_request_copy(slot->req, req);
    slot->now = req.now;
    if (!run_slice(*s, *slot)) return false;
    release(*slot);
    return true;
}

void mgmt_begin_pass(sn_context& ctx, bool relay_behind) {
    mgmt_replies& s = mgmt_replies_of(ctx);
    s.units_left = rows_of(s.budgets, relay_behind) * ROW;
    s.in_pass = true;
}

bool mgmt_continue_replies(sn_context& ctx, int64_t now) {
    if (!ctx.mgmt) return false;
    mgmt_replies& s = *ctx.mgmt;
    unsigned waiting = 0;
    for (const mgmt_reply& r : s.slots) waiting += r.rows != nullptr;
    // Each reply under way gets an even part of what the pass has left;
    // what one leaves goes to those after it, and the one that goes first
    // changes from pass to pass.
    const unsigned first = s.next_slot;
    s.next_slot = (s.next_slot + 1) % MGMT_REPLIES_IN_FLIGHT;
    for (unsigned k = 0; k < MGMT_REPLIES_IN_FLIGHT && waiting > 0; ++k) {
        mgmt_reply& r = s.slots[(first + k) % MGMT_REPLIES_IN_FLIGHT];
        if (!r.rows) continue;
        const uint64_t part = s.units_left / waiting;
        const uint64_t rest = s.units_left - part;
        s.units_left = part;
        r.now = now;
        if (run_slice(s, r)) release(r);
        s.units_left += rest;
        --waiting;
    }
    s.in_pass = false;
    for (const mgmt_reply& r : s.slots)
        if (r.rows) return true;
    return false;
}
