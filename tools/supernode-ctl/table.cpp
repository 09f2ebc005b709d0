/*
 * Collects headers and rows, then lays them out in text(), which measures the columns first and
 * pads the cells after. Declare the columns before adding rows: row() fits its cells to the
 * columns known at that moment, and text() indexes each row by column.
 */
#include "table.h"

#include <algorithm>

#include "human.h"

void text_table::column(std::string header, bool right) {
    headers_.push_back(std::move(header));
    right_.push_back(right);
}

void text_table::row(std::vector<std::string> cells) {
    // Short rows gain empty cells and surplus cells are dropped.
    cells.resize(headers_.size());
    rows_.push_back(std::move(cells));
}

std::string text_table::text() const {
    std::vector<std::size_t> width(headers_.size());
    for (std::size_t c = 0; c < headers_.size(); ++c) {
        width[c] = display_width(headers_[c]);
        for (const auto& r : rows_) width[c] = std::max(width[c], display_width(r[c]));
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const std::string pad(width[c] - display_width(cells[c]), ' ');
            // A left-aligned last cell needs no padding.
            const bool last = c + 1 == cells.size();
            if (c) out += "  ";
            if (right_[c]) out += pad + cells[c];
            else out += last ? cells[c] : cells[c] + pad;
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out + "\n";
    };
    std::string out = line(headers_);
    for (const auto& r : rows_) out += line(r);
    return out;
}
