#pragma once

// What the owner is told when an issue's job fails: the reason, and how to try again.

#include <string>

namespace kep::testing {

inline std::string FailureNotice(const std::string& ref, const std::string& reason) {
  return "⛔ Stopped, needs you: " + reason + "\nTo try again: `kep run " + ref + "`";
}

}  // namespace kep::testing
