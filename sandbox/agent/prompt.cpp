/*
 * Recovers a Prompt from the brief text kep sends by matching fixed phrases. The kind comes from
 * the first test that matches: a stage brief, then a project brief, then the resume and follow-up
 * openings. The branch, the open pull request and the flags are read whatever the kind. Owner
 * answers are taken from quoted blocks after lead-ins that depend on the kind.
 */
#include "sandbox/agent/prompt.h"

#include <re2/re2.h>

#include "kep/base/text.h"

namespace kep::sandbox::agent {
namespace {

// The answer block: lines quoted with "> " after the given lead-in, up to the first line
// that is not quoted.
std::string quotedAfter(const std::string& text, std::string_view lead) {
  // Only the first occurrence of lead counts. Text after the lead of "> yes\n>\n> ok\nnext" gives
  // "yes\n\nok": blank lines before the block are skipped, a bare ">" gives an empty line, and the
  // first unquoted line ends the block.
  const auto at = text.find(lead);
  if (at == std::string::npos) return {};
  std::string out;
  bool first = true;
  for (const auto& line : text::split(std::string_view(text).substr(at + lead.size()), "\n")) {
    if (!text::startsWith(line, ">")) {
      if (first && line.empty()) continue;
      break;
    }
    if (!first) out += '\n';
    first = false;
    out += text::startsWith(line, "> ") ? line.substr(2) : line.substr(1);
  }
  return out;
}

std::string stageFromTitle(const std::string& title) {
  // These two briefs name their stage with a longer title, which maps to update or resolve. Any
  // other title, such as developer, passes through as written.
  if (title == "developer (updating the branch)") return "update";
  if (title == "architect (resolving conflicts)") return "resolve";
  return title;
}

}  // namespace

Prompt parsePrompt(const std::string& text) {
  Prompt p;
  // Without multi-line mode, RE2's ^ matches only at the start of the text, so a brief must open
  // with this sentence. "You are the developer stage … for Linear issue **VEL-12**" gives title
  // developer and identifier VEL-12.
  static const RE2 kBrief(R"(^You are the (.+?) stage of the agent pipeline for Linear issue \*\*([^*]+)\*\*)");
  static const RE2 kProject(
      R"re(^You are the architect stage of the agent pipeline, planning the Linear \*\*project\*\* "((?:[^"\\]|\\.)*)")re");
  static const RE2 kBranch(R"(Branch: `([^`]*)`)");
  static const RE2 kOpenPR(R"(A pull request is already open for this branch \(([^)\s]+)\))");
  static const RE2 kResolvePR(R"(pull request \((\S+?)\) was clean when it was opened)");
  std::string title, ident;
  if (RE2::PartialMatch(text, kBrief, &title, &ident)) {
    p.kind = PromptKind::Brief;
    p.stage = stageFromTitle(title);
    p.identifier = ident;
  } else if (RE2::PartialMatch(text, kProject, &p.project)) {
    p.kind = PromptKind::Project;
    p.stage = "architect";
  } else if (text::startsWith(text, "The owner answered your questions:")) {
    p.kind = PromptKind::Resume;
    p.answer = quotedAfter(text, "The owner answered your questions:\n\n");
  } else if (text::startsWith(text, "Your stage is finished.")) {
    p.kind = PromptKind::FollowUp;
  }
  RE2::PartialMatch(text, kBranch, &p.branch);
  // The open-pull-request sentence wins, and the resolve wording is tried only when it is absent.
  // [^)\s]+ stops at the closing parenthesis.
  if (!RE2::PartialMatch(text, kOpenPR, &p.pr_url)) RE2::PartialMatch(text, kResolvePR, &p.pr_url);
  if (p.kind == PromptKind::Brief) p.answer = quotedAfter(text, "The owner answered:\n\n");
  if (p.kind == PromptKind::Project) p.answer = quotedAfter(text, "The owner answered your earlier questions:\n\n");
  // The flags are plain substring checks on the whole text, so any kind of prompt can set them.
  p.retry = text::contains(text, "**This is a retry.**");
  p.conflicts = text::contains(text, "**Conflict recovery.**") || text::contains(text, "conflict resolution") ||
                text::contains(text, "Leave the `conflicts` label");
  p.return_trip = text::contains(text, "Return trip:");
  return p;
}

}  // namespace kep::sandbox::agent
