// Log lines and the text forms of addresses.
#include "qev/log.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

#include <time.h>

#include <sys/stat.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

std::atomic<int> traceLevel{LOG_NORMAL};
FILE* log_output = nullptr;
bool log_priority_prefix = false;

namespace {
std::atomic<unsigned> problems_written{0};
}

unsigned log_problems_written() {
    return problems_written.load();
}

void log_count_problem() {
    problems_written.fetch_add(1);
}

bool stream_is_journal(FILE* out, const char* journal_stream) {
    if (!out || !journal_stream) return false;
    unsigned long long dev = 0, ino = 0;
    char rest = 0;
    if (std::sscanf(journal_stream, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
    struct stat st {};
    if (fstat(fileno(out), &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

namespace {

constexpr std::size_t LOG_TIME_SIZE = 32;
constexpr std::size_t LOG_MESSAGE_SIZE = 1024;
// One byte below the buffer size: a long message keeps 1022 characters.
constexpr std::size_t LOG_MESSAGE_LIMIT = LOG_MESSAGE_SIZE - 1;
constexpr std::size_t LOG_LINE_SIZE = 1280;

// syslog's priorities: err, warning, notice, info, debug.
const char* priority_prefix(int level) {
    static const char* const prefixes[] = {"<3>", "<4>", "<5>", "<6>"};
    if (level <= LOG_ERROR) return prefixes[0];
    return level < LOG_DEBUG ? prefixes[level] : "<7>";
}

const char* level_prefix(int level) {
    switch (level) {
    case LOG_ERROR:
        return "ERROR: ";
    case LOG_WARNING:
        return "WARNING: ";
    default:
        return "";
    }
}

// The part of a source path after its rightmost separator. The first
// character is never looked at, so "/x.cpp" stays as it is.
const char* short_file_name(const char* file) {
    if (!file) return "";
    std::size_t len = std::strlen(file);
    for (std::size_t i = len; i > 1; --i) {
        char c = file[i - 1];
        if (c == '/' || c == '\\') return file + i;
    }
    return file;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads up to two hexadecimal digits at *p, stopping at the first other
// character or at the terminator, and moves *p past the two-character group
// (or to the terminator when the text ends inside it).
uint8_t read_hex_pair(const char*& p) {
    unsigned value = 0;
    bool digits = true;
    for (int i = 0; i < 2 && *p; ++i, ++p) {
        int d = hex_digit(*p);
        if (d < 0) digits = false;
        if (digits) value = value * 16 + static_cast<unsigned>(d);
    }
    return static_cast<uint8_t>(value);
}

}  // namespace

void log_message(int level, const char* file, int line, const char* format, ...) {
    if (!log_output) log_output = stdout;
    if (level > traceLevel.load(std::memory_order_relaxed)) return;
    if (level <= LOG_WARNING) problems_written.fetch_add(1);

    char time_text[LOG_TIME_SIZE] = {0};
    std::time_t now = std::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local)) std::strftime(time_text, sizeof time_text, "%d/%b/%Y %H:%M:%S", &local);

    char message[LOG_MESSAGE_SIZE] = {0};
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, LOG_MESSAGE_LIMIT, format, args);
        va_end(args);
    }
    std::size_t len = std::strlen(message);
    while (len > 0 && message[len - 1] == '\n') message[--len] = '\0';

    char composed[LOG_LINE_SIZE];
    std::snprintf(composed, sizeof composed, "%s [%s:%d] %s%s", time_text, short_file_name(file), line,
                  level_prefix(level), message);

    // One formatted write per line keeps the lines of the two threads apart.
    std::fprintf(log_output, "%s%s\n", log_priority_prefix ? priority_prefix(level) : "", composed);
    std::fflush(log_output);
}

// ---- the limit on lines that received datagrams cause ----

namespace {

int64_t monotonic_ms() {
    timespec ts{};
#ifdef CLOCK_MONOTONIC_COARSE
    // A few milliseconds of resolution are plenty for 1-s windows, and the
    // coarse clock is read without a system call.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
#else
    clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::atomic<log_limit_clock> limit_clock{nullptr};
// Sites that have held lines back, newest first.
std::atomic<log_limit_site*> listed_sites{nullptr};

int64_t limit_now() {
    const log_limit_clock clock = limit_clock.load(std::memory_order_acquire);
    return clock ? clock() : monotonic_ms();
}

bool limiting() {
    return traceLevel.load(std::memory_order_relaxed) <= LOG_NORMAL;
}

// The count of held-back lines if it is to be written now, which starts the
// count again; 0 otherwise. With the site's lock held.
uint32_t take_due_count(log_limit_site& s, int64_t now, bool all) {
    if (s.held == 0) return 0;
    // A clock that went back counts as time enough.
    const bool due = all || now - s.first_held >= LOG_LIMIT_REPORT_MS || now - s.last_held >= LOG_LIMIT_QUIET_MS ||
                     now < s.last_held;
    if (!due) return 0;
    const uint32_t n = s.held;
    s.held = 0;
    return n;
}

void write_count(const log_limit_site& s, uint32_t n) {
    if (n) log_message(s.level, s.file, s.line, "%u similar messages suppressed: %s", n, s.format);
}

// Puts the site on the flush list, once; the list is only ever pushed to.
void list_site(log_limit_site& s) {
    bool expected = false;
    if (!s.listed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
    log_limit_site* head = listed_sites.load(std::memory_order_relaxed);
    do {
        s.next = head;
    } while (!listed_sites.compare_exchange_weak(head, &s, std::memory_order_release, std::memory_order_relaxed));
}

}  // namespace

void log_limit_use_clock(log_limit_clock clock) {
    limit_clock.store(clock, std::memory_order_release);
}

bool log_limit_admit(log_limit_site& s) {
    const bool limit = limiting();
    const int64_t now = limit ? limit_now() : 0;
    uint32_t count = 0;
    bool pass = true;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!limit) {
            count = take_due_count(s, now, true);
        } else {
            if (now >= s.window_end || now < s.window_end - LOG_LIMIT_WINDOW_MS) {
                s.window_end = now + LOG_LIMIT_WINDOW_MS;
                s.window_lines = 0;
            }
            pass = s.window_lines < LOG_LIMIT_LINES;
            if (pass) {
                ++s.window_lines;
            } else {
                if (s.held++ == 0) s.first_held = now;
                s.last_held = now;
            }
            count = take_due_count(s, now, false);
        }
    }
    if (!pass) list_site(s);
    write_count(s, count);
    return pass;
}

void log_limit_flush() {
    log_limit_site* s = listed_sites.load(std::memory_order_acquire);
    if (!s) return;
    const bool all = !limiting();
    const int64_t now = limit_now();
    for (; s; s = s->next) {
        uint32_t count = 0;
        {
            std::lock_guard<std::mutex> guard(s->lock);
            count = take_due_count(*s, now, all);
        }
        write_count(*s, count);
    }
}

char* mac_to_text(char* buf, const mac_address& mac) {
    std::snprintf(buf, MAC_TEXT_SIZE, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return buf;
}

int text_to_mac(mac_address& mac, const char* text) {
    mac.fill(0);
    if (!text) return 0;
    const char* p = text;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (i > 0 && *p) ++p;  // the separator, whatever it is
        mac[i] = read_hex_pair(p);
    }
    return 0;
}

char* sock_to_text(char* buf, const wire_sock* sock) {
    if (!buf) return nullptr;
    std::memset(buf, 0, SOCK_TEXT_SIZE);
    if (!sock) return buf;
    if (sock->family == SOCK_FAMILY_IPV6) {
        char addr_text[INET6_ADDRSTRLEN] = {0};
        if (!inet_ntop(AF_INET6, sock->addr.data(), addr_text, sizeof addr_text)) addr_text[0] = '\0';
        std::snprintf(buf, SOCK_TEXT_SIZE, "[%s]:%hu", addr_text, sock->port);
    } else {
        std::snprintf(buf, SOCK_TEXT_SIZE, "%hu.%hu.%hu.%hu:%hu", static_cast<unsigned short>(sock->addr[0]),
                      static_cast<unsigned short>(sock->addr[1]), static_cast<unsigned short>(sock->addr[2]),
                      static_cast<unsigned short>(sock->addr[3]), sock->port);
    }
    return buf;
}

char* ipv4_prefix_to_text(char* buf, uint32_t addr, uint8_t prefix) {
    std::snprintf(buf, IPV4_TEXT_SIZE, "%hhu.%hhu.%hhu.%hhu/%hhu", static_cast<unsigned char>(addr >> 24),
                  static_cast<unsigned char>(addr >> 16), static_cast<unsigned char>(addr >> 8),
                  static_cast<unsigned char>(addr), prefix);
    return buf;
}
