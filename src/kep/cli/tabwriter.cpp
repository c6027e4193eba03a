#include "kep/cli/tabwriter.h"

#include <algorithm>
#include <vector>

namespace kep::cli {

size_t displayWidth(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      ++n;
      continue;
    }
    size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    i += ok ? len : 1;
    ++n;
  }
  return n;
}

namespace {

struct Cell {
  std::string_view text;
  size_t width = 0;
};

// All cells in one array; line i owns cells [starts[i], starts[i + 1]). Every cell of a line
// but its last was ended by a tab.
struct Table {
  std::vector<Cell> cells;
  std::vector<size_t> starts;
  size_t lines() const { return starts.size() - 1; }
  size_t count(size_t line) const { return starts[line + 1] - starts[line]; }
  const Cell& at(size_t line, size_t column) const { return cells[starts[line] + column]; }
};

class Formatter {
 public:
  Formatter(const Table& t, size_t min_width, size_t padding, std::string& out)
      : t_(t), min_width_(min_width), padding_(padding), out_(out) {}

  void run() { format(0, t_.lines()); }

 private:
  // Lays out lines [line0, line1) whose columns left of widths_.size() are already sized.
  void format(size_t line0, size_t line1) {
    size_t column = widths_.size();
    for (size_t i = line0; i < line1; ++i) {
      if (column + 1 >= t_.count(i)) continue;
      // A run of lines with a cell in this column starts here.
      writeLines(line0, i);
      line0 = i;
      size_t width = min_width_;
      for (; i < line1 && column + 1 < t_.count(i); ++i) width = std::max(width, t_.at(i, column).width + padding_);
      widths_.push_back(width);
      format(line0, i);
      widths_.pop_back();
      line0 = i;
      if (i == line1) break;
    }
    writeLines(line0, line1);
  }

  void writeLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      for (size_t j = 0; j < t_.count(i); ++j) {
        const Cell& c = t_.at(i, j);
        out_ += c.text;
        if (j < widths_.size() && widths_[j] > c.width) out_.append(widths_[j] - c.width, ' ');
      }
      if (i + 1 < t_.lines()) out_ += '\n';
    }
  }

  const Table& t_;
  size_t min_width_;
  size_t padding_;
  std::string& out_;
  std::vector<size_t> widths_;
};

}  // namespace

std::string alignColumns(std::string_view text, size_t min_width, size_t padding) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  // A form feed ends every run of columns: each section is laid out on its own.
  for (;;) {
    size_t ff = text.find('\f');
    std::string_view section = text.substr(0, ff);
    Table t;
    t.cells.reserve(section.size() / 8 + 1);
    t.starts.push_back(0);
    size_t start = 0;
    for (size_t i = 0; i <= section.size(); ++i) {
      if (i < section.size() && section[i] != '\t' && section[i] != '\v' && section[i] != '\n') continue;
      auto cell = section.substr(start, i - start);
      t.cells.push_back(Cell{cell, displayWidth(cell)});
      start = i + 1;
      if (i < section.size() && section[i] == '\n') t.starts.push_back(t.cells.size());
    }
    t.starts.push_back(t.cells.size());
    Formatter(t, min_width, padding, out).run();
    if (ff == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(ff + 1);
  }
  return out;
}

}  // namespace kep::cli
