#include "kep/workspace/workspace.h"

#include <chrono>

#include "kep/base/text.h"
#include "kep/shell/shell.h"
#include "kep/workspace/git.h"

namespace kep::workspace {

namespace {
constexpr size_t kBranchWords = 5;

bool isWordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
}  // namespace

std::string BranchName(const std::string& identifier, const std::string& title) {
  std::string lowered = text::lower(title);
  std::vector<std::string> words;
  std::string word;
  // Every byte outside a-z and 0-9 separates words, so accents and other non-ASCII text do too.
  for (char c : lowered) {
    if (isWordChar(c)) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
      if (words.size() == kBranchWords) break;
    }
  }
  if (!word.empty() && words.size() < kBranchWords) words.push_back(std::move(word));
  return text::lower(identifier) + "-" + text::join(words, "-");
}

std::string ResolveBranch(const Context& ctx, const std::string& repo, const std::string& identifier,
                          const std::string& title) {
  const std::string prefix = text::lower(identifier) + "-";
  shell::Options opts;
  opts.timeout = kGitTimeLimit;
  auto r = shell::Run(ctx, "git",
                      {"-C", repo, "branch", "-a", "--format=%(refname:short)", "--list", "*" + prefix + "*"},
                      opts);
  if (r.ok()) {
    // Local branches come first in git's listing, so a local branch wins over origin's.
    for (const auto& raw : text::split(r.out, "\n")) {
      std::string_view name = text::trim(raw);
      if (text::startsWith(name, "origin/")) name.remove_prefix(7);
      if (text::startsWith(name, prefix)) return std::string(name);
    }
  }
  return BranchName(identifier, title);
}

}  // namespace kep::workspace
