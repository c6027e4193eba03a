#pragma once

// The agent's stream of JSON events, one per line: decoding a line, and the reader that logs
// every line, reports steps as they come and keeps the final result line.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kep/runner/log_file.h"
#include "kep/runner/runner.h"

namespace kep::runner {

// One item of an event's message content.
struct ContentItem {
  std::string Type;   // "text", "tool_use", ...
  std::string Text;
  std::string Name;   // the tool, for tool_use
  std::string Input;  // the tool input as raw JSON text; empty when absent
};

// The members of a stream event the runner reads.
struct StreamEvent {
  std::string Type;  // "assistant", "result", ...
  std::vector<ContentItem> Content;
};

// Decodes one line. Nothing when it is not one JSON object (or null) of that shape, a
// member of the wrong type included. Invalid UTF-8 and lone surrogate escapes in the texts
// read as U+FFFD. A tool input is kept as the raw JSON text it arrived as.
std::optional<StreamEvent> decodeStreamLine(std::string_view line);

// Handles the lines of one agent run, in order, on the reading thread.
class StreamReader {
 public:
  // Called with each result event's line, trimmed, as it arrives.
  using ResultFunc = std::function<void(std::string_view line)>;

  // `log` may be closed (the run goes on without it); `step` and `on_result` may be empty.
  StreamReader(LogFile& log, const StepFunc& step, ResultFunc on_result = nullptr)
      : log_(log), step_(step), on_result_(std::move(on_result)) {}

  void line(std::string_view raw);
  // The last result event's line, trimmed; empty when there was none.
  const std::string& resultLine() const { return result_; }

 private:
  LogFile& log_;
  const StepFunc& step_;
  ResultFunc on_result_;
  std::string result_;
};

}  // namespace kep::runner
