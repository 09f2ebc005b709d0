// The control thread's side of the queue from the relay workers: each
// handed-over datagram resumes on the table path where the worker's intake
// left it.
#pragma once

#include "qev/control_queue.h"
#include "qev/sn_context.h"

// Items taken from one worker's queue in one pass of the control loop, at
// most: as many as the loop once took from its main socket.
constexpr std::size_t CONTROL_ITEMS_PER_PASS = 64;

// Handles one item on the table path, its replies leaving through the
// worker's socket it arrived on. A plain header is taken in again from the
// start, as the main socket's datagrams always were. An encrypted one, in
// plain form already, resumes with its community found by name (dropped as
// unknown_community when it is gone, as no_matching_keys when it has locked
// itself to plain headers since): an undecided community is locked to
// encrypted headers, its hit counted, and the intake's results taken over.
void control_resume(sn_context& ctx, const control_item& item);

// Takes at most `max` items of `q` through control_resume, sends what they
// sent in one go, then pops them; true when more were left waiting.
bool control_resume_queued(sn_context& ctx, control_queue& q, std::size_t max);
