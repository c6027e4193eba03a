// Brief expansion over arbitrary text, with a small environment taken from the input itself.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "kep/workspace/workspace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The part before the first NUL is hook-style output giving the variables; the rest is the brief.
  auto cut = in.find('\0');
  std::string_view vars_text = cut == std::string_view::npos ? std::string_view{} : in.substr(0, cut);
  std::string_view brief = cut == std::string_view::npos ? in : in.substr(cut + 1);
  auto env = kep::workspace::parseHookOutput(vars_text);
  env["X"] = "value";
  auto out = kep::workspace::expandBrief(brief, env);
  // Without a '$' the text comes back unchanged.
  if (brief.find('$') == std::string_view::npos && out != brief) __builtin_trap();
  return 0;
}
