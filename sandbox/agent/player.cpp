/*
 * Performs the agent's tool actions and narrates each one on the Stream. toolUse posts the call
 * and returns its id, the real work runs, and toolResult posts the answer under that id, flagged
 * as an error when it failed. Linear actions go through the Linear wrapper, and change methods
 * update the caller's LinearIssue only on success. git and file actions run under the working
 * folder cwd_. Outputs longer than 4000 bytes are clipped before they reach the stream, while
 * callers still receive the full result.
 */
#include "sandbox/agent/player.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>

#include "kep/base/fs.h"
#include "kep/base/text.h"

namespace kep::sandbox::agent {
namespace {

constexpr std::size_t kMaxToolOutput = 4000;

std::string clip(std::string s) {
  // A 5000-byte output shows its first 4000 bytes, followed by the cut note on a line of its own.
  if (s.size() > kMaxToolOutput) s = s.substr(0, kMaxToolOutput) + "\n… (output cut)";
  return s;
}

// A command line as a person would type it: words with blanks or quotes get single quotes.
std::string shellWords(const std::vector<std::string>& words) {
  // For example, {"git","commit","-m","a b"} becomes git commit -m 'a b'. A word holding a quote,
  // such as it's, becomes 'it'\''s': the quote is closed, an escaped quote is added, and the quote
  // is reopened. An empty word is not plain, so it shows as ''.
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    const bool plain = !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-_./:=@%+,").find(c) != std::string_view::npos;
    });
    if (plain) {
      out += w;
      continue;
    }
    out += '\'';
    for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += '\'';
  }
  return out;
}

// The body of the get_issue result: the issue's fields under the names listed here.
nlohmann::json issueView(const LinearIssue& is) {
  return {{"id", is.ID},       {"identifier", is.Identifier}, {"title", is.Title},   {"url", is.URL},
          {"state", is.State}, {"labels", is.Labels},         {"team", is.TeamKey}, {"description", is.Description}};
}

}  // namespace

Player::Player(const Context& ctx, Stream& stream, const Linear& linear, std::string cwd)
    : ctx_(ctx), stream_(stream), linear_(linear), cwd_(std::move(cwd)) {}

// done is the result of a Linear call that has already run, because callers compute it as an
// argument. The tool_use is still posted first, so the stream shows the call before its result.
// Success is always narrated as {"success":true}.
Result<void> Player::linearCall(const std::string& tool, const nlohmann::json& input, const Result<void>& done) {
  const std::string id = stream_.toolUse("mcp__linear-server__" + tool, input);
  if (!done) {
    stream_.toolResult(id, done.error().message(), true);
    return done;
  }
  stream_.toolResult(id, R"({"success":true})");
  return {};
}

Result<LinearIssue> Player::getIssue(const std::string& ident) {
  const std::string id = stream_.toolUse("mcp__linear-server__get_issue", {{"id", ident}});
  auto is = linear_.issue(ctx_, ident);
  if (!is) {
    stream_.toolResult(id, is.error().message(), true);
    return is;
  }
  stream_.toolResult(id, issueView(*is).dump(2));
  return is;
}

Result<void> Player::setState(LinearIssue& issue, const std::string& state) {
  // Skipped without a call or any narration when the local copy already shows this state.
  if (issue.State == state) return {};
  auto r = linearCall("update_issue", {{"id", issue.Identifier}, {"state", state}},
                      linear_.setState(ctx_, issue, state));
  // Updated only after success, so a failed call leaves the copy as it was.
  if (r) issue.State = state;
  return r;
}

Result<void> Player::addLabel(LinearIssue& issue, const std::string& label) {
  if (issue.Has(label)) return {};
  // The narrated input is the whole label list after the change, but the real call adds only the
  // one label.
  std::vector<std::string> wanted = issue.Labels;
  wanted.push_back(label);
  auto r = linearCall("update_issue", {{"id", issue.Identifier}, {"labels", wanted}},
                      linear_.addLabel(ctx_, issue, label));
  if (r) issue.Labels = wanted;
  return r;
}

Result<void> Player::removeLabel(LinearIssue& issue, const std::string& label) {
  if (!issue.Has(label)) return {};
  std::vector<std::string> wanted;
  // Removes every copy of the label from the local list.
  for (const auto& l : issue.Labels) {
    if (l != label) wanted.push_back(l);
  }
  auto r = linearCall("update_issue", {{"id", issue.Identifier}, {"labels", wanted}},
                      linear_.removeLabel(ctx_, issue, label));
  if (r) issue.Labels = wanted;
  return r;
}

Result<void> Player::updateDescription(LinearIssue& issue, const std::string& description) {
  auto r = linearCall("update_issue", {{"id", issue.Identifier}, {"description", description}},
                      linear_.updateDescription(ctx_, issue, description));
  if (r) issue.Description = description;
  return r;
}

