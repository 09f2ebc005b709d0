// JSON management requests: "TYPE TAG[:FLAGS[:PASSWORD]] COMMAND [ARGUMENTS]".
// Every answer row is one JSON object in a datagram of its own.
#include "qev/management.h"

#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qev/hash.h"
#include "qev/log.h"
#include "qev/management_replies.h"

namespace {

// A tab is not in this set, so it stays part of the word it appears in.
const char WORD_SEPARATORS[] = " \r\n";
const char LINE_ENDS[] = "\r\n";

// strchr also finds the set's own terminator, so '\0' is ruled out first. Otherwise the loops that
// skip separators would run past the end of the text.
bool is_one_of(char c, const char* set) {
    return c != '\0' && std::strchr(set, c) != nullptr;
}

// Splits like strtok, but over a cursor of our own so that nothing global is
// touched: skips leading separators, terminates the token in place and moves
// the cursor past the separator that ended it. nullptr when nothing is left.
char* next_token(char*& cursor, const char* separators) {
    char* p = cursor;
    if (!p) return nullptr;
    while (is_one_of(*p, separators)) ++p;
    // The cursor stays on the terminator, so further calls keep returning nullptr. Since runs of
    // separators are skipped, a field cannot be empty: "7::pw" split at ':' gives "7" and then
    // "pw".
    if (*p == '\0') {
        cursor = p;
        return nullptr;
    }
    char* start = p;
    while (*p != '\0' && !is_one_of(*p, separators)) ++p;
    if (*p != '\0') *p++ = '\0';
    cursor = p;
    return start;
}

// Copies at most max characters of text into out (max + 1 bytes), terminated.
void copy_limited(char* out, const char* text, std::size_t max) {
    std::size_t n = 0;
    while (n < max && text[n] != '\0') {
        out[n] = text[n];
        ++n;
    }
    out[n] = '\0';
}

// A tag longer than MGMT_TAG_SIZE - 1 characters is cut without an error.
void set_tag(mgmt_request& req, const char* tag) {
    copy_limited(req.mgmt_tag, tag, MGMT_TAG_SIZE - 1);
}

// Sends {"_tag":..,"_type":type,key:"value"} with every string escaped.
void send_text_row(mgmt_request& req, char* buf, const char* type, const char* key, const char* value) {
    char tag[json_escaped_size(MGMT_TAG_SIZE)];
    char val[json_escaped_size(MGMT_REQUEST_MAX)];
    json_escape(tag, sizeof tag, req.mgmt_tag, MGMT_TAG_SIZE);
    json_escape(val, sizeof val, value, MGMT_REQUEST_MAX);
    // Only the tag and the value are escaped. type and key go in as they are, so they must be
    // plain literals.
    mgmt_send_rowf(req, buf, "{\"_tag\":\"%s\",\"_type\":\"%s\",\"%s\":\"%s\"}\n", tag, type, key, val);
}

}  // namespace

void mgmt_request_init(mgmt_request& req, sn_context& ctx, const struct sockaddr* sender,
                       socklen_t sender_len) {
    req.ctx = &ctx;
    req.replies = &mgmt_replies_of(ctx);
    mgmt_request_arrives(*req.replies);
    req.now = 0;
    req.sock = ctx.management_sock;
    req.keep_running = ctx.keep_running;
    req.mgmt_password_hash = ctx.mgmt_pass_hash;
    req.mgmt_type = 0;
    req.mgmt_cmd = nullptr;
    req.mgmt_args = nullptr;
    set_tag(req, "-1");
    req.sender_sock = {};
    req.sock_len = 0;
    if (sender && sender_len > 0) {
        socklen_t len = sender_len;
        if (len > static_cast<socklen_t>(sizeof req.sender_sock)) len = sizeof req.sender_sock;
        std::memcpy(&req.sender_sock, sender, len);
        req.sock_len = len;
    }
    req.mgmt_line[0] = '\0';
}

void mgmt_request_copy(mgmt_request& to, const mgmt_request& from) {
    to = from;
    const auto rebase = [&](const char* p) -> const char* {
        if (p >= from.mgmt_line && p < from.mgmt_line + sizeof from.mgmt_line) return to.mgmt_line + (p - from.mgmt_line);
        return p;
    };
    if (from.mgmt_cmd) to.mgmt_cmd = rebase(from.mgmt_cmd);
    if (from.mgmt_args) to.mgmt_args = rebase(from.mgmt_args);
}

