#pragma once

// Narrates one agent stage run into the job's Linear agent session: every tool call and
// thought becomes a short redacted activity, posted by a task of its own at a steady pace so
// the agent's output reader never waits on Linear and a long run never floods the session.
//
//   Narrator n(job.Ref, ws.Dir, secretsOf(ws.Env), linearPoster(linear, job.AgentSessionID));
//   auto stop = n.start(ctx);
//   req.Step = n.stepFunc();
//   auto run = runner::Stage(ctx, req);
//   stop();  // the last steps are shown before the stage's outcome

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/orchestrator/describe.h"
#include "kep/runner/runner.h"

namespace kep::linear {
class Client;
}

namespace kep::orchestrator {

// Limits of one narrated run.
inline constexpr Duration kNarrateInterval = std::chrono::seconds(3);
inline constexpr size_t kNarrateQueue = 50;
inline constexpr int kNarratePosts = 200;
inline constexpr int kNarrateDrain = 5;
inline constexpr size_t kMinSecretBytes = 8;
inline constexpr std::string_view kMoreStepsNotice = "More steps were taken than are shown here.";

// Posts one activity to the agent session.
using PostFunc = std::function<Result<void>(const Context& ctx, const Activity& activity)>;

// Posts thoughts as Linear "thought" activities (ephemeral as flagged) and tool steps as
// "action" activities, to the given agent session.
PostFunc linearPoster(linear::Client& client, std::string session);

// The values of a workspace environment long enough to be worth hiding (shorter ones would
// blank out ordinary words), each once, longest first.
std::vector<std::string> secretsOf(const std::map<std::string, std::string>& env);

class Narrator {
 public:
  // interval: least time between two posts (a seam: tests pass milliseconds).
  Narrator(std::string ref, std::string dir, std::vector<std::string> secrets, PostFunc post,
           Duration interval = kNarrateInterval);
  // Stops the task (with its drain) if it is still running.
  ~Narrator();
  Narrator(const Narrator&) = delete;
  Narrator& operator=(const Narrator&) = delete;

  // Starts the posting task. The returned stop function signals it, lets it post up to five
  // more queued activities and waits until it has ended; calling it again does nothing. A
  // cancelled ctx ends the task at once, without that drain. Call start once.
  std::function<void()> start(const Context& ctx);

  // The runner's step callback: describes, redacts and queues the step. Never waits on the
  // network; holds the lock only for a queue operation.
  void step(std::string_view name, std::string_view input, std::string_view text);
  // step as a runner::StepFunc bound to this narrator.
  runner::StepFunc stepFunc();

  // ---- The queue, public so tests can drive it without the task.
  // Queues an activity: merges a tool step into the newest one of the same action, replaces
  // a newest ephemeral thought with a new one, drops the oldest beyond 50, and wakes the task.
  void add(Activity activity);
  // Takes the oldest activity for posting; the 200th is replaced by the notice and nothing
  // comes after it.
  std::optional<Activity> next();
  // Posts one activity; the first failure is logged, later ones are not.
  void send(const Context& ctx, const Activity& activity);

  // A copy of what is queued, oldest first (for tests and diagnostics).
  std::vector<Activity> queued() const;
  int posted() const;

 private:
  void run(const Context& ctx);
  void finish();

  const std::string ref_;
  const std::string dir_;
  const std::vector<std::string> secrets_;
  const PostFunc post_;
  const Duration interval_;

  mutable std::mutex mu_;  // guards everything below, never held while posting
  std::condition_variable cv_;
  std::deque<Activity> queue_;
  int posted_ = 0;
  bool wake_ = false;       // one pending wake-up is enough
  bool stop_ = false;       // the run ended: drain and finish
  bool cancelled_ = false;  // the context ended: finish at once
  bool failed_ = false;     // a failed post was logged already

  std::mutex join_mu_;  // the stop function and the destructor may both join
  std::jthread task_;
};

}  // namespace kep::orchestrator
