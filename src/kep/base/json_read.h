#pragma once

// Reading answers of outside services with nlohmann/json the way a lenient decoder does:
// absent members and nulls read as empty values, a member of the wrong type is an error.
// The readers throw jsonread::DecodeError inside one decoding function; `decode` turns that
// (and any nlohmann exception) into an Error at the call site, so nothing escapes a module.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "kep/base/error.h"

namespace kep::jsonread {

using Json = nlohmann::json;

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline const Json& nullJson() {
  static const Json n;
  return n;
}

// The words a JSON value's kind is called by in an error; each reader of JSON keeps its own
// vocabulary, the switch over kinds is shared.
struct KindWords {
  const char* null;
  const char* object;
  const char* array;
  const char* string;
  const char* boolean;
  const char* number;
  const char* other;
};

inline constexpr KindWords kKindWords{"null", "an object", "an array", "a string", "a boolean", "a number", "a value"};

inline const char* kindName(const Json& j, const KindWords& words = kKindWords) {
  switch (j.type()) {
    case Json::value_t::null: return words.null;
    case Json::value_t::object: return words.object;
    case Json::value_t::array: return words.array;
    case Json::value_t::string: return words.string;
    case Json::value_t::boolean: return words.boolean;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return words.number;
    default: return words.other;
  }
}

inline std::string kindOf(const Json& j) { return kindName(j); }

[[noreturn]] inline void mismatch(std::string_view key, std::string_view want, const Json& got) {
  throw DecodeError(fmt::format("member \"{}\": expected {}, found {}", key, want, kindOf(got)));
}

// Member `key` of an object; null when it is absent or the object itself is null.
inline const Json& member(const Json& obj, std::string_view key) {
  if (obj.is_null()) return nullJson();
  if (!obj.is_object()) mismatch(key, "an object around it", obj);
  auto it = obj.find(key);
  return it == obj.end() ? nullJson() : *it;
}

// A member that must be an object or null (then absent).
inline const Json& object(const Json& obj, std::string_view key) {
  const Json& m = member(obj, key);
  if (!m.is_null() && !m.is_object()) mismatch(key, "an object", m);
  return m;
}

// A member that must be a list or null; null reads as an empty list.
inline const Json& list(const Json& obj, std::string_view key) {
  static const Json empty = Json::array();
  const Json& m = member(obj, key);
  if (m.is_null()) return empty;
  if (!m.is_array()) mismatch(key, "a list", m);
  return m;
}

// A text member; null or absent reads as empty text.
inline std::string text(const Json& obj, std::string_view key) {
  const Json& m = member(obj, key);
  if (m.is_null()) return {};
  if (!m.is_string()) mismatch(key, "a string", m);
  return m.get<std::string>();
}

// An integer member; null or absent reads as 0.
inline std::int64_t integer(const Json& obj, std::string_view key) {
  const Json& m = member(obj, key);
  if (m.is_null()) return 0;
  if (m.is_number_integer() || m.is_number_unsigned()) return m.get<std::int64_t>();
  if (m.is_number_float()) {
    double d = m.get<double>();
    // Range first: converting an out-of-range double to an integer is undefined.
    if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<std::int64_t>(d))) {
      return static_cast<std::int64_t>(d);
    }
  }
  mismatch(key, "an integer", m);
}

// A number member; none when null or absent.
inline std::optional<double> number(const Json& obj, std::string_view key) {
  const Json& m = member(obj, key);
  if (m.is_null()) return std::nullopt;
  if (!m.is_number()) mismatch(key, "a number", m);
  return m.get<double>();
}

// A boolean member; none when null or absent.
inline std::optional<bool> boolean(const Json& obj, std::string_view key) {
  const Json& m = member(obj, key);
  if (m.is_null()) return std::nullopt;
  if (!m.is_boolean()) mismatch(key, "a boolean", m);
  return m.get<bool>();
}

// nlohmann's text without its "[json.exception.parse_error.101] " tag, and without the
// excerpt of the input it quotes ("; last read: '...'" and what follows): the input is outside
// data and may hold a secret (a token in a half-sent answer). What is left says what was wrong
// and where ("parse error at line 1, column 9: syntax error while parsing value - invalid
// literal").
inline std::string plainMessage(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (auto excerpt = what.find("; last read: "); excerpt != std::string_view::npos) what = what.substr(0, excerpt);
  return std::string(what);
}
inline std::string plainMessage(const Json::exception& e) { return plainMessage(std::string_view(e.what())); }

// Parses a whole text; a parse failure is an error value.
inline Result<Json> parse(std::string_view body) {
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    return fail(Error(plainMessage(e)));
  }
}

// Runs a decoding function, turning a decoding fault into an error value.
template <class F>
auto decode(F&& f) -> Result<decltype(f())> {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const DecodeError& e) {
    return fail(Error(e.what()));
  } catch (const Json::exception& e) {
    return fail(Error(plainMessage(e)));
  }
}

}  // namespace kep::jsonread
