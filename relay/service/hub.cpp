#include "relay/service/hub.h"

namespace kep::relayd::service {

PollHub::PollHub() : timer_([this] { loop(); }) {}

PollHub::~PollHub() { close(); }

std::uint64_t PollHub::mark() {
  std::lock_guard lock(mu_);
  return marks_;
}

void PollHub::park(MachineId machine, std::uint64_t seen, Clock::time_point deadline, std::function<void()> wake,
                   std::function<void()> expire) {
  {
    std::unique_lock lock(mu_);
    if (!closed_) {
      auto it = seq_.find(machine);
      const std::uint64_t last = it == seq_.end() ? 0 : it->second;
      if (last <= seen) {
        auto w = std::make_shared<Waiter>(Waiter{machine, std::move(wake), std::move(expire), false});
        by_machine_[machine].push_back(w);
        bool earliest = by_deadline_.empty() || deadline < by_deadline_.begin()->first;
        by_deadline_.emplace(deadline, std::move(w));
        ++parked_;
        lock.unlock();
        if (earliest) cv_.notify_all();
        return;
      }
      lock.unlock();
      wake();
      return;
    }
  }
  expire();
}

void PollHub::notify(MachineId machine) {
  std::vector<WaiterPtr> woken;
  {
    std::lock_guard lock(mu_);
    seq_[machine] = ++marks_;
    auto it = by_machine_.find(machine);
    if (it == by_machine_.end()) return;
    woken.swap(it->second);
    by_machine_.erase(it);
    // A waiter in by_machine_ is never done: expiry takes it out of both maps at once.
    for (auto& w : woken) {
      w->done = true;
      --parked_;
    }
  }
  for (auto& w : woken) {
    w->expire = nullptr;
    if (auto fn = std::move(w->wake)) fn();
  }
}

void PollHub::wakeAll() {
  std::vector<MachineId> machines;
  {
    std::lock_guard lock(mu_);
    for (auto& [m, _] : by_machine_) machines.push_back(m);
  }
  for (MachineId m : machines) notify(m);
}

void PollHub::setTick(Duration period, std::function<void()> tick) {
  {
    std::lock_guard lock(mu_);
    tick_period_ = period;
    tick_ = std::move(tick);
  }
  cv_.notify_all();
}

void PollHub::close() {
  std::vector<WaiterPtr> all;
  {
    std::lock_guard lock(mu_);
    if (closed_ && !timer_.joinable()) return;
    closed_ = true;
    for (auto& [_, w] : by_deadline_) {
      if (!w->done) all.push_back(w);
      w->done = true;
    }
    by_deadline_.clear();
    by_machine_.clear();
    parked_ = 0;
  }
  cv_.notify_all();
  if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
  for (auto& w : all) {
    w->wake = nullptr;
    if (auto fn = std::move(w->expire)) fn();
  }
}

std::size_t PollHub::parked() {
  std::lock_guard lock(mu_);
  return parked_;
}

void PollHub::loop() {
  std::unique_lock lock(mu_);
  auto next_tick = Clock::now() + tick_period_;
  while (!closed_) {
    auto wake_at = Clock::now() + std::chrono::hours(1);
    if (!by_deadline_.empty()) wake_at = std::min(wake_at, by_deadline_.begin()->first);
    if (tick_) wake_at = std::min(wake_at, next_tick);
    cv_.wait_until(lock, wake_at);
    if (closed_) break;
    const auto now = Clock::now();
    std::vector<WaiterPtr> expired;
    while (!by_deadline_.empty() && by_deadline_.begin()->first <= now) {
      auto w = std::move(by_deadline_.begin()->second);
      by_deadline_.erase(by_deadline_.begin());
      if (w->done) continue;
      w->done = true;
      --parked_;
      auto& list = by_machine_[w->machine];
      std::erase(list, w);
      if (list.empty()) by_machine_.erase(w->machine);
      expired.push_back(std::move(w));
    }
    std::function<void()> tick;
    if (tick_ && now >= next_tick) {
      tick = tick_;
      next_tick = now + tick_period_;
    } else if (tick_ && next_tick > now + tick_period_) {
      next_tick = now + tick_period_;
    }
    lock.unlock();
    for (auto& w : expired) {
      w->wake = nullptr;
      if (auto fn = std::move(w->expire)) fn();
    }
    if (tick) tick();
    lock.lock();
  }
}

}  // namespace kep::relayd::service
