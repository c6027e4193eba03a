// `kep check [--fix]` as a user runs it: the built program against kep-sandbox (relay, registry
// and Linear) on a loopback port, in a real git clone, with a real state file.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "kep/base/fs.h"
#include "kep/shell/shell.h"
#include "kep/store/store.h"
#include "sandbox/server/server.h"
#include "support/git_fixture.h"
#include "check_support.h"
#include "support/paths.h"

namespace kep::cli {
namespace {

using nlohmann::json;

constexpr const char* kHooksNone =
    ".kep/setup          none\n"
    ".kep/teardown       none\n"
    ".kep/brief.md       none\n"
    ".kep/bin            none\n"
    ".kep/allowed-tools  none\n";

using testing::describe;

std::string missingLabel(const std::string& team, const std::string& label) {
  return "- " + team + ": label \"" + label + "\" missing (`kep check --fix` asks the relay to create it)\n";
}

const char* const kAgentNames[] = {"architect", "developer", "qa", "reviewer"};

// One line per agent definition, the same words after each aligned name.
std::string everyAgent(const std::string& words) {
  std::string lines;
  for (const char* name : kAgentNames) {
    std::string file = std::string(name) + ".md";
    file.resize(13, ' ');
    lines += ".claude/agents/" + file + " " + words + "\n";
  }
  return lines;
}

// A usable agent definition: front matter with a name and a description, then instructions.
std::string agentFile(const std::string& name) {
  return "---\nname: " + name + "\ndescription: The " + name + " stage.\n---\n\nDo the " + name + " stage.\n";
}

// The summary line a check with problems ends on.
std::string failedLine(int problems) {
  return "kep: " + (problems == 1 ? std::string("1 problem above needs") : std::to_string(problems) + " problems above need") +
         " fixing before kep can build here\n";
}

class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::startSandbox();
    ASSERT_TRUE(server_);
    base_ = server_->baseURL();

    json tok = control("/sandbox/tokens", {{"machine", "check"}, {"repo", "acme/app"}});
    ASSERT_TRUE(tok.is_object() && tok.contains("token")) << tok.dump();
    token_ = tok["token"].get<std::string>();
    me_ = tok["me"];
    makeRepo();
  }

