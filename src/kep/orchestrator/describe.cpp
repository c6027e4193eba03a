#include "kep/orchestrator/describe.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "kep/base/text.h"
#include "kep/runner/json_text.h"

namespace kep::orchestrator {

namespace {

constexpr std::string_view kLinearToolPrefix = "mcp__linear-server__";
constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kHidden = "***";

// Byte-wise matching: every pattern starts and ends on ASCII, so UTF-8 text comes out whole,
// and bytes that are not valid UTF-8 are still hidden when they stand in a secret's place.
RE2::Options bytewise() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// Compiled once per process: redaction runs on the stream reader's thread for every step.
struct Patterns {
  RE2 assignment{R"((?i)\b(\w*(?:TOKEN|SECRET|PASSWORD|PASSWD|PASS|KEY|CREDENTIAL)\w*=)(?:"[^"]*"|'[^']*'|\S+))",
                 bytewise()};
  RE2 url_credentials{R"(://[^/\s:@]+:[^/\s@]+@)", bytewise()};
  RE2 authorization{R"((?i)(authorization:\s*(?:(?:bearer|basic|token)\s*)?)[^\s"']+)", bytewise()};
  RE2 token{
      R"(\b(?:ghp_|gho_|ghs_|ghu_|github_pat_|sk-|kep_|lin_api_|lin_oauth_|xoxa-|xoxb-|xoxp-|xoxr-)[A-Za-z0-9_-]{6,})",
      bytewise()};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Every occurrence of needle replaced in one pass (a replacement is never searched again).
void replaceAll(std::string& s, std::string_view needle) {
  size_t pos = s.find(needle);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  while (pos != std::string::npos) {
    out.append(s, from, pos - from);
    out.append(kHidden);
    from = pos + needle.size();
    pos = s.find(needle, from);
  }
  out.append(s, from, std::string::npos);
  s = std::move(out);
}

// Every match of re replaced by its first group (when keep_group) and `with`. RE2's own
// GlobalReplace costs twice as much on long texts: this rewrites each match in one pass.
// Each search starts at the end of the last match with the text before it as context, so
// word boundaries read the same as in one search over the whole text.
void replaceMatches(std::string& s, const RE2& re, bool keep_group, std::string_view with = kHidden) {
  const re2::StringPiece whole(s);
  re2::StringPiece m[2];
  const int groups = keep_group ? 2 : 1;
  std::string out;
  size_t pos = 0;
  bool any = false;
  while (pos < s.size() && re.Match(whole, pos, s.size(), RE2::UNANCHORED, m, groups)) {
    const size_t start = static_cast<size_t>(m[0].data() - s.data());
    const size_t end = start + m[0].size();
    if (!any) out.reserve(s.size() + 64);
    any = true;
    out.append(s, pos, start - pos);
    if (keep_group) out.append(m[1].data(), m[1].size());
    out.append(with);
    // Every pattern here matches at least one character; the guard keeps the loop finite.
    pos = end > start ? end : end + 1;
    if (end == start && start < s.size()) out += s[start];
  }
  if (!any) return;
  if (pos < s.size()) out.append(s, pos, std::string::npos);
  s = std::move(out);
}

bool containsFold(std::string_view s, std::string_view lower_word) {
  if (s.size() < lower_word.size()) return false;
  for (size_t i = 0; i + lower_word.size() <= s.size(); ++i) {
    size_t j = 0;
    while (j < lower_word.size() && (s[i + j] | 0x20) == lower_word[j]) ++j;
    if (j == lower_word.size()) return true;
  }
  return false;
}

// A field of the decoded input; anything but a string reads as empty.
std::string field(const std::optional<nlohmann::json>& input, const char* key) {
  if (!input || !input->is_object()) return {};
  auto it = input->find(key);
  if (it == input->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string firstLine(std::string_view s) {
  s = text::trim(s);
  if (size_t nl = s.find('\n'); nl != std::string_view::npos) s = text::trim(s.substr(0, nl));
  return std::string(s);
}

std::string words(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && text::isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !text::isSpace(s[i])) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The path's elements with ".", empty elements and ".." resolved lexically, as for an
// absolute path (".." at the root stays at the root).
std::vector<std::string_view> cleanElements(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!part.empty() && part != ".") {
      out.push_back(part);
    }
    i = j + 1;
  }
  return out;
}

Activity tool(std::string action, std::string parameter) {
  Activity a;
  a.action = std::move(action);
  a.params.push_back(std::move(parameter));
  return a;
}

}  // namespace

std::string Activity::parameter() const {
  std::string out = text::join(params, ", ");
  if (more > 0) out += fmt::format(" +{} more", more);
  return out;
}

std::string clip(std::string_view s, size_t max) {
  if (max == 0) return {};
  size_t count = 0;
  size_t cut = std::string_view::npos;  // byte offset after the (max-1)th code point
  for (size_t i = 0; i < s.size();) {
    if (count == max - 1) cut = i;
    i += text::decodeRune(s, i).second;
    if (++count > max) return std::string(s.substr(0, cut)) + std::string(kEllipsis);
  }
  return std::string(s);
}

std::string relPath(std::string_view path, std::string_view dir) {
  if (path.empty() || path.front() != '/') return std::string(path);
  if (dir.empty() || dir.front() != '/') return baseName(path);
  auto target = cleanElements(path);
  auto base = cleanElements(dir);
  size_t common = 0;
  while (common < base.size() && common < target.size() && base[common] == target[common]) ++common;
  if (common < base.size()) return baseName(path);  // outside the folder
  std::vector<std::string> rest(target.begin() + static_cast<std::ptrdiff_t>(common), target.end());
  if (rest.empty()) return ".";
  return text::join(rest, "/");
}

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::string s(text);
  for (const std::string& secret : secrets) {
    if (!secret.empty()) replaceAll(s, secret);  // an empty value would match everywhere
  }
  const Patterns& p = patterns();
  // Each pattern needs a fixed piece of text; looking for it first skips most passes over
  // ordinary command lines.
  if (s.find('=') != std::string::npos) replaceMatches(s, p.assignment, true);
  if (s.find("://") != std::string::npos) replaceMatches(s, p.url_credentials, false, "://***@");
  if (containsFold(s, "authorization:")) replaceMatches(s, p.authorization, true);
  if (s.find_first_of("_-") != std::string::npos) replaceMatches(s, p.token, false);
  return s;
}

std::optional<Activity> describe(std::string_view name, std::string_view input, std::string_view text,
                                 std::string_view dir, const std::vector<std::string>& secrets) {
  if (name.empty()) {
    std::string_view t = text::trim(text);
    if (size_t blank = t.find("\n\n"); blank != std::string_view::npos) t = t.substr(0, blank);
    std::string shown = clip(words(redact(t, secrets)), kMaxThought);
    if (shown.empty()) return std::nullopt;
    Activity a;
    a.text = std::move(shown);
    a.ephemeral = true;
    return a;
  }
  if (name == "TodoWrite" || name == "StructuredOutput") return std::nullopt;
  if (name.starts_with(kLinearToolPrefix)) return tool("Linear", std::string(name.substr(kLinearToolPrefix.size())));

  auto in = runner::parseJSON(input);
  auto path = [&](const char* key) { return relPath(field(in, key), dir); };
  auto shown = [&](std::string_view value) { return clip(redact(value, secrets), kMaxParameter); };
  if (name == "Read") return tool("Read", path("file_path"));
  if (name == "Write") return tool("Wrote", path("file_path"));
  if (name == "Edit" || name == "MultiEdit") return tool("Edited", path("file_path"));
  if (name == "NotebookEdit") return tool("Edited", path("notebook_path"));
  if (name == "Glob" || name == "Grep") return tool("Searched", shown(field(in, "pattern")));
  if (name == "Bash") return tool("Ran", shown(firstLine(field(in, "command"))));
  if (name == "Task" || name == "Agent") return tool("Delegated", shown(field(in, "description")));
  if (name == "WebFetch") return tool("Fetched", shown(field(in, "url")));
  if (name == "WebSearch") return tool("Searched the web", shown(field(in, "query")));
  return tool("Used", std::string(name));
}

}  // namespace kep::orchestrator
