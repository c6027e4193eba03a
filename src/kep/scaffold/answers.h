#pragma once

// The set-up's answers: what `kep init` asks, saves in .kep/local/init.json and reads back so a
// second run only confirms what the first one decided.

#include <string>
#include <string_view>
#include <vector>

#include "kep/base/error.h"

namespace kep::scaffold {

// The project's technology. Every field is free text for people and agents; empty means
// unknown, and "none" (any case) means the layer is deliberately absent.
struct Stack {
  std::string Preset;  // "detected", "custom", a preset's own name, or empty
  std::string Language;
  std::string Backend;
  std::string Frontend;
  std::string Database;
  std::string Auth;
  std::string Testing;
  std::string PackageManager;
  std::vector<std::string> Notes;  // settled conventions agents must follow

  // The layers as "- **Label:** value" lines, or the ADAPT marker when none is known.
  std::string summary() const;
  bool operator==(const Stack&) const = default;
};

// Every answer the set-up collects.
struct Answers {
  std::string Name;
  std::string Description;
  std::vector<std::string> InScope;
  std::vector<std::string> OutOfScope;
  scaffold::Stack Stack;
  std::string CheckCmd;
  std::vector<std::string> RunCmds;
  std::string MigrateCmd;
  std::vector<std::string> Rules;
  int PRCap = 0;
  bool NeedsDB = false;
  std::string GitHubRepo;
  int MaxParallel = 0;
  std::vector<std::string> Teams;
  std::string Alias;
  std::string RepoDescription;
  std::string LinearTeamKey;  // carried over from an older kep.env; never written when empty
  // The skeleton issue an earlier run created ("VEL-1"), so it is not offered again; never
  // written when empty.
  std::string FirstIssue;

  bool operator==(const Answers&) const = default;
};

// "<!-- ADAPT: what -->": the visible, searchable place-holder of an answer nobody gave.
std::string adaptMarker(std::string_view what);

// The file the answers are kept in, relative to the repository.
inline constexpr const char* kAnswersFile = ".kep/local/init.json";

// The answers as init.json holds them: indented by two blanks, field order, absent lists null.
std::string encodeAnswers(const Answers& a);
// The reverse; unknown keys are ignored, a wrong type or bad JSON is an error.
Result<Answers> decodeAnswers(std::string_view text);

// The answers of an earlier run: init.json when it decodes, then LINEAR_TEAM_KEY, GITHUB_REPO
// and MAX_PARALLEL from .kep/local/kep.env where set. Never fails: unreadable means empty.
Answers Previous(const std::string& repo);
// Writes init.json (0600 from the first byte, replaced whole).
Result<void> SaveAnswers(const std::string& repo, const Answers& a);
// The relay token an earlier run stored in .kep/local/state, or empty text.
std::string previousToken(const std::string& repo);
// The relay that token belongs to (the store's relay.url), or empty text: none remembered.
std::string previousRelayURL(const std::string& repo);

}  // namespace kep::scaffold