  // A fresh clone with its kep home. The agent program answers its version, and the agents
  // are on origin/main: the local part of the check passes unless a test breaks it.
  void makeRepo() {
    git_ = std::make_unique<kep::testing::GitFixture>();
    home_ = git_->dir() / "kephome";
    ASSERT_TRUE(fs::mkdirAll(home_, 0700).has_value());
    writeEnv("GITHUB_REPO=acme/app\nKEP_REPO=" + git_->repo() + "\n");
    claude_ = git_->dir().write("bin/claude", "#!/bin/sh\n[ \"$1\" = --version ] && echo '2.0.0 (Claude Code)'\n", 0755);
    ASSERT_TRUE(fs::mkdirAll(git_->repo() + "/.claude/agents", 0755).has_value());
    for (const char* name : kAgentNames) {
      git_->commitFile(git_->repo(), std::string(".claude/agents/") + name + ".md", agentFile(name), "agent");
    }
    git_->git(git_->repo(), {"push", "--quiet", "origin", "main"});
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  void writeEnv(const std::string& text) { std::ofstream(home_ + "/kep.env", std::ios::trunc) << text; }

  // What `kep login` would have left in the state file.
  void storeToken(const std::string& token) {
    auto st = store::Store::Open(home_ + "/state");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    st->Set("relay.token", token);
  }
  std::string stored(const std::string& key) {
    auto st = store::Store::Open(home_ + "/state");
    if (!st) return "(no store: " + st.error().message() + ")";
    return st->Get(key);
  }

  // A sandbox control request that must succeed.
  json control(const std::string& path, const json& body) {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(std::chrono::seconds(30));
    auto res = c.Post(path.c_str(), body.dump(), "application/json");
    if (!res || res->status / 100 != 2) {
      ADD_FAILURE() << path << ": " << (res ? res->body : httplib::to_string(res.error()));
      return nullptr;
    }
    return json::parse(res->body, nullptr, false);
  }
  // The team's workflow state names as the sandbox holds them.
  std::vector<std::string> teamStates(const std::string& key) {
    httplib::Client c("127.0.0.1", server_->port());
    auto res = c.Get("/sandbox/teams");
    std::vector<std::string> names;
    if (!res) return names;
    for (const json& t : json::parse(res->body, nullptr, false).value("teams", json::array())) {
      if (t.value("key", "") != key) continue;
      for (const json& s : t["states"]) names.push_back(s.value("name", ""));
    }
    return names;
  }
  bool hasState(const std::string& key, const std::string& state) {
    auto names = teamStates(key);
    return std::ranges::find(names, state) != names.end();
  }

  void registerRepo(const std::vector<std::string>& teams, const std::vector<std::string>& defaults,
                    const std::string& alias, bool verified) {
    control("/sandbox/repos", {{"repo", "acme/app"},
                               {"alias", alias},
                               {"teams", teams},
                               {"defaultFor", defaults},
                               {"verified", verified}});
  }

  // The built kep, with nothing from this process's environment but PATH (unless `path` says).
  shell::Output kep(const std::vector<std::string>& args, const std::string& path = "",
                    const std::string& claude = "") {
    shell::Options opts;
    opts.env = {"PATH=" + (path.empty() ? std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin") : path),
                "HOME=" + git_->root(), "KEP_HOME=" + home_, "KEP_RELAY_URL=" + base_,
                "CLAUDE_BIN=" + (claude.empty() ? claude_ : claude)};
    opts.timeout = std::chrono::seconds(60);
    opts.allow_exit = true;
    return shell::Run(Context::background(), kep::testing::paths::kKep, args, opts);
  }

  // The lines after the hooks when origin, the agents and the agent program are all well.
  std::string localOK() const {
    return "origin: " + git_->origin() + "\n" + everyAgent("found on origin/main") + "Agent: " + claude_ +
           " 2.0.0 (Claude Code)\n";
  }

  std::string signedIn() const {
    return "Relay: signed in as " + me_["email"].get<std::string>() + " (Linear: " +
           me_["linearName"].get<std::string>() + ")\n";
  }

  std::unique_ptr<kep::testing::GitFixture> git_;
  std::unique_ptr<sandbox::server::Server> server_;
  std::string base_;
  std::string token_;
  json me_;
  std::string home_;
  std::string claude_;
};

// Without a sign-in there is nothing to ask the relay: one line, then the hooks. A hook
// counts whether it is a file or a folder, `bin` included, and a link is followed.
TEST_F(Check, SignedOutPrintsOnlyTheRelayLineAndTheHooks) {
  const std::string kep_dir = git_->repo() + "/.kep";
  ASSERT_TRUE(fs::mkdirAll(kep_dir + "/allowed-tools", 0755).has_value());
  std::ofstream(kep_dir + "/setup") << "#!/bin/sh\n";
  std::ofstream(kep_dir + "/bin") << "not a folder\n";
  ASSERT_EQ(::symlink("nowhere", (kep_dir + "/brief.md").c_str()), 0);

  auto out = kep({"check", "--fix"});
  EXPECT_EQ(out.exit_code, 1) << describe(out);
  EXPECT_EQ(out.out,
            "Relay: not signed in (run `kep login`)\n"
            ".kep/setup          found\n"
            ".kep/teardown       none\n"
            ".kep/brief.md       none\n"
            ".kep/bin            found\n"
            ".kep/allowed-tools  found\n" +
                localOK());
  EXPECT_EQ(out.err, failedLine(1));
}

// A token the relay no longer honours is reported in the relay's words, the check goes on
// with the local lines, and it fails: a script must not take it for a working set-up.
TEST_F(Check, RefusedTokenIsOneRelayLine) {
  struct Case {
    const char* name;
    bool suspend;
    std::string line;
  };
  const Case cases[] = {
      {"revoked", false, "Relay: not signed in to the relay: run `kep login`\n"},
      {"suspended", true, "Relay: your kep access is suspended\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.suspend) {
      control("/sandbox/tokens/suspend", {{"token", token_}});
      storeToken(token_);
    } else {
      storeToken("kep_sbx_revoked");
    }
    auto out = kep({"check"});
    EXPECT_EQ(out.exit_code, 1) << describe(out);
    EXPECT_EQ(out.out, c.line + kHooksNone + localOK());
    EXPECT_EQ(out.err, failedLine(1));
  }
}

// Signed in and registered, with a team that lacks two labels: the lines of a real set-up,
// the missing labels in the order the pipeline lists them, and who the relay says we are
// saved over whatever was stored before.
TEST_F(Check, RegisteredTeamWithMissingLabels) {
  control("/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}, {"labels", false}});
  control("/sandbox/issues", {{"title", "seed"}, {"team", "VEL"}, {"labels", {"qa-passed", "needs-input"}}});
  registerRepo({"VEL"}, {"VEL"}, "app", true);
  storeToken(token_);
  {
    auto st = store::Store::Open(home_ + "/state");
    ASSERT_TRUE(st.has_value());
    st->Set("relay.email", "stale@example.com");
  }

  auto out = kep({"check"});
  EXPECT_EQ(out.exit_code, 1) << describe(out);
  EXPECT_EQ(out.out, signedIn() +
                         "Repo: acme/app builds for VEL; alias app; default for VEL; webhook verified\n"
                         "Linear problems:\n" +
                         missingLabel("VEL", "changes-requested") + missingLabel("VEL", "conflicts") + kHooksNone +
                         localOK());
  EXPECT_EQ(out.err, failedLine(1));
  EXPECT_EQ(stored("relay.email"), me_["email"].get<std::string>());
  EXPECT_EQ(stored("relay.linearId"), me_["linearId"].get<std::string>());
  EXPECT_EQ(stored("relay.linearUrl"), me_.value("linearUrl", ""));
}

// --fix counts only as the first word after `check`; when it counts, the relay creates what
// is missing and the same check then finds nothing wrong.
TEST_F(Check, FixOnlyAsTheFirstArgument) {
  struct Case {
    std::string team;
    std::vector<std::string> args;
    bool fixes;
  };
  const Case cases[] = {
      {"FXA", {"check", "--fix"}, true},
      {"FXB", {"check", "--fix", "extra"}, true},
      {"FXC", {"check", "extra", "--fix"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.team);
    control("/sandbox/teams", {{"key", c.team}, {"name", c.team}, {"omitStates", {"In PR"}}});
    registerRepo({c.team}, {}, "", false);
    storeToken(token_);

    auto out = kep(c.args);
    EXPECT_EQ(out.exit_code, 1) << describe(out);  // the webhook is not verified, at least
    const std::string head = signedIn() + "Repo: acme/app builds for " + c.team +
                             "; alias (none); default for no team; webhook not verified yet (GitHub's ping hasn't "
                             "arrived)\n";
    if (c.fixes) {
      EXPECT_EQ(out.out, head + "Linear setup: ✓ " + c.team +
                             " has every state and label kep needs (created state In PR)\nLinear: OK\n" + kHooksNone +
                             localOK());
      EXPECT_EQ(out.err, failedLine(1));
      EXPECT_TRUE(hasState(c.team, "In PR"));
    } else {
      EXPECT_EQ(out.out, head + "Linear problems:\n- " + c.team +
                             ": workflow state \"In PR\" missing (`kep check --fix` asks the relay to create it)\n" +
                             kHooksNone + localOK());
      EXPECT_EQ(out.err, failedLine(2));
      EXPECT_FALSE(hasState(c.team, "In PR"));
    }
  }
}

// A team key Linear does not show is named once by the fix and left out of the set-up call:
// only the teams that were found are set up.
TEST_F(Check, FixSkipsATeamLinearDoesNotShow) {
  control("/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}, {"omitStates", {"In PR"}}});
  struct Case {
    const char* name;
    std::vector<std::string> teams;
    std::string fix_lines;
    std::string linear_lines;
  };
  const Case cases[] = {
      {"one visible, one not",
       {"NOPE", "VEL"},
       "Linear: team NOPE is not visible to the app\n"
       "Linear setup: ✓ VEL has every state and label kep needs (created state In PR)\n",
       "Linear problems:\n- team NOPE is not visible to the app\n"},
      {"none visible", {"NOPE"}, "Linear: team NOPE is not visible to the app\n",
       "Linear problems:\n- team NOPE is not visible to the app\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registerRepo(c.teams, {}, "app", true);
    storeToken(token_);
    auto out = kep({"check", "--fix"});
    EXPECT_EQ(out.exit_code, 1) << describe(out);
    std::string teams_text = c.teams.size() == 2 ? "NOPE, VEL" : "NOPE";
    EXPECT_EQ(out.out, signedIn() + "Repo: acme/app builds for " + teams_text +
                           "; alias app; default for no team; webhook verified\n" + c.fix_lines + c.linear_lines +
                           kHooksNone + localOK());
    EXPECT_EQ(out.err, failedLine(2));  // the team the fix could not find, and the Linear lines
  }
}

// A set-up the relay cannot finish is reported as such, and the check still lists what is
// missing rather than calling the team fixed.
TEST_F(Check, FixTheRelayCannotFinishLeavesTheProblemListed) {
  control("/sandbox/teams",
          {{"key", "VEL"}, {"name", "Velocity"}, {"omitStates", {"In PR"}}, {"canCreateStates", false}});
  registerRepo({"VEL"}, {"VEL"}, "app", true);
  storeToken(token_);
  auto out = kep({"check", "--fix"});
  EXPECT_EQ(out.exit_code, 1) << describe(out);
  EXPECT_EQ(out.out, signedIn() +
                         "Repo: acme/app builds for VEL; alias app; default for VEL; webhook verified\n"
                         "Linear setup: ✗ VEL is missing state In PR: state In PR: the app isn't allowed to create "
                         "workflow states in team VEL\n"
                         "Linear problems:\n"
                         "- VEL: workflow state \"In PR\" missing (`kep check --fix` asks the relay to create it)\n" +
                         kHooksNone + localOK());
  EXPECT_EQ(out.err, failedLine(1));
}

// A registry entry without teams leaves Linear nothing to check unless the configuration names
// a team; then that team is the one checked (and fixed).
TEST_F(Check, RegistryWithoutTeamsFallsBackToTheConfiguredTeam) {
  control("/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}, {"omitStates", {"In PR"}}});
  storeToken(token_);
  const std::string repo_line =
      "Repo: acme/app builds for no team; alias (none); default for no team; webhook not verified yet (GitHub's ping "
      "hasn't arrived)\n";

  auto bare = kep({"check", "--fix"});
  EXPECT_EQ(bare.exit_code, 1) << describe(bare);
  EXPECT_EQ(bare.out, signedIn() + repo_line +
                          "Linear problems:\n- this repo builds for no Linear team yet: run `kep init` to choose its "
                          "teams\n" +
                          kHooksNone + localOK());

  writeEnv("GITHUB_REPO=acme/app\nKEP_REPO=" + git_->repo() + "\nLINEAR_TEAM_KEY=vel\n");
  auto keyed = kep({"check", "--fix"});
  EXPECT_EQ(keyed.exit_code, 1) << describe(keyed);  // the webhook is still unverified
  EXPECT_EQ(keyed.out, signedIn() + repo_line +
                           "Linear setup: ✓ VEL has every state and label kep needs (created state In PR)\n"
                           "Linear: OK\n" +
                           kHooksNone + localOK());
  EXPECT_EQ(keyed.err, failedLine(1));
}

// A strict command: an incomplete configuration is refused before anything is printed.
TEST_F(Check, IncompleteConfigurationIsRefused) {
  writeEnv("KEP_REPO=" + git_->repo() + "\n");
  auto out = kep({"check"});
  EXPECT_EQ(out.exit_code, 1) << describe(out);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err.rfind("kep: " + home_ + "/kep.env is incomplete:\n", 0), 0u) << out.err;
  EXPECT_NE(out.err.find("GITHUB_REPO: required"), std::string::npos) << out.err;
}

// Everything in place: every line reports what it found and the check exits 0, silently.
TEST_F(Check, AWorkingSetUpExitsZero) {
  control("/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}});
  registerRepo({"VEL"}, {"VEL"}, "app", true);
  storeToken(token_);
  auto out = kep({"check"});
  EXPECT_EQ(out.exit_code, 0) << describe(out);
  EXPECT_EQ(out.out, signedIn() +
                         "Repo: acme/app builds for VEL; alias app; default for VEL; webhook verified\n"
                         "Linear: OK\n" +
                         kHooksNone + localOK());
  EXPECT_EQ(out.err, "");
}

// Every job starts from origin/main and reads its agent there: what a set-up lacks on origin
// is a problem of its own line, whatever the working tree holds.
TEST_F(Check, OriginAndTheAgentsOnOriginMain) {
  const std::string no_front = "has no front matter: it must start with a line of three hyphens, then `name:` and "
                               "`description:` lines, then another line of three hyphens and the agent's instructions";
  const std::string must = ": it must start with a line of three hyphens, then `name:` and `description:` lines, "
                           "then another line of three hyphens and the agent's instructions";
  struct Case {
    const char* name;
    std::function<void(kep::testing::GitFixture&)> setUp;
    std::string lines;  // what follows the hook lines, before the agent program's line
    int problems;       // besides the signed-out relay line
  };
  const std::string origin = "origin: ";
  const Case cases[] = {
      {"no origin",
       [](auto& g) { g.git(g.repo(), {"remote", "remove", "origin"}); },
       "origin: none; every job starts from origin/main (add it: git remote add origin git@github.com:acme/app.git, "
       "then git push -u origin main)\n",
       1},
      {"committed but not pushed",
       [](auto& g) {
         g.git(g.repo(), {"push", "--quiet", "--force", "origin", "HEAD~4:main"});
         g.git(g.repo(), {"fetch", "--quiet", "origin"});
       },
       "ORIGIN" + everyAgent("not on origin/main: write it, commit it and push main (each stage reads its agent there)"),
       4},
      {"pushed from elsewhere, not fetched yet",
       [](auto& g) { g.git(g.repo(), {"update-ref", "refs/remotes/origin/main", "HEAD~4"}); },
       "ORIGIN" + everyAgent("found on origin/main"),
       0},
      {"malformed definitions",
       [](auto& g) {
         g.commitFile(g.repo(), ".claude/agents/architect.md", "You plan.\n", "no front matter");
         g.commitFile(g.repo(), ".claude/agents/developer.md", "---\nname: developer\n---\nBuild.\n", "no description");
         g.commitFile(g.repo(), ".claude/agents/qa.md", "---\nname:\ndescription:  \ntools: Read\n---\nTest.\n",
                      "empty keys");
         g.git(g.repo(), {"push", "--quiet", "origin", "main"});
       },
       "ORIGIN"
       ".claude/agents/architect.md  on origin/main " + no_front + "\n" +
           ".claude/agents/developer.md  on origin/main has no `description:` in its front matter" + must + "\n" +
           ".claude/agents/qa.md         on origin/main has no `name:` or `description:` in its front matter" + must +
           "\n" + ".claude/agents/reviewer.md   found on origin/main\n",
       3},
      {"origin without main",
       [](auto& g) {
         g.git(g.root(), {"init", "--quiet", "--bare", "--initial-branch=main", g.root() + "/empty.git"});
         g.git(g.repo(), {"remote", "set-url", "origin", g.root() + "/empty.git"});
         g.git(g.repo(), {"update-ref", "-d", "refs/remotes/origin/main"});
       },
       "EMPTY",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeRepo();  // a fresh repository for each case
    c.setUp(*git_);
    std::string want = c.lines;
    if (want.starts_with("ORIGIN")) want = origin + git_->origin() + "\n" + want.substr(6);
    if (want == "EMPTY") {
      want = origin + git_->root() + "/empty.git\n" +
             "origin: git fetch origin main failed: fatal: couldn't find remote ref main\n"
             "origin/main: none; push main first (git push -u origin main), with .claude/agents/ in it\n";
    }
    auto out = kep({"check"});
    EXPECT_EQ(out.exit_code, 1) << describe(out);
    EXPECT_EQ(out.out, "Relay: not signed in (run `kep login`)\n" + std::string(kHooksNone) + want + "Agent: " +
                           claude_ + " 2.0.0 (Claude Code)\n");
    EXPECT_EQ(out.err, failedLine(1 + c.problems));
  }
}

// The agent program is run once, for its version: one that cannot start or fails is a
// problem, told with its own last words.
TEST_F(Check, WhetherTheAgentProgramRuns) {
  const std::string not_logged_in =
      git_->dir().write("bin/broken-claude", "#!/bin/sh\necho 'starting' >&2\necho 'Not logged in' >&2\nexit 1\n", 0755);
  const std::string quiet = git_->dir().write("bin/quiet-claude", "#!/bin/sh\nexit 0\n", 0755);
  struct Case {
    std::string bin;
    std::string line;
    bool problem;
  };
  const std::string advice = ": install the agent CLI (Claude Code) and sign in to it, or set CLAUDE_BIN in kep.env "
                             "to where it is\n";
  const Case cases[] = {
      {claude_, "Agent: " + claude_ + " 2.0.0 (Claude Code)\n", false},
      {quiet, "Agent: " + quiet + " runs\n", false},
      {not_logged_in, "Agent: " + not_logged_in + " does not run (Not logged in)" + advice, true},
      {"no-such-claude",
       "Agent: no-such-claude does not run (no-such-claude --version: exec: \"no-such-claude\": executable file not "
       "found in $PATH)" +
           advice,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bin);
    auto out = kep({"check"}, "", c.bin);
    ASSERT_TRUE(out.out.ends_with(c.line)) << describe(out);
    EXPECT_EQ(out.err, failedLine(c.problem ? 2 : 1));
  }
}

// A set-up hook that calls docker needs a daemon that answers; the check asks it. A hook that
// only mentions docker in a comment, or none at all, asks nothing.
TEST_F(Check, DockerWhenTheSetUpHookUsesIt) {
  const std::string bins = git_->dir() / "fakebin";
  git_->dir().write("fakebin/git", "#!/bin/sh\nexec /usr/bin/git \"$@\"\n", 0755);
  const std::string up = git_->dir() / "docker-up";
  const std::string down = git_->dir() / "docker-down";
  git_->dir().write("docker-up/docker", "#!/bin/sh\n[ \"$1 $2 $3\" = 'info --format {{.ServerVersion}}' ] && echo 24.0.7\n",
                    0755);
  git_->dir().write("docker-down/docker",
                    "#!/bin/sh\necho 'Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker "
                    "daemon running?' >&2\nexit 1\n",
                    0755);
  const std::string uses = "#!/bin/sh\nif ! docker inspect db >/dev/null 2>&1; then docker run -d --name db postgres; fi\n";
  const std::string mentions = "#!/bin/sh\n# no docker here: the database is a file\necho DB=sqlite\n";
  struct Case {
    const char* name;
    std::string hook;
    std::string path;
    std::string line;  // empty: no docker line at all
  };
  const Case cases[] = {
      {"daemon answers", uses, up + ":" + bins + ":/bin", "Docker: the daemon answers (server 24.0.7), as .kep/setup needs\n"},
      {"daemon down", uses, down + ":" + bins + ":/bin",
       "Docker: .kep/setup uses docker, but no docker daemon answers (Cannot connect to the Docker daemon at "
       "unix:///var/run/docker.sock. Is the docker daemon running?): start it, or change the hook\n"},
      {"not installed", uses, bins + ":/bin",
       "Docker: .kep/setup uses docker, but docker does not run here (docker info --format {{.ServerVersion}}: exec: "
       "\"docker\": executable file not found in $PATH): install it, or change the hook\n"},
      {"only in a comment", mentions, down + ":" + bins + ":/bin", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    git_->dir().write("repo/.kep/setup", c.hook, 0755);
    auto out = kep({"check"}, c.path);
    const std::string agent = "Agent: " + claude_ + " 2.0.0 (Claude Code)\n";
    ASSERT_TRUE(out.out.ends_with(agent + c.line)) << describe(out);
    bool problem = !c.line.empty() && !c.line.starts_with("Docker: the daemon answers");
    EXPECT_EQ(out.err, failedLine(problem ? 2 : 1));
  }
}

}  // namespace
}  // namespace kep::cli
