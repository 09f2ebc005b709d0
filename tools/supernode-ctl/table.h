// An aligned text table: a header line, then a line per row; every column
// as wide as its widest cell, numbers aligned right.
#pragma once

#include <string>
#include <vector>

class text_table {
public:
    // `right`: the column's cells are aligned right.
    void column(std::string header, bool right = false);
    void row(std::vector<std::string> cells);
    std::string text() const;

private:
    std::vector<std::string> headers_;
    std::vector<bool> right_;
    std::vector<std::vector<std::string>> rows_;
};
