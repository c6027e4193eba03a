#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kep::brief::testing {

// A readable line diff of two texts ("-" only in want, "+" only in got, " " in both), with
// line numbers of `want`; empty when the texts are equal. Whitespace at line ends is made
// visible so a missing trailing blank shows up.
inline std::string lineDiff(std::string_view want, std::string_view got) {
  if (want == got) return {};
  auto lines = [](std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
      size_t nl = s.find('\n', start);
      if (nl == std::string_view::npos) {
        out.push_back(s.substr(start));
        return out;
      }
      out.push_back(s.substr(start, nl - start));
      start = nl + 1;
    }
  };
  auto show = [](std::string_view line) {
    std::string out(line);
    size_t end = out.find_last_not_of(" \t");
    if (end + 1 < out.size() || (end == std::string::npos && !out.empty())) out += "⏎";
    return out;
  };
  auto a = lines(want);
  auto b = lines(got);
  // Longest common subsequence table; briefs are a few dozen lines.
  std::vector<std::vector<size_t>> lcs(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::string out = "--- want\n+++ got\n";
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      out += "  " + std::to_string(i + 1) + " " + show(a[i]) + "\n";
      ++i, ++j;
    } else if (i < a.size() && (j == b.size() || lcs[i + 1][j] >= lcs[i][j + 1])) {
      out += "- " + std::to_string(i + 1) + " " + show(a[i]) + "\n";
      ++i;
    } else {
      out += "+   " + show(b[j]) + "\n";
      ++j;
    }
  }
  return out;
}

}  // namespace kep::brief::testing
