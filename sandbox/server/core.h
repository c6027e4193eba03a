#pragma once

// The state every route works on: the world, its lock, the condition that wakes event polls,
// and the optional state file it is saved to after every change.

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

class Core {
 public:
  explicit Core(Options options) : options_(std::move(options)) {}

  const Options& options() const { return options_; }
  std::string baseURL() const { return base_url_; }
  void setBaseURL(std::string url) { base_url_ = std::move(url); }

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

  // Waits until the world holds an event newer than `after` that `visible` accepts, the hold
  // passes, or the sandbox stops; returns those events (maybe none).
  template <class Visible>
  std::vector<json> waitEvents(std::int64_t after, std::chrono::milliseconds hold, Visible visible) {
    std::unique_lock lock(mu_);
    auto collect = [&] {
      std::vector<json> out;
      for (const EventRec& e : world_.events) {
        if (e.id > after && visible(e)) out.push_back(e.wire);
      }
      return out;
    };
    std::vector<json> found = collect();
    const auto deadline = std::chrono::steady_clock::now() + hold;
    while (found.empty() && !stopping_) {
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        found = collect();
        break;
      }
      found = collect();
    }
    return found;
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

  // The signed-in machine behind the request's bearer token; on failure the answer (401 for
  // an unknown token, 403 for a suspended one) is already written.
  std::optional<TokenRec> authenticate(const httplib::Request& req, httplib::Response& res);

 private:
  void changedLocked();
  Result<void> loadState();

  Options options_;
  std::string base_url_;
  std::mutex mu_;
  std::condition_variable cv_;
  World world_;
  bool stopping_ = false;
  std::unique_ptr<StateFile> state_;
};

}  // namespace kep::sandbox::server
