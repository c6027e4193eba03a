#include "kep/orchestrator/orchestrator.h"

#include <nlohmann/json.hpp>

#include "kep/base/json_read.h"
#include "kep/base/log.h"
#include "kep/brief/input.h"
#include "kep/linear/queries.h"
#include "kep/statemachine/names.h"

namespace kep::orchestrator {
namespace {

std::string jobKey(int64_t id, std::string_view name) { return fmt::format("job.{}.{}", id, name); }

constexpr std::string_view kResume = "resume";
constexpr std::string_view kRestart = "restart";

}  // namespace

Result<void> Orchestrator::pause(const Context& ctx, const store::Job& job, const linear::Issue* issue,
                                 std::string_view stage_name, const runner::Run& run) {
  if (issue != nullptr) {
    auto fresh = linear_.Issue(ctx, issue->Identifier);
    if (fresh && !fresh->Has(statemachine::kLabelNeedsInput)) {
      auto added = linear_.AddLabel(ctx, *fresh, std::string(statemachine::kLabelNeedsInput));
      if (!added) return kep::fail(wrap(added.error(), "marking {} as waiting for input", issue->Identifier));
    }
  }
  auto paused = store_.Update(job.ID, {.Status = std::string(store::kWaitingInput),
                                       .Stage = std::string(stage_name),
                                       .Override = std::string(stage_name),
                                       .SessionID = run.SessionID,
                                       .PausedAt = now()});
  if (!paused) return paused;

  std::string summary;
  std::string numbered;
  if (run.Result) {
    summary = run.Result->Summary;
    for (std::size_t i = 0; i < run.Result->Questions.size(); ++i) {
      numbered += fmt::format("{}. {}\n", i + 1, run.Result->Questions[i]);
    }
  }
  notify(ctx, job,
         fmt::format("❓ **{}** needs your input.\n{}\n\n{}\nReply here or on the issue.", stage_name, summary,
                     numbered),
         issue, true, kElicitation, false);
  return {};
}

Result<void> Orchestrator::Answer(const Context& ctx, const store::Job& job, std::string_view answer_text,
                                  std::string_view source) {
  if (job.Status != store::kWaitingInput) {
    log::printf("[orchestrator] {}: reply from {} while nothing is waiting; ignored", job.Ref, source);
    return {};
  }
  bool resume = !store::isZero(job.PausedAt) && now() - job.PausedAt < cfg_.ResumeWindow && !job.SessionID.empty();
  std::string_view mode = resume ? kResume : kRestart;
  nlohmann::ordered_json pending;
  pending["text"] = std::string(answer_text);
  pending["mode"] = std::string(mode);
  // Stored before anything else: from here on the answer survives whatever fails.
  // Invalid UTF-8 in the answer must not throw out of here; replace it instead.
  auto stored = store_.Set(jobKey(job.ID, "answer"),
                           pending.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!stored) {
    log::printf("[store] {}: keeping the answer: {}", job.Ref, stored.error());
    return stored;
  }
  if (job.Kind == store::kIssue) {
    // Set until the answer has reached the issue; the scheduler tries again while it is.
    if (auto r = store_.Set(jobKey(job.ID, "answerFrom"), source); !r) {
      log::printf("[store] {}: keeping the answer: {}", job.Ref, r.error());
      return r;
    }
    return applyAnswer(ctx, job);
  }
  if (auto r = store_.Update(job.ID, {.Status = std::string(store::kQueued)}); !r) {
    log::printf("[store] {}: queueing the answered job: {}", job.Ref, r.error());
    return r;
  }
  notify(ctx, job,
         resume ? "Got it. Resuming the paused session." : "Got it. Restarting the stage from its handoff note.",
         nullptr, false, kThought, false);
  return {};
}

Result<void> Orchestrator::applyAnswer(const Context& ctx, const store::Job& job) {
  const std::string source = store_.Get(jobKey(job.ID, "answerFrom"));
  auto answer = pendingAnswer(job.ID);
  if (!answer) {
    (void)store_.Set(jobKey(job.ID, "answerFrom"), "");
    return {};
  }
  auto issue = linear_.Issue(ctx, job.Ref);
  if (!issue) {
    log::printf("[orchestrator] {}: {}; the answer is kept and tried again", job.Ref, issue.error());
    return {};
  }
  if (source != "linear") {
    jsonread::Json vars{
        {"issue", issue->ID},
        {"body", fmt::format("**Answer from the owner (via {}):**\n\n{}", source, answer->Text)}};
    auto posted = linear_.Query(ctx, linear::kCommentCreate, vars);
    if (!posted) log::printf("[linear] {}: posting the answer: {}", job.Ref, posted.error());
  }
  auto removed = linear_.RemoveLabel(ctx, *issue, std::string(statemachine::kLabelNeedsInput));
  if (!removed) log::printf("[linear] {}: {}", job.Ref, removed.error());
  if (auto r = store_.Update(job.ID, {.Status = std::string(store::kQueued)}); !r) {
    log::printf("[store] {}: queueing the answered job: {}", job.Ref, r.error());
    return r;
  }
  (void)store_.Set(jobKey(job.ID, "answerFrom"), "");
  notify(ctx, job,
         answer->Mode == kResume ? "Got it. Resuming the paused session."
                                 : "Got it. Restarting the stage from its handoff note.",
         nullptr, false, kThought, false);
  return {};
}

void Orchestrator::retryAnswers(const Context& ctx) {
  for (const auto& job : store_.List({std::string(store::kWaitingInput)})) {
    if (ctx.done()) return;
    if (job.Kind != store::kIssue || store_.Get(jobKey(job.ID, "answerFrom")).empty()) continue;
    (void)applyAnswer(ctx, job);
  }
}

std::optional<PendingAnswer> Orchestrator::pendingAnswer(int64_t id) {
  std::string key = jobKey(id, "answer");
  std::string stored = store_.Get(key);
  if (stored.empty()) return std::nullopt;
  auto parsed = jsonread::parse(stored);
  if (parsed && parsed->is_object()) {
    const auto& text_value = jsonread::member(*parsed, "text");
    const auto& mode_value = jsonread::member(*parsed, "mode");
    if (text_value.is_string() && mode_value.is_string()) {
      return PendingAnswer{.Text = text_value.get<std::string>(), .Mode = mode_value.get<std::string>()};
    }
  }
  // Nothing any run could use: gone, so it isn't read again and again.
  (void)store_.Set(key, "");
  return std::nullopt;
}

std::string Orchestrator::pendingReason(int64_t id) {
  std::string stored = store_.Get(jobKey(id, "reason"));
  return stored.empty() ? std::string(brief::kReasonFirst) : stored;
}

void Orchestrator::settleTaken(int64_t id, const Taken& taken) {
  if (taken.answer) (void)store_.Set(jobKey(id, "answer"), "");
  if (taken.reason) (void)store_.Set(jobKey(id, "reason"), brief::kReasonFirst);
}

}  // namespace kep::orchestrator
