#include "kep/base/text.h"
#include "kep/cli/command.h"
#include "kep/cli/show.h"

namespace kep::cli {

namespace {

constexpr size_t kMaxRefLength = 128;

bool isLetter(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }
bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// A Linear issue identifier: a team key (a letter, then letters or digits), a hyphen and the
// issue number, as in VEL-12.
bool isIssueIdentifier(std::string_view s) {
  auto dash = s.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == s.size() || s.size() > kMaxRefLength) return false;
  if (!isLetter(s[0])) return false;
  for (size_t i = 1; i < dash; ++i) {
    if (!isLetter(s[i]) && !isDigit(s[i])) return false;
  }
  for (size_t i = dash + 1; i < s.size(); ++i) {
    if (!isDigit(s[i])) return false;
  }
  return true;
}

// A Linear project id: letters, digits and single hyphens between them (a UUID, in practice).
bool isProjectID(std::string_view s) {
  if (s.empty() || s.size() > kMaxRefLength || s.front() == '-' || s.back() == '-') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '-' ? s[i + 1] == '-' : !isLetter(s[i]) && !isDigit(s[i])) return false;
  }
  return true;
}

// The ref an inbox row carries. The row is read by the running daemon, which turns refs into
// branch names, folder names and Linear queries, so anything else is refused here, before
// it is queued. Issue identifiers are upper-cased; project ids are kept as typed.
Result<std::string> inboxRef(std::string_view word, std::string_view arg, bool project_too) {
  if (isIssueIdentifier(arg)) return text::upper(arg);
  if (project_too && isProjectID(arg)) return std::string(arg);
  return failf("{} is not a Linear issue identifier{} (usage: kep {} VEL-12{})", text::quote(arg),
               project_too ? " or project id" : "", word, word == "answer" ? " \"text\"" : "");
}

// The row is queued whatever the job's state (the daemon decides), but a command that will
// come to nothing says so now rather than leaving the user to find out from the log.
void sayWhatWillHappen(CommandContext& c, const std::string& ref) {
  auto job = findJob(*c.store, ref);
  if (job && (c.word != "answer" || job->Status == store::kWaitingInput)) return;
  if (c.word == "run") {
    c.err << fmt::format("no job {} yet: kep start will queue it\n", ref);
  } else if (c.word == "stop" && !job) {
    c.err << fmt::format("no job {}: kep start will find nothing to stop\n", ref);
  } else if (c.word == "answer" && !job) {
    c.err << fmt::format("no job {}: kep start will find nothing waiting for this answer and drop it\n", ref);
  } else if (c.word == "answer") {
    c.err << fmt::format("{} is {}, not waiting for an answer: kep start will drop this answer unless {} asks "
                         "something before it gets there\n",
                         ref, text::oneLine(job->Status), ref);
  }
}

}  // namespace

// run, stop and conflicts leave one row for the running `start` process; nothing else is
// checked here, the row waits until a drain picks it up.
Result<void> cmdInbox(CommandContext& c) {
  if (c.args.size() != 1) return failf("usage: kep {} VEL-12", c.word);
  auto ref = inboxRef(c.word, c.args[0], c.word == "stop");
  if (!ref) return fail(ref.error());
  std::string kind = c.word == "run" ? "enqueue" : c.word;
  if (auto r = c.store->AddInbox(*ref, kind, "", "cli"); !r) return r;
  if (auto w = writeOut(c.out, fmt::format("Sent {} {} to kep (it acts on it while `kep start` is running).\n",
                                           c.word, *ref));
      !w) {
    return w;
  }
  sayWhatWillHappen(c, *ref);
  return {};
}

Result<void> cmdAnswer(CommandContext& c) {
  if (c.args.size() < 2) return failf("usage: kep answer VEL-12 \"text\"");
  auto ref = inboxRef(c.word, c.args[0], true);
  if (!ref) return fail(ref.error());
  std::vector<std::string> words(c.args.begin() + 1, c.args.end());
  if (auto r = c.store->AddInbox(*ref, "answer", text::join(words, " "), "cli"); !r) return r;
  if (auto w = writeOut(c.out, fmt::format("Sent the answer for {}.\n", *ref)); !w) return w;
  sayWhatWillHappen(c, *ref);
  return {};
}

}  // namespace kep::cli
