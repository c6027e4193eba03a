#include <fmt/format.h>

#include "kep/base/text.h"
#include "kep/brief/sections.h"

namespace kep::brief {

std::string environment(const Input& in) {
  std::string out = fmt::format(
      "## Your environment (this run only)\n\n- Worktree: `{}`. Branch: `{}` (it may not exist yet).\n", in.Worktree,
      in.Branch);
  out += "- Linear: you act as the pipeline's app user. Everything you post is visible to the owner.\n";
  out += "- Unattended: nobody is watching. If you need a human, follow \"When you need a human answer\" in your "
         "definition and report `needs_input`.\n";
  out += "- Stop every server or watcher you start before you finish.\n";
  std::string_view extra = text::trim(in.Extra);
  if (!extra.empty()) {
    out += '\n';
    out += extra;
    out += '\n';
  }
  out += repos(in.Repos);
  return out;
}

std::string repos(std::span<const RepoInfo> list) {
  // A single repository needs no routing advice.
  if (list.size() < 2) return {};
  std::string out =
      "\n## Repos these teams build in\n\nYou are working in one of them. If you split, each slice changes exactly "
      "one repo: label it `repo/<alias>` and report that alias as the slice's `repo`.\n\n";
  for (const auto& r : list) {
    out += fmt::format("- `{}`: {}, teams {}", r.Alias.empty() ? "(no alias yet)" : r.Alias, r.Repo,
                       text::join(r.Teams, ", "));
    if (!r.Description.empty()) {
      out += ". ";
      out += r.Description;
    }
    out += '\n';
  }
  return out;
}

}  // namespace kep::brief
