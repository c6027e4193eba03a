#pragma once

// The state every route works on: the world, its lock, the condition that wakes waiting
// control calls, and the optional state file it is saved to after every change.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "sandbox/server/model.h"
#include "sandbox/server/options.h"
#include "sandbox/server/persistence.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kep::sandbox::server {

class RelayHost;

class Core {
 public:
  explicit Core(Options options) : options_(std::move(options)) {}

  const Options& options() const { return options_; }
  std::string baseURL() const {
    std::lock_guard lock(url_mu_);
    return base_url_;
  }
  void setBaseURL(std::string url) {
    std::lock_guard lock(url_mu_);
    base_url_ = std::move(url);
  }

  // Loads the snapshot from the state file (when one is set) and keeps it open for saves;
  // then settles the Linear app's secrets (from the options, else the snapshot, else new).
  Result<void> OpenState();

  // Runs f on the world under the lock.
  template <class F>
  auto read(F&& f) {
    std::lock_guard lock(mu_);
    return f(world_);
  }

  // Runs f on the world under the lock, then saves and wakes event polls.
  template <class F>
  auto write(F&& f) {
    std::lock_guard lock(mu_);
    if constexpr (std::is_void_v<decltype(f(world_))>) {
      f(world_);
      changedLocked();
    } else {
      auto out = f(world_);
      changedLocked();
      return out;
    }
  }

  // Waits, under the lock, until pred(world) holds, `limit` passes or the sandbox stops;
  // true when pred holds. Every write wakes it to test again.
  template <class Pred>
  bool waitUntil(std::chrono::milliseconds limit, Pred pred) {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred(world_) && !stopping_) {
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    return pred(world_);
  }

  // Ends every held poll at once (shutdown).
  void stopping();
  bool isStopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  // The relay this sandbox runs: set once it started, before its port is known to anyone;
  // control calls reaching the stand-ins' own port earlier are answered 503 (see guarded).
  bool hasRelay() const { return relay_.load() != nullptr; }
  RelayHost& relay() { return *relay_.load(); }
  // Also where Linear's webhooks go from now on and GitHub hooks point by default.
  void setRelay(RelayHost* relay, const std::string& url);
  // Whether the token is a signed-in machine's whose person is not suspended.
  bool machineToken(const std::string& token);

 private:
  void changedLocked();
  Result<void> loadState();

  Options options_;
  // Its own lock: routes read it while holding mu_.
  mutable std::mutex url_mu_;
  std::string base_url_;
  std::atomic<RelayHost*> relay_{nullptr};
  std::mutex mu_;
  std::condition_variable cv_;
  World world_;
  bool stopping_ = false;
  std::unique_ptr<StateFile> state_;
};

}  // namespace kep::sandbox::server
