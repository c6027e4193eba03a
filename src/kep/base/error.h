#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kep {

// An error value: a one-line message and the identities of the sentinels it wraps, so a
// caller can still recognise ErrNotSignedIn after any number of added contexts.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A sentinel: an error with its own identity that `is` finds through wraps.
  static Error sentinel(std::string message);

  const std::string& message() const { return message_; }
  // Same error identity (sentinels), new text: used when the cause sits mid-message.
  Error withMessage(std::string message) const;

  friend bool is(const Error& err, const Error& target);

 private:
  std::string message_;
  std::vector<std::shared_ptr<const int>> ids_;
};

template <class T>
using Result = std::expected<T, Error>;

// Is `target` (a sentinel) anywhere in err's chain?
bool is(const Error& err, const Error& target);

// A fresh error from a fmt format.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "context: cause", keeping the cause's identity.
template <class... Args>
Error wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return cause.withMessage(fmt::format(f, std::forward<Args>(args)...) + ": " + cause.message());
}

// For `return fail(err);` in functions returning Result<T>.
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(errorf(f, std::forward<Args>(args)...));
}

// Turns the exception in flight into an Error; for catch blocks around library calls.
Error currentException();

}  // namespace kep

template <>
struct fmt::formatter<kep::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kep::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
