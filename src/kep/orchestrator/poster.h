#pragma once

// Agent-session activities posted off the caller's thread. The event loop hands over what it
// has to say (the "queued" thought of a delegation) and moves on to the next event; one worker
// posts them in the order they came, so a session's activities keep their order. Whoever is
// about to post to a session directly (a job's pipeline, a notice) first waits until the
// session has nothing left here, so it cannot overtake what was handed over before.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "kep/base/context.h"
#include "kep/base/error.h"

namespace kep::orchestrator {

struct PendingActivity {
  std::string Session;
  std::string Type;  // "thought", "response", ...
  std::string Body;
  bool Ephemeral = false;
};

class Poster {
 public:
  // Posts one activity; a failure is logged, never retried.
  using PostFunc = std::function<Result<void>(const Context& ctx, const PendingActivity& activity)>;

  // More than this many waiting activities make post() wait for room: under a Linear that
  // hangs, the event loop slows down rather than dropping notices or growing without bound.
  static constexpr std::size_t kCapacity = 1024;
  // How long a direct post waits for the session's handed-over ones: about one Linear call's
  // time-out.
  static constexpr Duration kFlushLimit = std::chrono::seconds(30);

  explicit Poster(PostFunc post, std::size_t capacity = kCapacity);
  // Delivers what is still waiting, for a few seconds at most.
  ~Poster();
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // Queues the activity and returns; waits only while the queue is full. After close() the
  // activity is dropped with a log line.
  void post(PendingActivity activity);
  // Waits until no activity of the session is waiting or being posted, up to `timeout` or
  // the end of ctx; true when none is left.
  bool flush(const Context& ctx, std::string_view session, Duration timeout);
  // Takes no more activities, delivers those waiting within `grace`, then aborts the one in
  // flight and drops the rest (logged). True when everything was delivered. Idempotent.
  bool close(Duration grace);

 private:
  void run();

  PostFunc post_;
  std::size_t capacity_;
  std::pair<Context, CancelFunc> ctx_;  // aborts the post in flight when close() gives up

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<PendingActivity> queue_;
  std::map<std::string, int, std::less<>> pending_;  // session -> waiting or in flight
  bool closed_ = false;
  bool worker_started_ = false;
  std::thread worker_;
};

}  // namespace kep::orchestrator