// Stops at in_len or at a terminator, whichever comes first. A null input gives an empty string,
// and the result is terminated whenever out_size is not zero.
char* json_escape(char* out, std::size_t out_size, const char* in, std::size_t in_len) {
    if (!out || out_size == 0) return out;
    std::size_t o = 0;
    for (std::size_t i = 0; in && i < in_len && in[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        char piece[7];
        std::size_t n;
        if (c == '"' || c == '\\') {
            piece[0] = '\\';
            piece[1] = static_cast<char>(c);
            n = 2;
        } else if (c < 0x20) {
            std::snprintf(piece, sizeof piece, "\\u%04x", static_cast<unsigned>(c));
            n = 6;
        } else {
            // Bytes from 0x80 up pass through unchanged, so UTF-8 text is kept.
            piece[0] = static_cast<char>(c);
            n = 1;
        }
        // An escape is written whole or not at all, with one byte kept for the terminator: at o =
        // 2 and out_size = 4, a two-byte escape ends the copy.
        if (o + n >= out_size) break;
        std::memcpy(out + o, piece, n);
        o += n;
    }
    out[o] = '\0';
    return out;
}

// Makes the loggable form of a request: "r 7:1:pw edges" becomes "r 7:1:***** edges". Everything
// from the third field to the end of the options word is replaced, whatever the flags say. out
// needs MGMT_MASKED_SIZE bytes.
char* mgmt_mask_password(char* out, const char* line) {
    // Find the options word (the second word) the way the parser does.
    const char* p = line;
    while (is_one_of(*p, WORD_SEPARATORS)) ++p;
    while (*p != '\0' && !is_one_of(*p, WORD_SEPARATORS)) ++p;
    while (is_one_of(*p, WORD_SEPARATORS)) ++p;
    const char* word = p;
    const char* word_end = word;
    while (*word_end != '\0' && !is_one_of(*word_end, WORD_SEPARATORS)) ++word_end;

    // The third ':'-separated field starts the password; runs of colons count
    // as one separator, as in the parser.
    const char* field = nullptr;
    int seen = 0;
    for (const char* q = word; q < word_end;) {
        while (q < word_end && *q == ':') ++q;
        if (q >= word_end) break;
        if (++seen == 3) {
            field = q;
            break;
        }
        while (q < word_end && *q != ':') ++q;
    }

    std::size_t line_len = std::strlen(line);
    if (line_len > MGMT_REQUEST_MAX) line_len = MGMT_REQUEST_MAX;
    if (!field) {
        copy_limited(out, line, line_len);
        return out;
    }
    const std::size_t head = static_cast<std::size_t>(field - line);
    const std::size_t tail_at = static_cast<std::size_t>(word_end - line);
    std::snprintf(out, MGMT_MASKED_SIZE, "%.*s*****%.*s", static_cast<int>(head), line,
                  static_cast<int>(line_len > tail_at ? line_len - tail_at : 0), line + tail_at);
    return out;
}

void mgmt_send_row(const mgmt_request& req, const char* row, std::size_t len) {
    if (req.replies) mgmt_charge_row(*req.replies);
    ssize_t r = ::sendto(req.sock, row, len, 0, reinterpret_cast<const struct sockaddr*>(&req.sender_sock),
                         req.sock_len);
    (void)r;
}

void mgmt_send_rowf(const mgmt_request& req, char* buf, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, MAX_DATAGRAM, format, ap);
    va_end(ap);
    if (n < 0) return;
    std::size_t len = static_cast<std::size_t>(n);
    // vsnprintf returns the length the full text would have had, so a cut row is sent with the
    // length really stored.
    if (len >= MAX_DATAGRAM) len = MAX_DATAGRAM - 1;
    mgmt_send_row(req, buf, len);
}

void mgmt_error_reply(mgmt_request& req, char* buf, const char* code) {
    send_text_row(req, buf, "error", "error", code);
}

void mgmt_end_reply(mgmt_request& req, char* buf) {
    send_text_row(req, buf, "end", "cmd", req.mgmt_cmd ? req.mgmt_cmd : "");
}

