#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kep::sandbox::agent {

// Writes the agent's stream-JSON events, one compact object per line, flushed at once so a
// reader sees each step as it happens: the init event, assistant messages with text and
// tool_use items, user messages with tool results, and the closing result event.
class Stream {
 public:
  Stream(std::FILE* out, std::string session_id, std::string cwd);

  // {"type":"system","subtype":"init",...} naming the tools and the Linear MCP server.
  void init(const std::vector<std::string>& tools, const std::string& agent);
  // An assistant message with one text item.
  void say(const std::string& text);
  // An assistant message with one tool_use item; returns the item's id for the result.
  std::string toolUse(const std::string& name, const nlohmann::json& input);
  // The user message carrying a tool's result.
  void toolResult(const std::string& tool_use_id, const std::string& content, bool is_error = false);
  // The closing result event. `structured` absent: a success that carries no structured
  // output (what kep's runner answers with a follow-up call).
  void result(const std::optional<nlohmann::json>& structured, const std::string& final_text);
  // A result event reporting an error (is_error true).
  void errorResult(const std::string& message);

  double cost() const { return cost_; }
  // The call's spending cap (0: none). A call that spent more ends with the cap's error
  // result instead of its own.
  void setBudget(double usd) { budget_ = usd; }

 private:
  // One assistant turn carrying a single content item.
  void assistant(nlohmann::json item, nlohmann::json stop_reason);
  void emit(const nlohmann::json& event);
  std::string nextId(const char* prefix);

  std::FILE* out_;
  std::string session_id_;
  std::string cwd_;
  std::chrono::steady_clock::time_point started_;
  int turns_ = 0;
  int ids_ = 0;
  double cost_ = 0;
  double budget_ = 0;
};

}  // namespace kep::sandbox::agent
