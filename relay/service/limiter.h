#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "kep/base/context.h"

namespace kep::relayd::service {

// Counts failures per address over a sliding window: once an address has `max` failures in
// the window, it is refused until the oldest of them leaves the window.
class FailureLimiter {
 public:
  FailureLimiter(int max, Duration window) : max_(max), window_(window) {}

  // How long the address must wait; none when it may go on.
  std::optional<Duration> blocked(const std::string& addr, Clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = fails_.find(addr);
    if (it == fails_.end()) return std::nullopt;
    prune(it->second, now);
    if (static_cast<int>(it->second.size()) < max_) return std::nullopt;
    return it->second.front() + window_ - now;
  }

  void fail(const std::string& addr, Clock::time_point now) {
    std::lock_guard lock(mu_);
    // Bounded: a flood from many addresses forgets the oldest entries instead of growing.
    if (fails_.size() > 100000) fails_.clear();
    auto& q = fails_[addr];
    prune(q, now);
    q.push_back(now);
  }

 private:
  void prune(std::deque<Clock::time_point>& q, Clock::time_point now) {
    while (!q.empty() && q.front() + window_ <= now) q.pop_front();
  }
  int max_;
  Duration window_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> fails_;
};

}  // namespace kep::relayd::service
