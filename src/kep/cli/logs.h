#pragma once

// The agent's stream log rendered as a transcript a person can read, for `kep logs`.

#include <string>
#include <string_view>
#include <vector>

namespace kep::cli {

// Turns stream lines into transcript lines: the agent's text, one line per tool call (the
// narration's descriptions, paths relative to dir), the final result. Every line written is
// redacted with `secrets` and has its control characters escaped (the agent's text must not
// drive the terminal: clear it, move the cursor, write the clipboard). Feed bytes as they come; memory stays bounded whatever the lines'
// lengths (a step too long to show is named, not held).
class Transcript {
 public:
  Transcript(std::string dir, std::vector<std::string> secrets) : dir_(std::move(dir)), secrets_(std::move(secrets)) {}

  // Appends the rendering of every complete line in `data` to `out`.
  void feed(std::string_view data, std::string& out);
  // Renders a last line that had no line feed.
  void finish(std::string& out);
  // Hands over what is rendered but still held for redaction.
  void flush(std::string& out);
  // Renders one line of our own (escaped and redacted like the rest) and hands it over.
  void addLine(std::string_view line, std::string& out) {
    emit(line, out);
    flush(out);
  }
  // Has a result event been rendered?
  bool sawResult() const { return saw_result_; }

  // Longest line rendered; longer assistant and result lines are skipped with a notice.
  static constexpr size_t kMaxLine = 4 * 1024 * 1024;
  // How much rendered text is redacted at once.
  static constexpr size_t kBatch = 64 * 1024;

 private:
  void line(std::string_view raw, std::string& out);
  void emit(std::string_view text, std::string& out);

  std::string dir_;
  std::vector<std::string> secrets_;
  std::string pending_;  // the start of a line still arriving
  // Rendered lines not yet redacted: redacting a batch at once costs a fraction of redacting
  // each line (a match can only grow across line feeds, so nothing is hidden less).
  std::string rendered_;
  bool skipping_ = false;  // inside a line not worth holding (tool output, an over-long step)
  bool too_long_ = false;  // the line skipped was a step, so say so at its end
  bool saw_result_ = false;
};

}  // namespace kep::cli
