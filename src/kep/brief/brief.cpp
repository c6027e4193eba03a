#include "kep/brief/brief.h"

#include <fmt/format.h>

#include "kep/base/text.h"
#include "kep/brief/sections.h"
#include "kep/statemachine/names.h"

namespace kep::brief {

namespace sm = kep::statemachine;

namespace {

constexpr std::string_view kClosing =
    "Post your report as a Linear comment, as your definition says. **Your very last action must be the "
    "structured output tool call** with the outcome and a short summary the owner reads on their phone. A plain "
    "text reply at the end is not a result, and the pipeline will treat the stage as unfinished.";

// The paragraphs that depend on why the stage runs, in their fixed order.
std::string additions(std::string_view stage, const Input& in) {
  std::string out;
  // Recovery's own architect run is where the label's meaning is decided; the others keep it.
  if (in.Reason == kReasonConflicts && stage != sm::kStageResolve) {
    out += "\n\nLeave the `conflicts` label on the issue: the pipeline removes it once the updated PR is back In PR.";
  }
  if (in.Reason == kReasonRetry && !in.Problem.empty()) {
    out += fmt::format(
        "\n\n**This is a retry.** Your previous attempt reported an outcome, but Linear doesn't match it: {}. "
        "Finish the transition your definition requires, or report the outcome that matches what actually "
        "happened.",
        in.Problem);
  }
  if (!in.OwnerAnswer.empty()) {
    out += fmt::format(
        "\n\n**Resuming after a pause.** Read your handoff note (your latest comment on the issue). The owner "
        "answered:\n\n{}\n\nRemove the `needs-input` label, then continue.",
        quoteAnswer(in.OwnerAnswer));
  }
  return out;
}

}  // namespace

std::string stageTitle(std::string_view stage) {
  if (stage == sm::kStageUpdate) return "developer (updating the branch)";
  if (stage == sm::kStageResolve) return "architect (resolving conflicts)";
  return std::string(stage);
}

std::string quoteAnswer(std::string_view answer) {
  std::string out = "> ";
  for (char c : answer) {
    out += c;
    if (c == '\n') out += "> ";
  }
  return out;
}

std::string For(std::string_view stage, const Input& in) {
  return fmt::format(
      "You are the {} stage of the agent pipeline for Linear issue **{}** ({}).\n\n{}{}\n\n{}\n{}", stageTitle(stage),
      in.Identifier, text::quote(in.Title), task(stage, in), additions(stage, in), environment(in), kClosing);
}

std::string Resume(std::string_view answer) {
  return fmt::format(
      "The owner answered your questions:\n\n{}\n\nRecord the answer in the thread if it isn't already there, "
      "remove the `needs-input` label, and continue the stage. End with the structured result as before.",
      quoteAnswer(answer));
}

std::string Project(std::string_view name, std::string_view url, const Input& in) {
  return fmt::format(
      "You are the architect stage of the agent pipeline, planning the Linear **project** {} ({}).\n\n"
      "The owner moved it to Planned, which means: turn it into buildable slices. Read the project description, "
      "its documents and any existing issues. Create one issue per PR-sized slice in the project (or finalize "
      "existing ones), each with the full plan template, wired together with blockedBy/blocks, and move each slice "
      "to Todo when it's ready to build with no further questions. Report `split` with the slices in build order "
      "(each with its repo), or `needs_input` if a product or scope question has to be answered first.\n\n"
      "{}\n"
      "Post a comment on the project's first slice (or the project) summarising the split. **Your very last "
      "action must be the structured output tool call.**",
      text::quote(name), url, environment(in));
}

}  // namespace kep::brief
