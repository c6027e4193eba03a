#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kep/base/error.h"

namespace kep::sandbox::agent {

// What the stand-in remembers between runs, kept in a folder beside the MCP configuration
// (the state folder, which outlives worktrees): which "once" markers already fired for an
// issue, and what each conversation did, so a resumed call knows its stage and a follow-up
// call can hand over the result it held back.
class Memory {
 public:
  explicit Memory(std::string dir);

  bool fired(const std::string& issue, const std::string& marker) const;
  Result<void> fire(const std::string& issue, const std::string& marker) const;

  // The record of one conversation (stage, issue, structured result), by its id.
  std::optional<nlohmann::json> session(const std::string& id) const;
  Result<void> saveSession(const std::string& id, const nlohmann::json& record) const;

  // One record of a call, kept under calls/<name>.json (name: digits and hyphens).
  Result<void> saveCall(const std::string& name, const nlohmann::json& record) const;

 private:
  std::string issueFile(const std::string& issue) const;
  std::string dir_;
};

}  // namespace kep::sandbox::agent
