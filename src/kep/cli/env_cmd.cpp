#include "kep/cli/env_cmd.h"

#include "kep/base/text.h"
#include "kep/shell/shell.h"
#include "kep/workspace/workspace.h"

namespace kep::cli {

namespace {

constexpr std::string_view kEnvUsage = "usage: kep env up|down VEL-12";
constexpr std::string_view kManualTitle = "manual test";
constexpr Duration kTitleLimit = std::chrono::seconds(15);

// Values of these may be credentials; the listing is for looking at, not for copying secrets.
bool shown(const std::string& name) { return name != "PATH" && !text::looksSecret(name); }

// Whether the branch exists here or on origin: then the pipeline builds on it as it is.
bool branchExists(const Context& ctx, const std::string& repo, const std::string& branch) {
  shell::Options quiet;
  quiet.allow_exit = true;
  for (const std::string& ref : {"refs/heads/" + branch, "refs/remotes/origin/" + branch}) {
    auto r = shell::Run(ctx, "git", {"-C", repo, "rev-parse", "--verify", "--quiet", ref}, quiet);
    if (r.ok() && r.exit_code == 0) return true;
  }
  return false;
}

}  // namespace

Result<void> EnvCommand(const Context& ctx, const config::Config& cfg, const std::vector<std::string>& args,
                        std::ostream& out, const TitleReader& title) {
  if (args.size() < 2 || (args[0] != "up" && args[0] != "down")) return failf("{}", kEnvUsage);
  std::string identifier = text::upper(args[1]);
  if (auto r = text::requirePlainIdentifier("identifier", identifier); !r) return r;

  if (args[0] == "down") {
    // Teardown failures are logged by Remove; the command itself still succeeds.
    return workspace::Remove(ctx, cfg, identifier);
  }

  // The pipeline names a new branch after the issue's title, so the same title here gives the
  // branch it will use.
  std::string issue_title;
  std::string unread = "no title reader";
  if (title) {
    auto [limited, cancel] = withTimeout(ctx, kTitleLimit);
    auto t = title(limited, identifier);
    cancel();
    if (t && !text::trim(*t).empty()) {
      issue_title = *t;
    } else {
      unread = t ? "it is empty" : t.error().message();
    }
  }
  auto ws = workspace::Ensure(ctx, cfg, identifier, issue_title.empty() ? std::string(kManualTitle) : issue_title, 0);
  if (!ws) return fail(ws.error());
  out << "dir:    " << text::printable(ws->Dir) << "\n"
      << "branch: " << text::printable(ws->Branch);
  if (!branchExists(ctx, cfg.Repo, ws->Branch)) {
    if (!issue_title.empty()) {
      out << " (not created yet: the developer stage creates it from origin/main)";
    } else {
      out << " (a stand-in: the developer stage names the branch after the issue's title, which could not be read: "
          << text::printable(unread) << ")";
    }
  }
  out << "\n";
  // The values come from the project's set-up hook: a URL's password is masked and control
  // characters escaped, so the listing can neither leak a credential nor drive the terminal.
  for (const auto& [name, value] : ws->Env) {  // a std::map: sorted by name
    if (shown(name)) out << "  " << text::printable(name) << "=" << text::printable(text::redactURL(value)) << "\n";
  }
  return {};
}

}  // namespace kep::cli
