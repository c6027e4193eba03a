/*
 * Writes one agent session as newline-delimited JSON events to a caller-supplied FILE. Each say or
 * toolUse is one assistant turn that adds a fixed cost and bumps the turn count; result then
 * reports those totals, or a budget error when the cap is exceeded. Message and tool ids come from
 * one counter prefixed with the session id, and the id toolUse returns is what toolResult must be
 * given to pair the two. Timings are measured from construction.
 */
#include "sandbox/agent/stream.h"

#include <fmt/format.h>

namespace kep::sandbox::agent {
namespace {

// Every assistant message names this model, and so does the init event.
constexpr const char* kModel = "claude-sandbox-1";
// What one assistant turn "costs": small, fixed figures so runs are comparable.
constexpr double kTurnCost = 0.0042;

// The same token figures are attached to every assistant message and to the success result.
nlohmann::json usage() {
  return {{"input_tokens", 1200}, {"output_tokens", 180}, {"cache_read_input_tokens", 0}};
}

}  // namespace

Stream::Stream(std::FILE* out, std::string session_id, std::string cwd)
    : out_(out), session_id_(std::move(session_id)), cwd_(std::move(cwd)), started_(std::chrono::steady_clock::now()) {}

// dump(-1) keeps each event on one line, and the replace handler substitutes invalid UTF-8 instead
// of throwing. Flushing after each line lets a reader follow events live.
void Stream::emit(const nlohmann::json& event) {
  const std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

// The counter is shared by all prefixes: for session "abcdef123456", a message then a tool use
// give "msg_abcdef120001" and "toolu_abcdef120002". A session id shorter than eight characters is
// used whole.
std::string Stream::nextId(const char* prefix) {
  return fmt::format("{}_{}{:04d}", prefix, session_id_.substr(0, 8), ++ids_);
}

void Stream::init(const std::vector<std::string>& tools, const std::string& agent) {
  emit({{"type", "system"},
        {"subtype", "init"},
        {"cwd", cwd_},
        {"session_id", session_id_},
        {"tools", tools},
        {"mcp_servers", nlohmann::json::array({{{"name", "linear-server"}, {"status", "connected"}}})},
        {"model", kModel},
        {"agent", agent},
        {"permissionMode", "auto"},
        {"apiKeySource", "none"}});
}

// Tool_use turns are counted and charged just like text turns.
void Stream::assistant(nlohmann::json item, nlohmann::json stop_reason) {
  ++turns_;
  cost_ += kTurnCost;
  emit({{"type", "assistant"},
        {"message",
         {{"id", nextId("msg")},
          {"type", "message"},
          {"role", "assistant"},
          {"model", kModel},
          {"content", nlohmann::json::array({std::move(item)})},
          {"stop_reason", std::move(stop_reason)},
          {"usage", usage()}}},
        {"parent_tool_use_id", nullptr},
        {"session_id", session_id_}});
}

void Stream::say(const std::string& text) { assistant({{"type", "text"}, {"text", text}}, nullptr); }

std::string Stream::toolUse(const std::string& name, const nlohmann::json& input) {
  std::string id = nextId("toolu");
  assistant({{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}, "tool_use");
  return id;
}

void Stream::toolResult(const std::string& tool_use_id, const std::string& content, bool is_error) {
  emit({{"type", "user"},
        {"message",
         {{"role", "user"},
          {"content", nlohmann::json::array(
                          {{{"tool_use_id", tool_use_id}, {"type", "tool_result"}, {"content", content},
                            {"is_error", is_error}}})}}},
        {"parent_tool_use_id", nullptr},
        {"session_id", session_id_}});
}

// The cap applies only when positive, and only when cost is strictly above it. With a 0.01 budget,
// three turns cost 0.0126 and end in the budget error, which drops the final text and any
// structured output.
void Stream::result(const std::optional<nlohmann::json>& structured, const std::string& final_text) {
  if (budget_ > 0 && cost_ > budget_) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    emit({{"type", "result"},
          {"subtype", "error_max_budget_usd"},
          {"is_error", true},
          {"duration_ms", spent.count()},
          {"num_turns", turns_},
          {"session_id", session_id_},
          {"total_cost_usd", cost_}});
    return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  nlohmann::json ev = {{"type", "result"},
                       {"subtype", "success"},
                       {"is_error", false},
                       {"duration_ms", ms.count()},
                       {"duration_api_ms", ms.count()},
                       {"num_turns", turns_},
                       {"result", final_text},
                       {"session_id", session_id_},
                       {"total_cost_usd", cost_},
                       {"usage", usage()}};
  if (structured) ev["structured_output"] = *structured;
  emit(ev);
}

// No budget check is made here, so an error result is reported as itself even after overspending.
void Stream::errorResult(const std::string& message) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  emit({{"type", "result"},
        {"subtype", "error_during_execution"},
        {"is_error", true},
        {"duration_ms", ms.count()},
        {"num_turns", turns_},
        {"result", message},
        {"session_id", session_id_},
        {"total_cost_usd", cost_}});
}

}  // namespace kep::sandbox::agent
