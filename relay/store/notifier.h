#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace kep::relayd::store {

// Tells whoever listens that a machine has news: an event committed for it, or its sign-in
// changed (revoked, its person suspended). Machine 0 means every machine. The store publishes
// after its own commits, so a listener that then reads sees the change. The SQLite store's
// notifier reaches listeners in this process; a store shared by several processes carries the
// same calls across them (PostgreSQL's LISTEN/NOTIFY), and held polls also re-check on a timer
// in case a notification is lost.
class Notifier {
 public:
  using Listener = std::function<void(std::int64_t machine_id)>;
  virtual ~Notifier() = default;
  virtual void publish(std::int64_t machine_id) = 0;
  // Listeners are called on the publishing thread; they must not block.
  virtual std::uint64_t subscribe(Listener l) = 0;
  virtual void unsubscribe(std::uint64_t id) = 0;
};

class InProcessNotifier final : public Notifier {
 public:
  void publish(std::int64_t machine_id) override {
    std::lock_guard lock(mu_);
    for (auto& [_, l] : listeners_) l(machine_id);
  }
  std::uint64_t subscribe(Listener l) override {
    std::lock_guard lock(mu_);
    listeners_.emplace(++next_, std::move(l));
    return next_;
  }
  void unsubscribe(std::uint64_t id) override {
    std::lock_guard lock(mu_);
    listeners_.erase(id);
  }

 private:
  // Held while listeners run, so unsubscribe returns only once none of its calls is running.
  std::recursive_mutex mu_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_ = 0;
};

}  // namespace kep::relayd::store
