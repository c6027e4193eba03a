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
  store_.Update(job.ID, {.Status = std::string(store::kWaitingInput),
                         .Stage = std::string(stage_name),
                         .Override = std::string(stage_name),
                         .SessionID = run.SessionID,
                         .PausedAt = now()});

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

void Orchestrator::Answer(const Context& ctx, const store::Job& job, std::string_view answer_text,
                          std::string_view source) {
  if (job.Status != store::kWaitingInput) {
    log::printf("[orchestrator] {}: reply from {} while nothing is waiting; ignored", job.Ref, source);
    return;
  }
  if (job.Kind == store::kIssue) {
    auto issue = linear_.Issue(ctx, job.Ref);
    if (!issue) {
      log::printf("[orchestrator] {}: {}", job.Ref, issue.error());
      return;
    }
    if (source != "linear") {
      jsonread::Json vars{
          {"issue", issue->ID},
          {"body", fmt::format("**Answer from the owner (via {}):**\n\n{}", source, answer_text)}};
      auto posted = linear_.Query(ctx, linear::kCommentCreate, vars);
      if (!posted) log::printf("[linear] {}: posting the answer: {}", job.Ref, posted.error());
    }
    auto removed = linear_.RemoveLabel(ctx, *issue, std::string(statemachine::kLabelNeedsInput));
    if (!removed) log::printf("[linear] {}: {}", job.Ref, removed.error());
  }

  bool resume = !store::isZero(job.PausedAt) && now() - job.PausedAt < cfg_.ResumeWindow && !job.SessionID.empty();
  std::string_view mode = resume ? kResume : kRestart;
  nlohmann::ordered_json pending;
  pending["text"] = std::string(answer_text);
  pending["mode"] = std::string(mode);
  // Invalid UTF-8 in the answer must not throw out of here; replace it instead.
  store_.Set(jobKey(job.ID, "answer"), pending.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  store_.Update(job.ID, {.Status = std::string(store::kQueued)});
  notify(ctx, job,
         resume ? "Got it. Resuming the paused session." : "Got it. Restarting the stage from its handoff note.",
         nullptr, false, kThought, false);
}

std::optional<PendingAnswer> Orchestrator::takeAnswer(int64_t id) {
  std::string key = jobKey(id, "answer");
  std::string stored = store_.Get(key);
  if (stored.empty()) return std::nullopt;
  store_.Set(key, "");
  auto parsed = jsonread::parse(stored);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& text_value = jsonread::member(*parsed, "text");
  const auto& mode_value = jsonread::member(*parsed, "mode");
  if (!text_value.is_string() || !mode_value.is_string()) return std::nullopt;
  return PendingAnswer{.Text = text_value.get<std::string>(), .Mode = mode_value.get<std::string>()};
}

std::string Orchestrator::takeReason(int64_t id) {
  std::string key = jobKey(id, "reason");
  std::string stored = store_.Get(key);
  store_.Set(key, brief::kReasonFirst);
  return stored.empty() ? std::string(brief::kReasonFirst) : stored;
}

}  // namespace kep::orchestrator
