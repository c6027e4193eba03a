#include "kep/runner/json_text.h"

#include <exception>

#include "kep/base/text.h"

namespace kep::runner {

size_t jsonDepth(std::string_view text, size_t limit) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character can't end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

namespace {

std::optional<nlohmann::json> parseOnce(std::string_view text) {
  try {
    auto v = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = text::decodeRune(s, i);
    if (r == text::kRuneError && n == 1) {
      text::appendUTF8(out, text::kRuneError);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<nlohmann::json> parseJSON(std::string_view text) {
  // A NUL byte is never valid JSON, but the parser would stop there and take what came before.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (jsonDepth(text, kMaxJSONDepth) > kMaxJSONDepth) return std::nullopt;
  if (auto v = parseOnce(text)) return v;
  if (text::validUTF8(text)) return std::nullopt;
  return parseOnce(toValidUTF8(text));
}

}  // namespace kep::runner
