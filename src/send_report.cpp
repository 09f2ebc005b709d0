// The log lines and counters of a send's outcome (send_report.h).
#include "qev/send_report.h"

#include <cerrno>
#include <cstring>

#include "qev/log.h"

namespace {

// One copy of a broadcast; `what` names the kind of peer in the log lines.
void report_multicast(sn_counters& counters, const tx_note& note, const char* what, std::size_t len,
                      long result, int err) {
    sock_text_buf sock_text;
    mac_text_buf mac_text;
    if (sent_in_full(result, len)) {
        ++counters.broadcast;
        qlog(LOG_DEBUG, "multicast %lu to %s[%s] %s", static_cast<unsigned long>(len), what,
             sock_to_text(sock_text, &note.peer), mac_to_text(mac_text, note.mac));
    } else {
        ++counters.errors;
        qlog_limited(LOG_WARNING, "multicast %lu to %s[%s] %s failed %s", static_cast<unsigned long>(len), what,
             sock_to_text(sock_text, &note.peer), mac_to_text(mac_text, note.mac), std::strerror(err));
    }
}

void report_unicast(sn_counters& counters, const tx_note& note, std::size_t len, long result, int err) {
    sock_text_buf sock_text;
    mac_text_buf mac_text;
    if (sent_in_full(result, len)) {
        ++counters.fwd;
        qlog(LOG_DEBUG, "unicast %lu to [%s] %s", static_cast<unsigned long>(len),
             sock_to_text(sock_text, &note.peer), mac_to_text(mac_text, note.mac));
        return;
    }
    ++counters.errors;
    qlog_limited(LOG_ERROR, "unicast %lu to [%s] %s FAILED (%d: %s)", static_cast<unsigned long>(len),
         sock_to_text(sock_text, &note.peer), mac_to_text(mac_text, note.mac), err,
         std::strerror(err));
}

}  // namespace

void log_sendto(long result, int err) {
    if (result >= 0) {
        qlog(LOG_DEBUG, "sendto sent=%d to ", static_cast<int>(result));
        return;
    }
    // Operators grep for this exact pair of lines; this platform has no
    // WSAGetLastError, so the second shows errno again.
    qlog_limited(LOG_ERROR, "sendto failed (%d) %s", err, std::strerror(err));
    qlog_limited(LOG_ERROR, "WSAGetLastError(): %u", static_cast<unsigned>(err));
}

void send_unreachable(sn_counters& counters, const tx_note& note, std::size_t len) {
    switch (note.kind) {
    case tx_kind::unicast: report_unicast(counters, note, len, -1, EAFNOSUPPORT); break;
    case tx_kind::multicast_edge: report_multicast(counters, note, "", len, -1, EAFNOSUPPORT); break;
    case tx_kind::multicast_supernode:
        report_multicast(counters, note, "supernode ", len, -1, EAFNOSUPPORT);
        break;
    case tx_kind::datagram: break;
    }
}

void send_report(sn_counters& counters, const tx_note& note, std::size_t len, long result, int err) {
    log_sendto(result, err);
    switch (note.kind) {
    case tx_kind::datagram: break;
    case tx_kind::unicast: report_unicast(counters, note, len, result, err); break;
    case tx_kind::multicast_edge: report_multicast(counters, note, "", len, result, err); break;
    case tx_kind::multicast_supernode:
        report_multicast(counters, note, "supernode ", len, result, err);
        break;
    }
    // Counted where the outcome is known: a queued send only at the flush.
    if (note.counts != relayed::none && sent_in_full(result, len))
        ++counters.relayed[static_cast<std::size_t>(note.counts)];
}
