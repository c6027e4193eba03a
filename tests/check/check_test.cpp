// `kep check [--fix]` as a user runs it: the built program against kep-sandbox (relay, registry
// and Linear) on a loopback port, in a real git clone, with a real state file.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

std::string describe(const shell::Output& o) {
  return "exit " + std::to_string(o.exit_code) + "\nstdout:\n" + o.out + "\nstderr:\n" + o.err;
}

std::string missingLabel(const std::string& team, const std::string& label) {
  return "- " + team + ": label \"" + label + "\" missing (`kep check --fix` asks the relay to create it)\n";
}

class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    git_ = std::make_unique<kep::testing::GitFixture>();
    sandbox::server::Options opts;
    opts.pollHold = std::chrono::milliseconds(200);
    server_ = std::make_unique<sandbox::server::Server>(opts);
    auto started = server_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    base_ = server_->baseURL();

    json tok = control("/sandbox/tokens", {{"machine", "check"}, {"repo", "acme/app"}});
    ASSERT_TRUE(tok.is_object() && tok.contains("token")) << tok.dump();
    token_ = tok["token"].get<std::string>();
    me_ = tok["me"];

    home_ = git_->dir() / "kephome";
    ASSERT_TRUE(fs::mkdirAll(home_, 0700).has_value());
    writeEnv("GITHUB_REPO=acme/app\nKEP_REPO=" + git_->repo() + "\n");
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

  // The built kep, with nothing from this process's environment but PATH.
  shell::Output kep(const std::vector<std::string>& args) {
    shell::Options opts;
    opts.env = {"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"), "HOME=" + git_->root(),
                "KEP_HOME=" + home_, "KEP_RELAY_URL=" + base_};
    opts.timeout = std::chrono::seconds(60);
    opts.allow_exit = true;
    return shell::Run(Context::background(), kep::testing::paths::kKep, args, opts);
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
  EXPECT_EQ(out.exit_code, 0) << describe(out);
  EXPECT_EQ(out.out,
            "Relay: not signed in (run `kep login`)\n"
            ".kep/setup          found\n"
            ".kep/teardown       none\n"
            ".kep/brief.md       none\n"
            ".kep/bin            found\n"
            ".kep/allowed-tools  found\n");
  EXPECT_EQ(out.err, "");
}

// A token the relay no longer honours is reported in the relay's words, and the check still
// ends well: it is a report, not a failure.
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
    EXPECT_EQ(out.exit_code, 0) << describe(out);
    EXPECT_EQ(out.out, c.line + kHooksNone);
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
  EXPECT_EQ(out.exit_code, 0) << describe(out);
  EXPECT_EQ(out.out, signedIn() +
                         "Repo: acme/app builds for VEL; alias app; default for VEL; webhook verified\n"
                         "Linear problems:\n" +
                         missingLabel("VEL", "changes-requested") + missingLabel("VEL", "conflicts") + kHooksNone);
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
      {"FXD", {"check", "--fix=yes"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.team);
    control("/sandbox/teams", {{"key", c.team}, {"name", c.team}, {"omitStates", {"In PR"}}});
    registerRepo({c.team}, {}, "", false);
    storeToken(token_);

    auto out = kep(c.args);
    EXPECT_EQ(out.exit_code, 0) << describe(out);
    const std::string head = signedIn() + "Repo: acme/app builds for " + c.team +
                             "; alias (none); default for no team; webhook not verified yet (GitHub's ping hasn't "
                             "arrived)\n";
    if (c.fixes) {
      EXPECT_EQ(out.out, head + "Linear setup: ✓ " + c.team +
                             " has every state and label kep needs (created state In PR)\nLinear: OK\n" + kHooksNone);
      EXPECT_TRUE(hasState(c.team, "In PR"));
    } else {
      EXPECT_EQ(out.out, head + "Linear problems:\n- " + c.team +
                             ": workflow state \"In PR\" missing (`kep check --fix` asks the relay to create it)\n" +
                             kHooksNone);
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
    EXPECT_EQ(out.exit_code, 0) << describe(out);
    std::string teams_text = c.teams.size() == 2 ? "NOPE, VEL" : "NOPE";
    EXPECT_EQ(out.out, signedIn() + "Repo: acme/app builds for " + teams_text +
                           "; alias app; default for no team; webhook verified\n" + c.fix_lines + c.linear_lines +
                           kHooksNone);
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
  EXPECT_EQ(out.exit_code, 0) << describe(out);
  EXPECT_EQ(out.out, signedIn() +
                         "Repo: acme/app builds for VEL; alias app; default for VEL; webhook verified\n"
                         "Linear setup: ✗ VEL is missing state In PR: state In PR: the app isn't allowed to create "
                         "workflow states in team VEL\n"
                         "Linear problems:\n"
                         "- VEL: workflow state \"In PR\" missing (`kep check --fix` asks the relay to create it)\n" +
                         kHooksNone);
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
  EXPECT_EQ(bare.exit_code, 0) << describe(bare);
  EXPECT_EQ(bare.out, signedIn() + repo_line +
                          "Linear problems:\n- this repo builds for no Linear team yet: run `kep init` to choose its "
                          "teams\n" +
                          kHooksNone);

  writeEnv("GITHUB_REPO=acme/app\nKEP_REPO=" + git_->repo() + "\nLINEAR_TEAM_KEY=vel\n");
  auto keyed = kep({"check", "--fix"});
  EXPECT_EQ(keyed.exit_code, 0) << describe(keyed);
  EXPECT_EQ(keyed.out, signedIn() + repo_line +
                           "Linear setup: ✓ VEL has every state and label kep needs (created state In PR)\n"
                           "Linear: OK\n" +
                           kHooksNone);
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

}  // namespace
}  // namespace kep::cli
