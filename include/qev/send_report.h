// The log lines and counters of a send's outcome, the same whichever
// thread's queue sent it: the control thread counts into the context's
// counters, a relay worker into its own.
#pragma once

#include <cstddef>

#include "qev/counters.h"
#include "qev/tx_queue.h"

// Whether a send result says the whole message went out.
inline bool sent_in_full(long result, std::size_t len) {
    return result >= 0 && static_cast<unsigned long>(result) == len;
}

// The debug line of a sendto's result, or the error pair of a failed one.
void log_sendto(long result, int err);

// The outcome of a send: `result` is what the system said of a datagram of
// len bytes, err its error number. A send in full adds 1 to the note's
// `counts` counter too. A tx_report_fn.
void send_report(sn_counters& counters, const tx_note& note, std::size_t len, long result, int err);

// A peer that cannot be reached (no socket of its family): reported as a
// send that failed at once.
void send_unreachable(sn_counters& counters, const tx_note& note, std::size_t len);
