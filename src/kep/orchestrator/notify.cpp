#include "kep/orchestrator/orchestrator.h"

#include <algorithm>

#include "kep/base/json_read.h"
#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/linear/queries.h"
#include "kep/orchestrator/describe.h"
#include "kep/orchestrator/narrator.h"
#include "kep/workspace/hooks.h"

namespace kep::orchestrator {

void Orchestrator::notify(const Context& ctx, const store::Job& job, std::string_view message,
                          const linear::Issue* issue, bool comment, std::string_view type, bool ephemeral) {
  // An agent session may have arrived since the caller read the job.
  store::Job current = store_.ByID(job.ID).value_or(job);
  const std::string shown = redact(message);
  std::string_view first_line = std::string_view(shown).substr(0, shown.find('\n'));
  // Agent text reaches this line: its control characters must not drive the terminal.
  log::printf("[notify] {}: {}", text::printable(current.Ref), text::printable(first_line));

  if (!current.AgentSessionID.empty() && !type.empty()) {
    // What the event loop handed over for this session goes out first.
    (void)poster_.flush(ctx, current.AgentSessionID, Poster::kFlushLimit);
    auto posted = linear_.Activity(ctx, current.AgentSessionID, std::string(type), shown, ephemeral);
    if (!posted) log::printf("[linear] activity failed: {}", posted.error());
    return;
  }
  if (comment && issue != nullptr) {
    std::string body = std::string(text::trim(store_.Get("relay.linearUrl") + " " + shown));
    jsonread::Json vars{{"issue", issue->ID}, {"body", body}};
    auto posted = linear_.Query(ctx, linear::kCommentCreate, vars);
    if (!posted) log::printf("[linear] comment failed: {}", posted.error());
  }
}

std::pair<Context, CancelFunc> Orchestrator::afterOutcome() {
  return withTimeout(Context::background(), std::chrono::seconds(4));
}

Result<void> Orchestrator::fail(const Context&, const store::Job& job, const linear::Issue* issue,
                                std::string_view reason) {
  const std::string note = redact(reason);
  // The owner hears "stopped" only once the store says so: a job left running would be
  // started again by the next process as if nothing had been said.
  if (auto r = store_.Update(job.ID, {.Status = std::string(store::kFailed), .Note = note}); !r) {
    log::printf("[store] {}: recording the failure: {}", job.Ref, r.error());
    return r;
  }
  auto [ctx, cancel] = afterOutcome();
  releaseJob(ctx, job);
  std::string notice = "⛔ Stopped, needs you: " + note;
  // What puts it back in the queue once the cause is dealt with.
  if (job.Kind == store::kIssue) notice += fmt::format("\nTo try again: `kep run {}`", job.Ref);
  notify(ctx, job, notice, issue, true, kError, false);
  return {};
}

std::string Orchestrator::redact(std::string_view text, const std::vector<std::string>& extra) {
  std::vector<std::string> secrets = extra;
  for (std::string value : {cfg_.GitHubToken, store_.Get("relay.token")}) {
    if (value.size() >= kMinSecretBytes && std::find(secrets.begin(), secrets.end(), value) == secrets.end()) {
      secrets.push_back(std::move(value));
    }
  }
  // Longest first, as for narration: a value inside a longer one must not leave the rest showing.
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return orchestrator::redact(text, secrets);
}

void Orchestrator::redactRun(runner::Run& run, const std::map<std::string, std::string>& env) {
  // The hook's own values; kep's variables (issue, branch, folders) are no secret, and hiding
  // them would only blur what the owner reads.
  std::map<std::string, std::string> hook = env;
  for (const auto& [name, value] : workspace::kepVariables(cfg_, workspace::Workspace{}, "")) hook.erase(name);
  hook.erase("PATH");
  const std::vector<std::string> values = secretsOf(hook);
  auto hide = [&](std::string& s) { s = redact(s, values); };
  hide(run.Err);
  if (!run.Result) return;
  hide(run.Result->Summary);
  hide(run.Result->PRURL);
  for (auto& q : run.Result->Questions) hide(q);
  for (auto& f : run.Result->Findings) hide(f);
}

}  // namespace kep::orchestrator
