// Log lines and the text forms of addresses.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "qev/wire_types.h"

constexpr int LOG_ERROR = 0;
constexpr int LOG_WARNING = 1;
constexpr int LOG_NORMAL = 2;
constexpr int LOG_INFO = 3;
constexpr int LOG_DEBUG = 4;

// Process-wide verbosity: a message is written when its level is at most this.
extern std::atomic<int> traceLevel;

// The stream log lines go to; standard output unless a test sets another.
extern FILE* log_output;

// Set when the stream is the journal's: every line then begins with the
// syslog priority of its level ("<3>" for errors up to "<7>" for debug), so
// that the journal can filter by priority. Chosen once, before any thread
// but the main one exists.
extern bool log_priority_prefix;

// Whether out is the stream that JOURNAL_STREAM ("device:inode", nullptr
// when unset) names.
bool stream_is_journal(FILE* out, const char* journal_stream);

// Error and warning lines written so far, and the lines of other levels
// that were counted with them.
unsigned log_problems_written();
// Counts the line just logged as a problem, whatever its level.
void log_count_problem();

void log_message(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Logs with the issuing source position. The level is compared before
// anything else, so the arguments of a suppressed message are not evaluated.
#define qlog(level, ...)                                                   \
    do {                                                                   \
        if ((level) <= traceLevel.load(std::memory_order_relaxed))         \
            log_message((level), __FILE__, __LINE__, __VA_ARGS__);         \
    } while (0)

// ---- lines that received datagrams cause ----
//
// Anyone can send us datagrams, and some kinds (an expired TTL, an unknown
// message type, a REGISTER to a group address, a failed send of a fan-out)
// cost a log line each: a flood of them would fill the disk. The lines of
// such a call site go through qlog_limited, which at the default verbosity
// lets LOG_LIMIT_LINES of them a second through and counts the rest. The
// count comes out as one line of the same level and source position,
// "<n> similar messages suppressed: <format>", where <format> is the site's
// format text as written in the source (its arguments differ from line to
// line; the lines that did pass show them): at the latest LOG_LIMIT_REPORT_MS
// after the first line it counts while the flood lasts, and once the site
// has held nothing back for LOG_LIMIT_QUIET_MS after it stops (at the site's
// next call or at log_limit_flush, which the main loop calls every pass).
// Above the default verbosity (-v) nothing is held back.
//
// This departs on purpose from the rule that every dropped datagram is
// explained by a log line of its own: under a flood most are explained only
// by the count (the drop counters still count every one).
constexpr uint32_t LOG_LIMIT_LINES = 10;
constexpr int64_t LOG_LIMIT_WINDOW_MS = 1000;
constexpr int64_t LOG_LIMIT_REPORT_MS = 10000;
constexpr int64_t LOG_LIMIT_QUIET_MS = 2000;

// The state of one call site: of fixed size, in static storage, never
// allocated, one per process, so the limit holds for the whole supernode
// whichever thread logs. The counts are kept under the site's lock, so the
// resolver thread (or any other) may log through the same site.
struct log_limit_site {
    constexpr log_limit_site(int site_level, const char* site_file, int site_line, const char* site_format)
        : level(site_level), file(site_file), line(site_line), format(site_format) {}
    log_limit_site(const log_limit_site&) = delete;
    log_limit_site& operator=(const log_limit_site&) = delete;

    const int level;
    const char* const file;
    const int line;
    const char* const format;

    std::mutex lock;
    int64_t window_end = INT64_MIN;  // on the limiter's clock, in ms
    uint32_t window_lines = 0;       // lines let through in the window
    uint32_t held = 0;               // lines held back since the last count
    int64_t first_held = 0;
    int64_t last_held = 0;
    // Once the site has held a line back it is on the list that
    // log_limit_flush walks (linked through `next`, never taken off).
    std::atomic<bool> listed{false};
    log_limit_site* next = nullptr;
};

// Whether the site's line is to be written now. Writes the site's pending
// count first when it is due. Held-back lines cost a clock read and the
// site's lock; their arguments are never evaluated.
bool log_limit_admit(log_limit_site& site);
// Writes every pending count that is due (all of them above the default
// verbosity).
void log_limit_flush();
// The limiter's clock in milliseconds on any steady scale; nullptr puts back
// the system's monotonic clock. For tests.
using log_limit_clock = int64_t (*)();
void log_limit_use_clock(log_limit_clock clock);

// qlog for lines that received datagrams cause: the same line, limited per
// call site as described above.
#define qlog_limited(level, format, ...)                                                             \
    do {                                                                                             \
        if ((level) <= traceLevel.load(std::memory_order_relaxed)) {                                 \
            static constinit log_limit_site qlog_site_{(level), __FILE__, __LINE__, (format)};       \
            if (log_limit_admit(qlog_site_))                                                         \
                log_message((level), __FILE__, __LINE__, (format)__VA_OPT__(, ) __VA_ARGS__);        \
        }                                                                                            \
    } while (0)

constexpr std::size_t MAC_TEXT_SIZE = 32;
constexpr std::size_t SOCK_TEXT_SIZE = 64;
constexpr std::size_t IPV4_TEXT_SIZE = 20;

using mac_text_buf = char[MAC_TEXT_SIZE];
using sock_text_buf = char[SOCK_TEXT_SIZE];
using ipv4_text_buf = char[IPV4_TEXT_SIZE];

// "%02X:%02X:%02X:%02X:%02X:%02X" into a 32-byte buffer; returns buf.
char* mac_to_text(char* buf, const mac_address& mac);
// Reads "hh:hh:hh:hh:hh:hh" (any separator); never reads past the text's end.
int text_to_mac(mac_address& mac, const char* text);
// "a.b.c.d:port" or "[v6]:port" into a 64-byte buffer; returns buf, or
// nullptr (writing nothing) when buf is nullptr.
char* sock_to_text(char* buf, const wire_sock* sock);
// "a.b.c.d/p" of a host-order address into a 20-byte buffer; returns buf.
char* ipv4_prefix_to_text(char* buf, uint32_t addr, uint8_t prefix);
