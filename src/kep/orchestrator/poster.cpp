#include "kep/orchestrator/poster.h"

#include <chrono>
#include <utility>

#include "kep/base/log.h"

namespace kep::orchestrator {

namespace {

// How long the destructor lets waiting activities go out when close() was not called.
constexpr Duration kDrainOnDestroy = std::chrono::seconds(5);

}  // namespace

Poster::Poster(PostFunc post, std::size_t capacity)
    : post_(std::move(post)), capacity_(capacity == 0 ? 1 : capacity), ctx_(withCancel(Context::background())) {}

Poster::~Poster() { close(kDrainOnDestroy); }

void Poster::post(PendingActivity activity) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
  if (closed_) {
    log::printf("[linear] activity for session {} not posted: shutting down", activity.Session);
    return;
  }
  ++pending_[activity.Session];
  queue_.push_back(std::move(activity));
  if (!worker_started_) {
    worker_started_ = true;
    worker_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

void Poster::run() {
  for (;;) {
    PendingActivity next;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
      // Room for a waiting post(); the session stays pending until this one is out.
      changed_.notify_all();
    }
    auto posted = post_(ctx_.first, next);
    if (!posted) log::printf("[linear] activity failed: {}", posted.error());
    std::lock_guard lock(mu_);
    auto it = pending_.find(next.Session);
    if (it != pending_.end() && --it->second <= 0) pending_.erase(it);
    changed_.notify_all();
  }
}

bool Poster::flush(const Context& ctx, std::string_view session, Duration timeout) {
  if (session.empty()) return true;
  // Registered before the lock is taken: on an ended context the callback runs at once, here.
  auto wake = ctx.onCancel([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return ctx.done() || !pending_.contains(session); });
  return !pending_.contains(session);
}

bool Poster::close(Duration grace) {
  std::size_t dropped = 0;
  bool delivered = false;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    changed_.notify_all();
    delivered = changed_.wait_for(lock, grace, [&] { return pending_.empty(); });
    dropped = queue_.size();
    queue_.clear();
  }
  // Whatever is in flight now is abandoned too: the process is on its way out.
  ctx_.second();
  if (worker_.joinable()) worker_.join();
  if (dropped > 0) log::printf("[linear] {} activities not posted: shutting down", dropped);
  std::lock_guard lock(mu_);
  pending_.clear();
  changed_.notify_all();
  return delivered;
}

}  // namespace kep::orchestrator
