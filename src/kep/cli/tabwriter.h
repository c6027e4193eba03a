#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kep::cli {

// Lines up tab-separated cells into columns, padding with spaces. A cell is the text before
// a tab; the text after a line's last tab is not part of any column. A column's width is set
// by the run of consecutive lines that have a cell in it: its widest cell (in characters)
// plus `padding`, at least `min_width`. '\n' ends a line; '\f' also ends the current runs.
std::string alignColumns(std::string_view text, size_t min_width, size_t padding);

// The width alignColumns gives a cell: its characters, each byte of invalid UTF-8 one.
size_t displayWidth(std::string_view s);

}  // namespace kep::cli
