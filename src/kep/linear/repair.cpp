#include "kep/linear/client.h"

namespace kep::linear {

Result<void> Client::repairing(const Context& ctx, const std::string& team_id,
                               const std::function<Result<void>()>& op) {
  auto first = op();
  if (first || !is(first.error(), errMissing)) return first;

  bool due = false;
  {
    // Only the map is guarded: a second job for the same team inside the minute fails at
    // once instead of waiting for the first one's relay call.
    std::lock_guard lock(mu_);
    Clock::time_point now = now_();
    auto it = repaired_.find(team_id);
    if (it == repaired_.end() || now - it->second >= kRepairInterval) {
      repaired_[team_id] = now;
      due = true;
    }
  }
  if (!due) return first;

  if (auto setup = Setup(ctx, {team_id}); !setup) {
    const Error& err = first.error();
    return fail(err.withMessage(fmt::format("{} (asking the relay to create it: {})", err, setup.error())));
  }
  return op();
}

}  // namespace kep::linear
