// The JSON request protocol of the management port: request parsing,
// authentication by the password hash, error rows and the begin/end framing.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qev/sn_context.h"
#include "qev/wire_types.h"

constexpr int MGMT_TYPE_READ = 1;
constexpr int MGMT_TYPE_WRITE = 2;
constexpr int MGMT_TYPE_SUB = 3;

// A command row with this flag may be named by a write request.
constexpr int MGMT_FLAG_WRITE = 1;
// A command row with this flag walks the tables: its reply may be long, is
// sent in slices across loop passes and holds one of the few reply slots
// until its last row (management_replies.h).
constexpr int MGMT_FLAG_SLICED = 2;

// What an action returns when it sends its reply's end row itself, at once
// or with the last slice of a reply that goes on in later passes.
constexpr int MGMT_REPLY_OWNS_END = 1;

// The error code of a request refused for load: beyond the requests of one
// second, or a long reply while every reply slot is taken.
constexpr const char* MGMT_BUSY = "busy";

// The dispatcher looks at no more of a request than this.
constexpr std::size_t MGMT_REQUEST_MAX = 79;
// Nine characters of tag and the terminator.
constexpr std::size_t MGMT_TAG_SIZE = 10;

struct mgmt_replies;

struct mgmt_request {
    sn_context* ctx = nullptr;
    // The reply slots and the bounds on management's share of the loop;
    // nullptr: none, every reply goes out whole at once.
    mgmt_replies* replies = nullptr;
    int64_t now = 0;  // the loop's time when the request came
    int sock = -1;  // replies go out from here
    std::atomic<int>* keep_running = nullptr;
    uint64_t mgmt_password_hash = 0;
    int mgmt_type = 0;
    const char* mgmt_cmd = nullptr;   // into mgmt_line
    const char* mgmt_args = nullptr;  // into mgmt_line; nullptr: none
    char mgmt_tag[MGMT_TAG_SIZE] = {'-', '1', 0};
    struct sockaddr_storage sender_sock {};
    socklen_t sock_len = 0;
    // The parser's own copy of the request; cmd and args point into it.
    char mgmt_line[MGMT_REQUEST_MAX + 1] = {0};
};

// A handler sends its own rows; buf is a reply buffer of MAX_DATAGRAM bytes.
using mgmt_action_fn = int (*)(mgmt_request& req, char* buf);

struct mgmt_command {
    int mgmt_flags;
    const char* mgmt_cmd;
    const char* mgmt_help_text;
    mgmt_action_fn mgmt_action;
};

// Fills the request's context, reply state, reply socket, run flag, password
// hash and sender from the supernode state and the sender's address.
void mgmt_request_init(mgmt_request& req, sn_context& ctx, const struct sockaddr* sender,
                       socklen_t sender_len);
// Copies a request; the copy's command word and arguments point into its
// own line.
void mgmt_request_copy(mgmt_request& to, const mgmt_request& from);

// Handles one JSON request: parses it, looks the command up in `commands`
// and sends every reply row itself.
void mgmt_dispatch(mgmt_request& req, const char* text, const mgmt_command* commands,
                   std::size_t command_count);
// The same over the supernode's own command table.
void mgmt_dispatch(mgmt_request& req, const char* text);

// Parses a request line of at most MGMT_REQUEST_MAX characters into req and
// checks the authentication. 1: go on; 0: an error row has been sent and
// nothing may be executed.
int mgmt_parse_header(mgmt_request& req, const char* text);
// The same without sending anything: nullptr, or the code of the error row
// that the request gets. The type is set as soon as it has been read.
const char* mgmt_read_header(mgmt_request& req, const char* text);

// Sends {"_tag":..,"_type":"error","error":code}.
void mgmt_error_reply(mgmt_request& req, char* buf, const char* code);
// Sends the end row of the request's command.
void mgmt_end_reply(mgmt_request& req, char* buf);

// Sends one row datagram of len bytes to the requester; the result is not
// checked. It counts against the share of the loop pass (req.replies).
void mgmt_send_row(const mgmt_request& req, const char* row, std::size_t len);
// Formats a row into buf (MAX_DATAGRAM bytes) and sends it.
void mgmt_send_rowf(const mgmt_request& req, char* buf, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes in as the contents of a JSON string (without the quotes) into out,
// terminated: '"' and '\\' get a backslash, control characters become
// \u00XX. Reads at most in_len bytes and stops at a terminator; never cuts an
// escape sequence in two. Returns out.
char* json_escape(char* out, std::size_t out_size, const char* in, std::size_t in_len);
// Room for escaping n input bytes and the terminator.
constexpr std::size_t json_escaped_size(std::size_t n) { return 6 * n + 1; }

// The request line as the debug log shows it: the password field of the
// options word and whatever follows it in that word is replaced by "*****".
// out must hold MGMT_REQUEST_MAX + 6 bytes.
constexpr std::size_t MGMT_MASKED_SIZE = MGMT_REQUEST_MAX + 6;
char* mgmt_mask_password(char* out, const char* line);
