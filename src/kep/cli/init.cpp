#include "kep/cli/init.h"

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/cli/wizard.h"
#include "kep/prompt/prompter.h"
#include "kep/scaffold/answers.h"
#include "kep/scaffold/detect.h"
#include "kep/scaffold/files.h"
#include "kep/shell/shell.h"
#include "kep/store/store.h"

namespace kep::cli {

namespace {

constexpr const char* kInitUsage =
    "Usage of init:\n"
    "  -force\n"
    "    \toverwrite PROJECT.md, agents and hooks that already exist\n"
    "  -no-input\n"
    "    \tdon't ask anything; write templates with ADAPT markers\n";

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// The sign-in and the relay it belongs to, together or not at all.
void keepSignIn(const std::string& dir, const Session& s) {
  if (s.Token.empty()) return;
  auto st = store::Store::Open(fs::join(dir, ".kep/local/state"));
  if (!st) return;
  const std::pair<std::string_view, std::string_view> entries[] = {{"relay.token", s.Token}, {"relay.url", s.RelayURL}};
  (void)st->SetAll(entries);
}

// The closing text's push: kep's workspaces are built from origin's main, so the files must
// get there before the first run.
std::string pushStep(const std::string& dir) {
  shell::Options quiet;
  quiet.allow_exit = true;
  auto head = shell::Run(Context::background(), "git", {"-C", dir, "symbolic-ref", "--quiet", "--short", "HEAD"}, quiet);
  if (head.ok() && head.exit_code == 0 && text::trim(head.out) == "main") {
    return "     then push them (kep's runs start from origin/main):\n"
           "       git push -u origin main\n";
  }
  return "     then get them onto origin's main (kep's runs start from origin/main), e.g. through a pull request.\n";
}

}  // namespace

Result<InitFlags> parseInitFlags(const std::vector<std::string>& args, std::ostream& err) {
  InitFlags flags;
  size_t i = 0;
  auto bad = [&](std::string message) -> Result<InitFlags> {
    err << message << '\n' << kInitUsage;
    return fail(Error(std::move(message)));
  };
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad(fmt::format("bad flag syntax: {}", a));
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool* target = name == "no-input" ? &flags.NoInput : name == "force" ? &flags.Force : nullptr;
    if (name == "h" || name == "help") {
      err << kInitUsage;
      return fail(Error("flag: help requested"));
    }
    if (!target) return bad(fmt::format("flag provided but not defined: -{}", name));
    if (value) {
      auto b = parseBool(*value);
      if (!b) return bad(fmt::format("invalid boolean value {} for -{}: parse error", text::quote(*value), name));
      *target = *b;
    } else {
      *target = true;
    }
  }
  if (i < args.size()) flags.Dir = args[i];
  return flags;
}

Result<void> initProject(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto flags = parseInitFlags(args, err);
  if (!flags) return fail(flags.error());
  std::string dir = fs::absolute(flags->Dir);
  if (auto r = fs::mkdirAll(dir, 0755); !r) return r;

  const bool interactive = !flags->NoInput && prompt::Prompter::IsTerminal();
  if (!interactive && !fs::exists(fs::join(dir, ".git"))) {
    return failf("{} is not a git repository (run `git init` first)", dir);
  }

  std::optional<Session> session;
  // One prompter for the whole run: its buffer may already hold answers typed ahead.
  std::optional<prompt::Prompter> p;
  scaffold::Answers answers = scaffold::Previous(dir);
  if (interactive) {
    p.emplace(prompt::Prompter::Terminal());
    out << "Setting up " << dir << " for kep. Press Enter to keep a [default].\n";
    out.flush();
    auto s = Wizard(Context::background(), *p, dir, NewRelay, flags->Force);
    if (!s) return fail(s.error());
    session = std::move(*s);
    answers = session->Answers;
  } else {
    scaffold::Detection scan = scaffold::Detect(dir);
    if (!scan.Empty) answers = scaffold::mergeScan(std::move(answers), scan);
  }

  // The interview and the sign-in are kept before the files are written: a write that fails
  // leaves a second run starting from them, not from nothing. Neither failure stops the run.
  if (session) {
    (void)scaffold::SaveAnswers(dir, answers);
    keepSignIn(dir, *session);
  }

  auto report = scaffold::Write(dir, flags->Force, answers);
  if (!report) return fail(report.error());

  for (const auto& item : report->Created) out << "  created " << item << '\n';
  for (const auto& item : report->Updated) out << "  updated " << item << '\n';
  for (const auto& item : report->Kept) out << "  kept    " << item << " (already there; --force to regenerate)\n";
  if (session) {
    out.flush();
    const std::string first_issue = session->Answers.FirstIssue;
    FirstIssue(*session, Context::background(), *p);
    if (session->Answers.FirstIssue != first_issue) (void)scaffold::SaveAnswers(dir, session->Answers);
    out << "\nDone. Last steps:\n"
           "  1. Review PROJECT.md and .claude/agents/, then commit them with .kep/:\n"
           "       git add PROJECT.md CLAUDE.md .claude .kep .gitignore && git commit -m \"chore: set up kep\"\n"
        << pushStep(dir)
        << "  2. ./kep check, then start it (keep it running, e.g. in tmux):\n"
           "       ./kep start\n"
           "  3. Delegate an issue to the kep app in Linear.\n";
    return {};
  }
  out << "\nNo terminal, so nothing was asked: fill in every ADAPT marker and\n"
         ".kep/local/kep.env, or run `kep init` in a terminal.\n";
  return {};
}

}  // namespace kep::cli
