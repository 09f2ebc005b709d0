// Text for the status page: escaping of everything that comes from the
// network or the management port, and the forms of times people read.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// `text` as HTML character data or a quoted attribute value: & < > " ' as
// entities, and control characters other than tab and line end as U+FFFD,
// so that no byte of it can open an element, an attribute or an entity.
std::string html_escape(std::string_view text);

// The member `key` of a management row as text: a string as it is, a
// number in decimal, anything else (missing, null) empty. Not escaped.
std::string member_text(const nlohmann::json& row, const char* key);

// An integer with its digits grouped in threes: "1,234,567", "-1,234", "42".
std::string grouped(int64_t v);

// A rate for people: whole and grouped from 100 up ("1,235"), one decimal
// from 1 ("12.5"), two significant digits below ("0.033"), "0" for 0.
std::string rate_text(double v);

// A span of seconds in its two largest units: "45s", "12m 5s", "3h 0m",
// "2d 4h". Negative spans count as 0.
std::string duration_text(int64_t seconds);

// How long ago something was seen: "12s ago", "3m 4s ago"; "never" for a
// time stamp of 0 (the supernode's word for nothing yet).
std::string age_text(int64_t then, int64_t now);
