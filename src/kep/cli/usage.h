#pragma once

namespace kep::cli {
// The usage text, with its final line feed.
extern const char* const kUsage;
}  // namespace kep::cli
