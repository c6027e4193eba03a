// The kep.env reader sees whatever a user (or an editor accident) left in the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kep/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = kep::config::parseEnv(text);
  if (env) {
    for (const auto& [key, value] : *env) {
      // Keys and values are trimmed, never span lines, and lose at most one pair of quotes.
      if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) __builtin_trap();
      if (!key.empty() && (key.front() == ' ' || key.back() == ' ')) __builtin_trap();
      if (value.size() > text.size()) __builtin_trap();
    }
  }
  return 0;
}
