#include "kep/runner/stream.h"

#include "kep/base/text.h"

namespace kep::runner {

void StreamReader::line(std::string_view raw) {
  auto trimmed = text::trim(raw);
  if (trimmed.empty()) return;
  log_.writeLine(raw);
  auto ev = decodeStreamLine(raw);
  if (!ev) return;
  if (ev->Type == "result") {
    result_.assign(trimmed);
    if (on_result_) on_result_(result_);
    return;
  }
  if (ev->Type != "assistant" || !step_) return;
  for (const auto& item : ev->Content) {
    if (item.Type == "tool_use") {
      if (!item.Name.empty()) step_(item.Name, item.Input, {});
    } else if (item.Type == "text") {
      if (!text::trim(item.Text).empty()) step_({}, {}, item.Text);
    }
  }
}

}  // namespace kep::runner