Result<void> Player::comment(const LinearIssue& issue, const std::string& body) {
  // A comment does not change the local issue, so the issue is taken as const.
  return linearCall("create_comment", {{"issueId", issue.Identifier}, {"body", body}},
                    linear_.comment(ctx_, issue, body));
}

Result<std::string> Player::teamID(const std::string& key) {
  const std::string id = stream_.toolUse("mcp__linear-server__get_team", {{"query", key}});
  auto team = linear_.teamID(ctx_, key);
  if (!team) {
    stream_.toolResult(id, team.error().message(), true);
    return team;
  }
  // The result pairs the id with the key that was asked for.
  stream_.toolResult(id, nlohmann::json{{"id", *team}, {"key", key}}.dump());
  return team;
}

Result<std::string> Player::createIssue(const std::string& team_id, const std::string& title,
                                        const std::string& description) {
  const std::string id =
      stream_.toolUse("mcp__linear-server__create_issue", {{"team", team_id}, {"title", title}, {"description", description}});
  auto ident = linear_.createIssue(ctx_, team_id, title, description);
  if (!ident) {
    stream_.toolResult(id, ident.error().message(), true);
    return ident;
  }
  stream_.toolResult(id, nlohmann::json{{"identifier", *ident}}.dump());
  return ident;
}

Result<shell::Output> Player::git(const std::vector<std::string>& args, bool allow_exit) {
  std::vector<std::string> shown = {"git"};
  shown.insert(shown.end(), args.begin(), args.end());
  // Narrated as git <args> without -C, as if typed inside the worktree. The real run below adds -C
  // cwd_ and a 300-second timeout.
  const std::string id = stream_.toolUse("Bash", {{"command", shellWords(shown)}, {"description", "git in the worktree"}});
  std::vector<std::string> full = {"-C", cwd_};
  full.insert(full.end(), args.begin(), args.end());
  shell::Options opts;
  opts.timeout = std::chrono::seconds(300);
  opts.allow_exit = allow_exit;
  shell::Output out = shell::Run(ctx_, "git", full, opts);
  // stdout and stderr are joined with a newline for the narration, and an empty pair shows as (no
  // output).
  std::string shown_out = std::string(text::trim(out.out + (out.err.empty() ? "" : "\n" + out.err)));
  // When ok() fails, the error text is narrated and returned. Otherwise a nonzero exit is flagged
  // as an error on the stream but still returned as success, so callers using allow_exit can read
  // exit_code.
  if (!out.ok()) {
    stream_.toolResult(id, clip(out.error->message()), true);
    return fail(*out.error);
  }
  stream_.toolResult(id, clip(shown_out.empty() ? "(no output)" : shown_out), out.exit_code != 0);
  return out;
}

Result<std::string> Player::readFile(const std::string& rel) {
  const std::string path = fs::join(cwd_, rel);
  const std::string id = stream_.toolUse("Read", {{"file_path", path}});
  auto data = fs::readFile(path);
  if (!data) {
    stream_.toolResult(id, data.error().message(), true);
    return data;
  }
  stream_.toolResult(id, clip(*data));
  return data;
}

Result<void> Player::writeFile(const std::string& rel, const std::string& content, bool edit) {
  const std::string path = fs::join(cwd_, rel);
  // The narration shows clipped content, but the full content is written to the file.
  const std::string id = stream_.toolUse(edit ? "Edit" : "Write", {{"file_path", path}, {"content", clip(content)}});
  const auto slash = path.rfind('/');
  // Parent folders are created first, so a new nested path can be written.
  if (slash != std::string::npos) {
    if (auto mk = fs::mkdirAll(path.substr(0, slash), 0755); !mk) {
      stream_.toolResult(id, mk.error().message(), true);
      return mk;
    }
  }
  if (auto w = fs::writeFileAtomic(path, content, 0644); !w) {
    stream_.toolResult(id, w.error().message(), true);
    return w;
  }
  stream_.toolResult(id, fmt::format("The file {} has been {}.", path, edit ? "updated" : "created"));
  return {};
}

void Player::glance() {
  const std::string id = stream_.toolUse("Glob", {{"pattern", "*"}, {"path", cwd_}});
  std::vector<std::string> names;
  // Lists only the top level and leaves out ., .. and .git. A folder that cannot be opened shows
  // as "No files found" instead of failing.
  if (DIR* d = opendir(cwd_.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != ".git") names.push_back(fs::join(cwd_, n));
    }
    closedir(d);
  }
  // Sorted because readdir gives no set order, so the listing comes out the same each time.
  std::sort(names.begin(), names.end());
  stream_.toolResult(id, names.empty() ? "No files found" : text::join(names, "\n"));
}

}  // namespace kep::sandbox::agent
