// A strict reader for the flat JSON objects of the management replies: one
// object of string and integer members, then exactly one line feed.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct json_member {
    std::string key;
    std::string value;  // decoded string, or the number's text
    bool is_string;
};
using json_row = std::vector<json_member>;

// The members in the order they stand, or nothing for anything else.
std::optional<json_row> parse_json_object(const std::string& text);
// The keys in order.
std::vector<std::string> keys_of(const json_row& row);
// A member's value, or "<absent>".
std::string member(const json_row& row, const std::string& key);
