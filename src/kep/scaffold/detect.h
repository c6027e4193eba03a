#pragma once

// What a repository already shows: its manifests, README and agent files, read once at the
// start of `kep init` so every question can offer a sensible default.

#include <string>
#include <tuple>
#include <vector>

#include "kep/scaffold/answers.h"

namespace kep::scaffold {

// The result of scanning a repository.
struct Detection {
  bool Empty = false;               // nothing but README, licence, git and kep's own files
  std::string Name;                 // README title, else the root package manifest's name
  std::string Description;          // root manifest's description, else the README summary
  scaffold::Stack Stack;            // Preset "detected"
  std::string CheckCmd;
  std::vector<std::string> RunCmds;
  std::string MigrateCmd;
  bool NeedsDB = false;             // the database is PostgreSQL
  std::vector<std::string> Files;   // manifests read, relative, in reading order
  std::vector<std::string> Agents;  // .claude/agents/<name>.md present, by name
};

// Scans the repository folder (absolute). Never fails and never writes: anything unreadable
// counts as absent.
Detection Detect(const std::string& repo);

bool isEmptyProject(const std::string& dir);
// The README and licence files in the folder, by name in byte order: what a new project's
// folder may already hold of its own.
std::vector<std::string> ownDocuments(const std::string& dir);
// Every match of each pattern, relative to dir, patterns in order and matches sorted.
std::vector<std::string> globAll(const std::string& dir, const std::vector<std::string>& patterns);
// The README's title and first prose paragraph (either may be empty).
std::pair<std::string, std::string> readmeSummary(const std::string& dir);
std::vector<std::string> existingAgents(const std::string& dir);
// The pipeline words .claude/agents/<agent>.md fails to mention, in table order.
std::vector<std::string> missingContract(const std::string& dir, const std::string& agent);

// A stack's proposed commands.
struct Commands {
  std::string Check;
  std::vector<std::string> Run;
  std::string Migrate;
};
Commands defaultCommands(const Stack& s);
// The extra permission patterns for .kep/allowed-tools.
std::vector<std::string> allowedTools(const Answers& a);
// The set-up hook's dependency-install line, or empty.
std::string installCmd(const Stack& s);

// The previous answers with their blank name, description, stack and commands filled from the
// scan (the road without an agent's draft). A stack that already has a language is kept.
Answers mergeScan(Answers prev, const Detection& d);

}  // namespace kep::scaffold
