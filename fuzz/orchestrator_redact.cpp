// Fuzzes redaction and the step description built on it. The input is secret values, one a
// line, then a NUL byte and the text. Whatever the text: no crash, no listed value (without
// '*', which redaction itself writes) left in the output, and clipped parameters and
// thoughts within their length in code points.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kep/base/text.h"
#include "kep/orchestrator/describe.h"

namespace {

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += kep::text::decodeRune(s, i).second) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> secrets;
  std::string_view text = in;
  if (size_t nul = in.find('\0'); nul != std::string_view::npos) {
    text = in.substr(nul + 1);
    for (const auto& s : kep::text::split(in.substr(0, nul), "\n")) secrets.push_back(s);
  }

  std::string out = kep::orchestrator::redact(text, secrets);
  for (const auto& s : secrets) {
    if (!s.empty() && s.find('*') == std::string::npos && out.find(s) != std::string::npos) std::abort();
  }

  if (auto a = kep::orchestrator::describe("", "", text, "/ws", secrets)) {
    if (a->text.empty() || codePoints(a->text) > kep::orchestrator::kMaxThought) std::abort();
  }
  for (const char* tool : {"Bash", "Read", "WebFetch"}) {
    auto a = kep::orchestrator::describe(tool, text, "", "/ws", secrets);
    if (!a || a->params.size() != 1) std::abort();
    if (std::string_view(tool) != "Read" && codePoints(a->params[0]) > kep::orchestrator::kMaxParameter) std::abort();
  }
  return 0;
}
