#pragma once

// Where held event polls wait. A parked poll is two callbacks, not a thread: one to run when
// its machine may have news, one for when its time is up. One timer thread serves them all.
//
// The notifier side (notify) is called by whoever commits an event; in one process that is
// the service itself. A store shared by several processes feeds it from its own channel
// (PostgreSQL's LISTEN/NOTIFY) through the same call.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kep/base/context.h"

namespace kep::relayd::service {

class PollHub {
 public:
  using MachineId = std::int64_t;

  PollHub();
  ~PollHub();
  PollHub(const PollHub&) = delete;
  PollHub& operator=(const PollHub&) = delete;

  // A mark in the stream of notifications: taken before looking for events, handed to park,
  // so news that lands in between is not missed. It needs no machine, so it can be taken
  // before the look that also finds out whose poll it is.
  std::uint64_t mark();
  // Parks until news (wake runs, once) or the deadline (expire runs, once). When the machine
  // had news since the mark `seen`, wake runs at once instead. After close(), expire runs at once.
  void park(MachineId machine, std::uint64_t seen, Clock::time_point deadline, std::function<void()> wake,
            std::function<void()> expire);
  void notify(MachineId machine);
  // Wakes every parked poll (their machines' access may have changed).
  void wakeAll();
  // Runs `tick` every `period` on the timer thread (a cheap check; post real work elsewhere).
  void setTick(Duration period, std::function<void()> tick);
  // Answers every parked poll by its expiry, now and from now on; stops the timer thread.
  void close();
  std::size_t parked();

 private:
  struct Waiter {
    MachineId machine = 0;
    std::function<void()> wake, expire;
    bool done = false;
  };
  using WaiterPtr = std::shared_ptr<Waiter>;
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t marks_ = 0;                              // one per notification
  std::unordered_map<MachineId, std::uint64_t> seq_;  // the mark of each machine's last one
  std::unordered_map<MachineId, std::vector<WaiterPtr>> by_machine_;
  std::multimap<Clock::time_point, WaiterPtr> by_deadline_;
  std::size_t parked_ = 0;
  bool closed_ = false;
  Duration tick_period_{0};
  std::function<void()> tick_;
  std::thread timer_;
};

}  // namespace kep::relayd::service