int mgmt_parse_header(mgmt_request& req, const char* text) {
    const char* error = mgmt_read_header(req, text);
    if (!error) return 1;
    char buf[MAX_DATAGRAM];
    mgmt_error_reply(req, buf, error);
    return 0;
}

const char* mgmt_read_header(mgmt_request& req, const char* text) {
    copy_limited(req.mgmt_line, text, MGMT_REQUEST_MAX);
    req.mgmt_cmd = nullptr;
    req.mgmt_args = nullptr;

    char* cursor = req.mgmt_line;
    const char* type = next_token(cursor, WORD_SEPARATORS);
    if (!type) return "notype";
    switch (type[0]) {
    case 'r': req.mgmt_type = MGMT_TYPE_READ; break;
    case 'w': req.mgmt_type = MGMT_TYPE_WRITE; break;
    case 's': req.mgmt_type = MGMT_TYPE_SUB; break;
    default:
        return "badtype";
    }

    char* options = next_token(cursor, WORD_SEPARATORS);
    if (!options) return "nooptions";
    const char* cmd = next_token(cursor, WORD_SEPARATORS);
    if (!cmd) return "nocmd";
    req.mgmt_cmd = cmd;
    req.mgmt_args = next_token(cursor, LINE_ENDS);

    char* field_cursor = options;
    const char* tag = next_token(field_cursor, ":");
    if (tag) set_tag(req, tag);
    const char* flags_text = next_token(field_cursor, ":");
    unsigned flags = flags_text ? static_cast<unsigned>(std::strtoul(flags_text, nullptr, 16)) & 0xffu : 0u;
    const char* password = next_token(field_cursor, ":");

    bool authorised;
    if ((flags & 1u) && password)
        authorised = hash64(password, static_cast<uint32_t>(std::strlen(password))) == req.mgmt_password_hash;
    else
        authorised = req.mgmt_type == MGMT_TYPE_READ;
    return authorised ? nullptr : "badauth";
}

void mgmt_dispatch(mgmt_request& req, const char* text, const mgmt_command* commands,
                   std::size_t command_count) {
    char line[MGMT_REQUEST_MAX + 1];
    copy_limited(line, text, MGMT_REQUEST_MAX);
    if (LOG_DEBUG <= traceLevel.load(std::memory_order_relaxed)) {
        char shown[MGMT_MASKED_SIZE];
        qlog(LOG_DEBUG, "mgmt json %s", mgmt_mask_password(shown, line));
    }

    set_tag(req, "-1");
    char buf[MAX_DATAGRAM];
    const char* error = mgmt_read_header(req, line);
    // Beyond the requests of one second a read is refused with one row
    // instead of being served: a local flood of reads must not cost the
    // relay its loop. It is answered, never dropped without a word. A write
    // is never refused for load, so that a stop, a reload or a change of
    // verbosity is carried out however many reads come with it.
    if (req.replies && !mgmt_take_request(*req.replies, req.now, req.mgmt_type == MGMT_TYPE_WRITE)) {
        mgmt_error_reply(req, buf, MGMT_BUSY);
        return;
    }
    if (error) {
        mgmt_error_reply(req, buf, error);
        return;
    }

    const mgmt_command* found = nullptr;
    for (std::size_t i = 0; i < command_count; ++i) {
        if (std::strcmp(commands[i].mgmt_cmd, req.mgmt_cmd) == 0) {
            found = &commands[i];
            break;
        }
    }
    if (!found) {
        mgmt_error_reply(req, buf, "unknowncmd");
        return;
    }
    if (req.mgmt_type == MGMT_TYPE_WRITE && !(found->mgmt_flags & MGMT_FLAG_WRITE)) {
        mgmt_error_reply(req, buf, "readonly");
        return;
    }
    // A long reply needs a slot; with all of them taken the request is
    // refused rather than kept waiting.
    if ((found->mgmt_flags & MGMT_FLAG_SLICED) && req.replies && !mgmt_reply_slot_free(*req.replies)) {
        mgmt_error_reply(req, buf, MGMT_BUSY);
        return;
    }
    // The command word of the table, which outlives the request's line: a
    // reply in slices sends its end row from a copy of the request.
    req.mgmt_cmd = found->mgmt_cmd;
    send_text_row(req, buf, "begin", "cmd", found->mgmt_cmd);
    if (found->mgmt_action(req, buf) != MGMT_REPLY_OWNS_END) mgmt_end_reply(req, buf);
}
