#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kep::brief {

// Why a stage runs (text, as the pipeline stores it between runs).
using Reason = std::string;

inline constexpr std::string_view kReasonFirst = "first";                  // an ordinary pass
inline constexpr std::string_view kReasonQADefects = "qa_defects";         // back after QA found defects
inline constexpr std::string_view kReasonReviewChanges = "review_changes"; // back after review asked for changes
inline constexpr std::string_view kReasonPlanWrong = "plan_wrong";         // a later stage found the plan wrong
inline constexpr std::string_view kReasonRetry = "retry";                  // same stage again: outcome didn't match Linear or no result
inline constexpr std::string_view kReasonAnswered = "answered";            // restarted with the owner's answer
inline constexpr std::string_view kReasonConflicts = "conflicts";          // conflict recovery is under way

// A repository the team (or a project) builds in: the members of the relay's
// registry record that a brief prints. Callers copy them over so this module stays free of
// the relay's types.
struct RepoInfo {
  std::string Repo{};                // owner/name
  std::string Alias{};               // empty until one is chosen
  std::string Description{};
  std::vector<std::string> Teams{};  // Linear team keys
};

// The facts a brief is built from; every text is empty when absent.
struct Input {
  std::string Identifier{};   // issue identifier, e.g. VEL-12
  std::string Title{};        // issue title
  std::string Worktree{};     // the run's workspace folder
  std::string Branch{};       // the branch
  std::string Reason{};       // one of the kReason* values
  std::string Problem{};      // for a retry: what was wrong with the previous run
  std::string OwnerAnswer{};  // the owner's pending answer
  std::string PRURL{};        // the pull request already open for the branch
  std::string Extra{};        // the project's own brief text, already expanded
  std::vector<RepoInfo> Repos{};
};

}  // namespace kep::brief
