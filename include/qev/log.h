// Log lines and the text forms of addresses.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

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
