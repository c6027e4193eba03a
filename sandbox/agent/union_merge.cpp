#include "sandbox/agent/union_merge.h"

#include "kep/base/text.h"

namespace kep::sandbox::agent {

std::string unionResolve(std::string_view text) {
  enum class Part { Outside, Ours, Base, Theirs };
  Part part = Part::Outside;
  std::string out, ours, theirs, raw;  // raw: the current block as written
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(pos, next - pos);
    pos = next;
    const auto marker = [&](std::string_view m) {
      return text::startsWith(line, m) && (line.size() == m.size() || line[m.size()] == ' ' || line[m.size()] == '\n');
    };
    if (part != Part::Outside) raw += line;
    if (part == Part::Outside && marker("<<<<<<<")) {
      raw = line;
      part = Part::Ours;
    } else if (part == Part::Ours && marker("|||||||")) {
      part = Part::Base;
    } else if ((part == Part::Ours || part == Part::Base) && marker("=======")) {
      part = Part::Theirs;
    } else if (part == Part::Theirs && marker(">>>>>>>")) {
      out += theirs;
      out += ours;
      ours.clear();
      theirs.clear();
      raw.clear();
      part = Part::Outside;
    } else if (part == Part::Ours) {
      ours += line;
    } else if (part == Part::Theirs) {
      theirs += line;
    } else if (part == Part::Outside) {
      out += line;
    }
  }
  // A block that never closes is not a conflict git wrote: keep it as it stands.
  if (part != Part::Outside) out += raw;
  return out;
}

}  // namespace kep::sandbox::agent
