#include "kep/orchestrator/refs.h"

#include <re2/re2.h>

#include "kep/base/text.h"

namespace kep::orchestrator {

namespace {

const RE2& identifierPattern() {
  static const RE2 re("(?i)^[a-z][a-z0-9_]{0,15}-[0-9]{1,12}$");
  return re;
}

const RE2& branchPattern() {
  static const RE2 re("(?i)^([a-z]+-\\d+)-");
  return re;
}

}  // namespace

bool isIssueIdentifier(std::string_view s) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), identifierPattern());
}

std::optional<std::string> identifierFromBranch(std::string_view branch) {
  std::string captured;
  if (!RE2::PartialMatch(re2::StringPiece(branch.data(), branch.size()), branchPattern(), &captured)) {
    return std::nullopt;
  }
  // The pattern allows any number of letters and digits; the identifier must still be one
  // the rest of the program can take as a path part and a relay segment.
  std::string id = text::upper(captured);
  if (!isIssueIdentifier(id)) return std::nullopt;
  return id;
}

std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return std::string(text::trim(out));
}

std::string projectKey(std::string_view project_id) { return "proj-" + std::string(project_id.substr(0, 8)); }

}  // namespace kep::orchestrator
