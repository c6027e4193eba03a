#include "kep/base/env_file.h"

#include "kep/base/fs.h"
#include "kep/base/text.h"

namespace kep::envfile {

namespace {
// Longest line accepted; anything longer is almost certainly not a settings file.
constexpr size_t kMaxLine = 64 * 1024;
// Largest settings file read at all, so a link to a huge file cannot exhaust memory.
constexpr size_t kMaxFile = 4 * 1024 * 1024;
}  // namespace

Result<Map> parse(std::string_view text) {
  Map out;
  size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.size() > kMaxLine) return failf("line {} is longer than 64 KiB", line_no);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trimUnicode(line);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Every consumer of a setting is a C string in the end: a NUL would silently cut a path short.
    if (line.find('\0') != std::string_view::npos) return failf("line {} holds a NUL byte", line_no);
    std::string_view key = text::trimUnicode(line.substr(0, eq));
    std::string_view value = text::trimUnicode(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out.insert_or_assign(std::string(key), std::string(value));
  }
  return out;
}

Result<Map> read(const std::string& path) {
  auto data = fs::readFile(path, kMaxFile);
  if (!data) {
    if (is(data.error(), fs::ErrNotExist)) return Map{};
    return fail(data.error());
  }
  return parse(*data);
}

}  // namespace kep::envfile
