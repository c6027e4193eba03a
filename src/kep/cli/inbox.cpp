#include "kep/base/text.h"
#include "kep/cli/command.h"

namespace kep::cli {

// run, stop and conflicts leave one row for the running `start` process; nothing is checked
// here, the row waits until a drain picks it up.
Result<void> cmdInbox(CommandContext& c) {
  if (c.args.empty()) return failf("usage: kep {} VEL-12", c.word);
  std::string ref = text::upper(c.args[0]);
  std::string kind = c.word == "run" ? "enqueue" : c.word;
  if (auto r = c.store->AddInbox(ref, kind, "", "cli"); !r) return r;
  c.out << fmt::format("Sent {} {} to kep (it acts on it while `kep start` is running).\n", c.word, ref);
  return {};
}

Result<void> cmdAnswer(CommandContext& c) {
  if (c.args.size() < 2) return failf("usage: kep answer VEL-12 \"text\"");
  std::string ref = text::upper(c.args[0]);
  std::vector<std::string> words(c.args.begin() + 1, c.args.end());
  if (auto r = c.store->AddInbox(ref, "answer", text::join(words, " "), "cli"); !r) return r;
  c.out << fmt::format("Sent the answer for {}.\n", ref);
  return {};
}

}  // namespace kep::cli
