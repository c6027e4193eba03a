#include "kep/orchestrator/orchestrator.h"

#include "kep/base/json_read.h"
#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/linear/queries.h"

namespace kep::orchestrator {

void Orchestrator::notify(const Context& ctx, const store::Job& job, std::string_view message,
                          const linear::Issue* issue, bool comment, std::string_view type, bool ephemeral) {
  // An agent session may have arrived since the caller read the job.
  store::Job current = store_.ByID(job.ID).value_or(job);
  std::string_view first_line = message.substr(0, message.find('\n'));
  // Agent text reaches this line: its control characters must not drive the terminal.
  log::printf("[notify] {}: {}", text::printable(current.Ref), text::printable(first_line));

  if (!current.AgentSessionID.empty() && !type.empty()) {
    // What the event loop handed over for this session goes out first.
    (void)poster_.flush(ctx, current.AgentSessionID, Poster::kFlushLimit);
    auto posted = linear_.Activity(ctx, current.AgentSessionID, std::string(type), std::string(message), ephemeral);
    if (!posted) log::printf("[linear] activity failed: {}", posted.error());
    return;
  }
  if (comment && issue != nullptr) {
    std::string body = std::string(text::trim(store_.Get("relay.linearUrl") + " " + std::string(message)));
    jsonread::Json vars{{"issue", issue->ID}, {"body", body}};
    auto posted = linear_.Query(ctx, linear::kCommentCreate, vars);
    if (!posted) log::printf("[linear] comment failed: {}", posted.error());
  }
}

Result<void> Orchestrator::fail(const Context& ctx, const store::Job& job, const linear::Issue* issue,
                                std::string_view reason) {
  store_.Update(job.ID, {.Status = std::string(store::kFailed), .Note = std::string(reason)});
  std::string notice = "⛔ Stopped, needs you: " + std::string(reason);
  // What puts it back in the queue once the cause is dealt with.
  if (job.Kind == store::kIssue) notice += fmt::format("\nTo try again: `kep run {}`", job.Ref);
  notify(ctx, job, notice, issue, true, kError, false);
  return {};
}

}  // namespace kep::orchestrator
