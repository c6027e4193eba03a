// Fuzzes the final result-line parser: any text gives a consistent run record.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kep/runner/result.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto run = kep::runner::parseResultLine(line, "fallback-session");
  // Either a result with an outcome and no error, or an error that says why.
  if (run.Result.has_value() == !run.Err.empty()) std::abort();
  if (run.Result && run.Result->Outcome.empty()) std::abort();
  if (run.SessionID.empty()) std::abort();
  (void)run.Result.value_or(kep::runner::Result{}).SliceIssues();
  // Success needs a parsed object whose subtype is "success": never an empty line.
  if (kep::runner::resultSucceeded(line) && line.find("success") == std::string_view::npos &&
      line.find("\\u") == std::string_view::npos) {
    std::abort();
  }
  return 0;
}
