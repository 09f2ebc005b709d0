#include "columns.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "human.h"
#include "table.h"

namespace {

using F = cell_form;

const std::vector<column_spec> edge_columns = {
    {"macaddr", "MAC", F::text},          {"ip4addr", "TAP ADDRESS", F::text}, {"sockaddr", "SOCKET", F::text},
    {"proto", "PROTO", F::text},          {"desc", "DESCRIPTION", F::text},    {"purgeable", "PURGEABLE", F::yes_no},
    {"last_seen", "LAST SEEN", F::age},
};

// The federation's supernodes are all of community "-/-": no column for it.
std::vector<column_spec> with_community(std::vector<column_spec> columns, cell_form form = F::text) {
    // The list is taken by value, so edge_columns itself stays without the community.
    columns.insert(columns.begin(), {"community", "COMMUNITY", form});
    return columns;
}

const std::map<std::string, std::vector<column_spec>> tables = {
    {"communities",
     {{"community", "COMMUNITY", F::text},
      {"is_federation", "FEDERATION", F::yes_no},
      {"purgeable", "PURGEABLE", F::yes_no},
      {"ip4addr", "SUBNET", F::text}}},
    {"edges", with_community(edge_columns)},
    {"supernodes", with_community(edge_columns, F::hidden)},
    {"timestamps",
     {{"start_time", "STARTED", F::local_time},
      {"start_time", "UPTIME", F::uptime},
      {"last_fwd", "LAST FORWARD", F::age},
      {"last_reg_super", "LAST REGISTRATION", F::age}}},
    {"packetstats",
     {{"type", "TYPE", F::text}, {"tx_pkt", "TX", F::number}, {"rx_pkt", "RX", F::number}, {"nak", "NAK", F::number}}},
    {"drops", {{"reason", "REASON", F::text}, {"count", "COUNT", F::number}}},
    {"traffic",
     {{"counter", "COUNTER", F::text},
      {"delivery", "DELIVERY", F::text},
      {"cause", "CAUSE", F::text},
      {"count", "COUNT", F::number}}},
    {"info",
     {{"version", "VERSION", F::text},
      {"start_time", "STARTED", F::local_time},
      {"start_time", "UPTIME", F::uptime},
      {"main_port", "MAIN PORT", F::number},
      {"mgmt_port", "MGMT PORT", F::number}}},
    {"verbose", {{"traceLevel", "VERBOSITY", F::number}}},
    {"reload_communities", {{"ok", "RELOAD", F::zero_ok}}},
    {"stop", {{"keep_running", "KEEP RUNNING", F::yes_no}}},
    {"help", {{"cmd", "COMMAND", F::text}, {"help", "DESCRIPTION", F::text}}},
};

std::string upper(std::string s) {
    // toupper is undefined for negative values, which a plain char may hold for bytes of 0x80 and
    // up.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The table's own columns, then one for each member they do not name, in
// the order the rows first show them (their names in `extra`).
std::vector<column_spec> columns_for(const std::string& table, const std::vector<nlohmann::json>& rows,
                                     std::vector<std::string>& extra) {
    std::vector<column_spec> columns = columns_of(table);
    const std::size_t own = columns.size();
    for (const nlohmann::json& row : rows)
        for (auto it = row.begin(); it != row.end(); ++it) {
            const std::string& key = it.key();
            // Searches only the table's own columns, since extras have an empty member name.
            // Hidden ones are still among them here, which keeps a hidden member from coming back
            // as an extra.
            const bool known = std::any_of(columns.begin(), columns.begin() + static_cast<std::ptrdiff_t>(own),
                                           [&](const column_spec& c) { return key == c.member; });
            if (known || std::find(extra.begin(), extra.end(), key) != extra.end()) continue;
            extra.push_back(key);
            // The name is kept in `extra` because column_spec holds bare pointers, which could
            // dangle once that vector grows. The first row to show the member decides the
            // alignment.
            columns.push_back({"", "", it->is_number() ? F::number : F::text});
        }
    return columns;
}

}  // namespace

const std::vector<column_spec>& columns_of(const std::string& table) {
    // Static, so that the reference returned for an unknown table stays valid.
    static const std::vector<column_spec> none;
    auto it = tables.find(table);
    return it == tables.end() ? none : it->second;
}

std::string cell_text(const nlohmann::json& v, cell_form form, int64_t now) {
    if (v.is_null()) return "";
    // Strings ignore the form, so text in an age column, say, is shown as sent, with control
    // characters escaped.
    if (v.is_string()) return printable(v.get<std::string>());
    // Fractions, booleans, arrays and objects appear as JSON; the forms below apply to integers
    // alone.
    if (!v.is_number_integer()) return printable(v.dump());
    const int64_t n = v.get<int64_t>();
    switch (form) {
        case F::yes_no: return n ? "yes" : "no";
        case F::age: return age_text(n, now);
        case F::local_time: return local_time_text(n);
        case F::uptime: return duration_text(now - n);
        case F::zero_ok: return n == 0 ? "ok" : "failed (" + std::to_string(n) + ")";
        // These have no rendering of their own for an integer and share the plain decimal below.
        case F::text:
        case F::number:
        case F::hidden: break;
    }
    return std::to_string(n);
}

std::string rows_table(const std::string& table, const std::vector<nlohmann::json>& rows, int64_t now) {
    std::vector<std::string> extra;
    std::vector<column_spec> columns = columns_for(table, rows, extra);
    const std::size_t own_all = columns.size() - extra.size();
    // Runs backwards so that an erase does not shift the columns still to be checked. It must come
    // after columns_for, which needs the hidden columns to recognize their members.
    for (std::size_t c = own_all; c-- > 0;)
        if (columns[c].form == F::hidden) columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(c));
    // Counted again after the erase. For supernodes, 8 own columns become 7, so the first extra is
    // at c = 7 and reads extra[0].
    const std::size_t own = columns.size() - extra.size();
    text_table t;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const bool is_extra = c >= own;
        t.column(is_extra ? upper(extra[c - own]) : columns[c].header, columns[c].form == F::number);
    }
    for (const nlohmann::json& row : rows) {
        std::vector<std::string> cells;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const std::string member = c >= own ? extra[c - own] : columns[c].member;
            auto it = row.find(member);
            // A missing member becomes an empty cell, which keeps the later cells under their
            // headers.
            cells.push_back(it == row.end() ? "" : cell_text(*it, columns[c].form, now));
        }
        t.row(std::move(cells));
    }
    return t.text();
}
