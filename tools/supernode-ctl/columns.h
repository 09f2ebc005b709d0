// The table of each management command's rows for people: which members,
// under which headers, in which form. Members a command's table does not
// name (a newer supernode's) follow as columns of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

enum class cell_form {
    text,        // strings as sent, control characters escaped
    number,      // aligned right
    yes_no,      // 0 "no", anything else "yes"
    age,         // seconds since the epoch as "12s ago"; 0 "never"
    local_time,  // seconds since the epoch as local date and time
    uptime,      // seconds since the epoch as the time since then, "1d 2h 3m"
    zero_ok,     // 0 "ok", anything else "failed (N)"
    hidden,      // a member the table leaves out (the same in every row)
};

struct column_spec {
    const char* member;
    const char* header;
    cell_form form;
};

// The columns of the table named `table` (a management command, or
// "supernodes"); empty for one without a table of its own.
const std::vector<column_spec>& columns_of(const std::string& table);

// One cell: `v` in `form`, with `now` the tool's clock.
std::string cell_text(const nlohmann::json& v, cell_form form, int64_t now);

// The rows (framing members left out) as an aligned table.
std::string rows_table(const std::string& table, const std::vector<nlohmann::json>& rows, int64_t now);
