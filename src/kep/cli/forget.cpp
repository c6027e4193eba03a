// `kep forget REF`: a finished job leaves the list for good.

#include <fmt/format.h>

#include "kep/base/text.h"
#include "kep/cli/command.h"
#include "kep/cli/show.h"

namespace kep::cli {

namespace {

// Jobs nothing will touch again on its own. An open pull request (in_pr) still waits for its
// merge, and a crashed job for its retry: forgetting those would lose what they wait for.
const std::vector<std::string> kForgettable = {std::string(store::kDone), std::string(store::kFailed),
                                               std::string(store::kStopped)};

}  // namespace

Result<void> cmdForget(CommandContext& c) {
  if (c.args.size() != 1) return failf("usage: kep forget VEL-12");
  auto job = findJob(*c.store, c.args[0]);
  if (!job) return fail(unknownJob(c.args[0]));
  const std::string ref = text::oneLine(job->Ref);
  auto refused = [&](std::string_view status) {
    return failf("{} is {}: only a done, failed or stopped job can be forgotten (`kep stop {}` first)", ref,
                 text::oneLine(status), ref);
  };
  if (std::find(kForgettable.begin(), kForgettable.end(), job->Status) == kForgettable.end()) {
    return refused(job->Status);
  }
  auto gone = c.store->Forget(job->ID, kForgettable);
  if (!gone) return fail(wrap(gone.error(), "forgetting {}", ref));
  // It moved on between the look and the delete (a `kep run` picked it up): nothing removed.
  if (!*gone) {
    auto now = c.store->ByID(job->ID);
    return refused(now ? now->Status : std::string("gone"));
  }
  return writeOut(c.out, fmt::format("Forgot {}.\n", ref));
}

}  // namespace kep::cli
