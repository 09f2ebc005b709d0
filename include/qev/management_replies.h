// Management's share of the main loop: long replies (rows that walk the
// community and edge tables) go out in slices across loop passes, a few at a
// time, and requests beyond a budget per second are refused with one row.
//
// The one thread that runs the loop also serves the management port, so
// whatever a reply costs the relay waits for. A reply of 20,000 edges sent in
// one go held the loop for tens of milliseconds, long enough for the main
// socket's buffer to overflow, and a flood of such requests kept the
// management socket so full that a stop among them was lost. Hence:
//   - a pass spends at most MGMT_ROWS_PER_PASS rows on management (a count,
//     not a clock: a row is one formatted datagram and its send, 3.4 to 3.9
//     us here by bench/mgmt_bench.cpp, so a pass of 256 rows takes about
//     1 ms, well under 2), and MGMT_ROWS_PER_BUSY_PASS when a main socket
//     had more waiting than one batch, so that the relay keeps most of a
//     loaded loop;
//   - a reply that does not fit keeps its place in the tables by key and
//     sequence number, never by pointer, so that records removed between two
//     slices (a purge, a reload) are skipped and nothing dangles;
//   - at most MGMT_REPLIES_IN_FLIGHT such replies are under way; another
//     request for one is answered with the error row "busy";
//   - reads beyond MGMT_REQUESTS_PER_SECOND in one second are answered
//     "busy" as well; writes are always carried out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "qev/management.h"
#include "qev/sn_context.h"

constexpr unsigned MGMT_ROWS_PER_PASS = 256;
constexpr unsigned MGMT_ROWS_PER_BUSY_PASS = 32;
// Passing over records without sending (after the record a reply was at has
// gone) costs one row per this many records.
constexpr unsigned MGMT_SKIPS_PER_ROW = 16;
constexpr unsigned MGMT_REPLIES_IN_FLIGHT = 4;
constexpr unsigned MGMT_REQUESTS_PER_SECOND = 200;

// The bounds in force; tests make them small.
struct mgmt_budgets {
    unsigned rows_per_pass = MGMT_ROWS_PER_PASS;
    unsigned rows_per_busy_pass = MGMT_ROWS_PER_BUSY_PASS;
    unsigned replies_in_flight = MGMT_REPLIES_IN_FLIGHT;  // at most MGMT_REPLIES_IN_FLIGHT
    unsigned requests_per_second = MGMT_REQUESTS_PER_SECOND;
};

// A place in the walk order of a table, held without any pointer into it:
// the key and sequence number (when it entered the walk order) of the next
// record to visit, or the start or the end. When that record has gone, the
// walk goes on from the first record in walk order that entered the table
// no earlier than it (`from_seq`); while the order is the order of arrival,
// that is the record that followed it.
struct mgmt_walk_place {
    enum : uint8_t { AT_START, AT_RECORD, AT_END } state = AT_START;
    uint8_t key_len = 0;
    bool skipping = false;  // passing over records that entered before from_seq
    std::array<char, COMMUNITY_NAME_SIZE> key{};  // a community name or a MAC address
    uint64_t seq = 0;
    uint64_t from_seq = 0;
};

struct mgmt_walk_cursor {
    mgmt_walk_place community;
    bool community_shown = false;  // the current community's own rows are sent
    mgmt_walk_place edge;
    unsigned number = 0;  // edge rows of the current community so far
};

struct mgmt_reply;

// The rows of one kind of long reply. Each callback sends its rows and
// charges them (mgmt_send_row does so, or mgmt_charge_row); a callback left
// nullptr sends nothing, and without `edge` no community's edges are walked.
struct mgmt_walk_rows {
    void (*community)(mgmt_reply& r, const community_entry& c);
    void (*edge)(mgmt_reply& r, const community_entry& c, const peer_entry& e, unsigned number);
    void (*finish)(mgmt_reply& r);  // after the last community
};

// A long reply under way.
struct mgmt_reply {
    const mgmt_walk_rows* rows = nullptr;  // nullptr: a free slot
    mgmt_request req;  // a copy of the request: where the rows go, its tag and command word
    int64_t now = 0;   // the time of the pass that sends the current slice
    unsigned communities_sent = 0;
    mgmt_walk_cursor cursor;
};

struct mgmt_replies {
    mgmt_budgets budgets;
    std::array<mgmt_reply, MGMT_REPLIES_IN_FLIGHT> slots;
    unsigned next_slot = 0;  // where the next pass starts, so that each reply gets its turn first
    // What the current pass has left, in skips (a row is MGMT_SKIPS_PER_ROW).
    uint64_t units_left = 0;
    bool in_pass = false;
    int64_t window_second = INT64_MIN;
    unsigned window_requests = 0;
};

// The state, in sn_context::mgmt; made on first use.
mgmt_replies& mgmt_replies_of(sn_context& ctx);

// Counts a request of the second `now`; false for a read beyond the budget
// of that second (the caller answers "busy"). Writes are counted and always
// taken.
bool mgmt_take_request(mgmt_replies& s, int64_t now, bool write);
bool mgmt_reply_slot_free(const mgmt_replies& s);
// A request begins: outside the loop's passes (a caller without a loop) it
// has a pass of its own.
void mgmt_request_arrives(mgmt_replies& s);
// One row sent: charged against the current pass.
void mgmt_charge_row(mgmt_replies& s);

// Starts a long reply to req: takes a slot and sends what fits into the
// current pass. True when the reply is complete (`finish` has run). Without
// reply state, or with every slot taken (callers check first), the whole
// reply goes out at once.
bool mgmt_start_walk(mgmt_request& req, const mgmt_walk_rows& rows);

// The loop's side: the share of a pass, relay_behind when a main socket had
// more waiting than one batch; then, after the pass's requests, the slices
// of the replies under way within what is left. True while replies remain.
void mgmt_begin_pass(sn_context& ctx, bool relay_behind);
bool mgmt_continue_replies(sn_context& ctx, int64_t now);
