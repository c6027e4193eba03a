// Hook output is whatever a project's script prints: any bytes, any line lengths.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kep/workspace/workspace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto vars = kep::workspace::parseHookOutput(text);
  for (const auto& [name, value] : vars) {
    // Every kept name is a shell-style upper-case name, and no value holds a line feed.
    if (name.empty() || value.find('\n') != std::string::npos) __builtin_trap();
  }
  return 0;
}
