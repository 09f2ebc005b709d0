// A client of the supernode's management port (the JSON protocol), shared by
// the operator tools: one request, its rows, its error, or no answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct mgmt_target {
    std::string host = "127.0.0.1";
    uint16_t port = 5645;
    double timeout_seconds = 3.0;
    // Sent with write requests only.
    std::string password;
};

enum class mgmt_outcome {
    ok,           // begin, rows, end
    error_reply,  // the supernode answered with an error row
    no_answer,    // nothing complete within the time-out
    local_error,  // the request could not be sent (bad host, no socket)
};

struct mgmt_result {
    mgmt_outcome outcome = mgmt_outcome::no_answer;
    // The rows of type "row", in order, each with its members as sent
    // (framing members "_tag" and "_type" included).
    std::vector<nlohmann::json> rows;
    // The error code of an error row ("badauth", "unknowncmd", ...), or a
    // description of a local error.
    std::string error;
};

// Sends "r TAG COMMAND [ARGS]" (or, for a write, "w TAG:1:PASSWORD COMMAND
// [ARGS]") and collects the answer. Every attempt has a tag of its own that
// no other request of this process uses; datagrams that are not JSON, and
// rows of other tags, are ignored. The request is sent again when no answer
// has begun within a third of the time-out.
mgmt_result mgmt_query(const mgmt_target& target, const std::string& command, const std::string& args = "",
                       bool write = false);

// The management password as the tools take it: the first line of `file`
// (without its line end) when a file is named, else the environment variable
// QEV_MGMT_PASSWORD, else the build's default. nullopt, with `error` set,
// when the named file cannot be read.
std::optional<std::string> management_password(const std::string& file, std::string& error);

// The supernode writes names from the network byte for byte, and a byte
// that is no part of valid UTF-8 would make its whole row unreadable as JSON
// (and so silently missing). Each such byte is read as the character of its
// value and written as a \u00XX escape; valid text passes unchanged.
std::string with_valid_utf8(const char* data, std::size_t len);

// The members of a row without the framing ones ("_tag", "_type").
nlohmann::json row_members(const nlohmann::json& row);
