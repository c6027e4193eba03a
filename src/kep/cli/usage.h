#pragma once

#include <string_view>

namespace kep::cli {
// The usage text, with its final line feed.
extern const char* const kUsage;

// One command's own usage (what `kep <command> --help` prints), with its final line feed;
// empty for a word that names no command.
std::string_view commandUsage(std::string_view name);

// The command a mistyped word most likely meant (`stauts` → `status`), or empty when none is
// close enough to suggest.
std::string_view nearestCommand(std::string_view word);
}  // namespace kep::cli
