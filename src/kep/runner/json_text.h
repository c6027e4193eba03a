#pragma once

// Decoding JSON text that comes from outside (the agent's output): never throws, refuses
// nesting too deep to handle safely, and reads invalid UTF-8 as U+FFFD the way the agent's
// own tooling would rather than dropping the whole line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kep::runner {

// Deeper nesting than this is refused: serialising and comparing values recurses.
inline constexpr size_t kMaxJSONDepth = 512;

// The parsed value, or nothing when the text is not one JSON value (or nests too deep).
std::optional<nlohmann::json> parseJSON(std::string_view text);

// The deepest array/object nesting of the text, ignoring brackets inside strings; stops
// counting once `limit` is passed.
size_t jsonDepth(std::string_view text, size_t limit);

// Invalid UTF-8 bytes replaced with U+FFFD, each byte on its own.
std::string toValidUTF8(std::string_view s);

}  // namespace kep::runner
