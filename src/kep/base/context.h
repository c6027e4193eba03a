#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "kep/base/error.h"

namespace kep {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

namespace detail {
struct ContextState;
}

// Sentinels a context ends with: "context canceled" and "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context;

// Unregisters a cancel callback when destroyed; if the callback is running on another
// thread at that moment, waits for it to finish so the callback never outlives its owner.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void reset();

 private:
  friend class Context;
  std::shared_ptr<detail::ContextState> state_;
  unsigned long long id_ = 0;
};

// Cancels the context it came from (and every context derived from it). Safe to call
// from any thread, any number of times.
using CancelFunc = std::function<void()>;

// Cancellation and deadlines, shared by every blocking operation. Copies share one state.
class Context {
 public:
  // The root: never cancelled, no deadline.
  static Context background();

  bool done() const;
  // Empty while running; ErrCanceled or ErrDeadlineExceeded once done.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline, or nullopt without one.
  std::optional<Duration> remaining() const;

  // Waits d or until the context ends; true when the full time passed.
  bool sleepFor(Duration d) const;
  // Waits until the context ends.
  void wait() const;

  // Runs cb once when the context ends (at once, on this thread, if it already has).
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> cb) const;

 private:
  friend std::pair<Context, CancelFunc> withCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration d);
  friend std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point t);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration d);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point t);

}  // namespace kep
