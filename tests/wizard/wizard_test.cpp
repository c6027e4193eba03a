// `kep init` on a pseudo-terminal: the real binary, kep-sandbox as relay and Linear (in this
// process, on a loopback port), the gh stand-in, and a stand-in for the agent's draft run. The
// search path holds only git, the stand-ins and nothing else, so no real `gh` or `claude` of
// this machine is ever run.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "kep/store/store.h"
#include "pty_driver.h"
#include "sandbox/server/server.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "wizard_bench.h"

namespace kep::testing {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

constexpr const char* kPersonalKey = "lin_api_Zq8PersonalKeyNeverStored41";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Wizard : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox::server::Options opts;
    opts.pollHold = std::chrono::milliseconds(200);
    opts.approveAfterPolls = 1;
    opts.deviceInterval = 1;
    opts.linearApiKey = kPersonalKey;
    server_ = std::make_unique<sandbox::server::Server>(opts);
    auto started = server_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();

    ASSERT_TRUE(PrepareWizardBench(tmp_)) << "git is not installed";
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  json control(const std::string& method, const std::string& path, const json& body = json::object()) {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(std::chrono::seconds(30));
    auto res = method == "GET" ? c.Get(path.c_str()) : c.Post(path.c_str(), body.dump(), "application/json");
    if (!res || res->status >= 300) {
      ADD_FAILURE() << method << " " << path << ": " << (res ? res->body : httplib::to_string(res.error()));
      return nullptr;
    }
    return json::parse(res->body, nullptr, false);
  }
  json registry() {
    std::string token = control("POST", "/sandbox/tokens", {{"machine", "observer"}})["token"];
    httplib::Client c("127.0.0.1", server_->port());
    auto res = c.Get("/v1/repos", {{"Authorization", "Bearer " + token}});
    EXPECT_TRUE(res && res->status == 200);
    json body = json::parse(res ? res->body : "null", nullptr, false);
    return body.is_object() && body.contains("repos") ? body["repos"] : body;
  }
  json repoEntry(const std::string& repo) {
    for (const auto& r : registry())
      if (r.value("repo", "") == repo) return r;
    return nullptr;
  }

  std::string newRepo(const std::string& name = "shop") { return NewWizardRepo(tmp_, name); }

  // The agent's draft stand-in as `claude`, answering with reply.
  void withDraft(const std::string& reply) {
    stdfs::copy_file(std::string(kep::testing::paths::kTestDir) + "/scaffold/claude-draft-standin.sh",
                     tmp_ / "bin/claude");
    stdfs::permissions(tmp_ / "bin/claude", stdfs::perms::owner_all);
    tmp_.write("bin/reply", reply);
    // The script's own tools, and nothing more.
    for (const char* tool : {"dirname", "cat", "sleep"}) {
      const std::string path = ProgramOnPath(tool);
      ASSERT_FALSE(path.empty()) << tool;
      stdfs::create_symlink(path, tmp_ / (std::string("bin/") + tool));
    }
  }

  std::vector<std::string> env() const { return WizardEnv(tmp_, server_->baseURL()); }

  std::unique_ptr<Pty> run(const std::string& dir, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"init"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir);
    return std::make_unique<Pty>(kep::testing::paths::kKep, args, env(), dir);
  }

  static void expectExit0(int status, const Pty& p) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << p.output();
  }

  std::string token(const std::string& dir) { return stored(dir, "relay.token"); }
  std::string stored(const std::string& dir, const std::string& key) {
    auto st = store::Store::Open(dir + "/.kep/local/state");
    return st ? st->Get(key) : std::string();
  }
  // The issues the sandbox holds with this title.
  int issuesTitled(const std::string& title) {
    json issues = control("GET", "/sandbox/issues");
    int n = 0;
    for (const auto& i : issues.is_object() ? issues["issues"] : issues)
      if (i.value("title", "") == title) ++n;
    return n;
  }
  // The wizard's environment with KEP_RELAY_URL replaced, or left out when url is empty.
  std::vector<std::string> envWithRelay(const std::string& url) const {
    std::vector<std::string> e;
    for (const auto& v : env()) {
      if (!v.starts_with("KEP_RELAY_URL=")) e.push_back(v);
    }
    if (!url.empty()) e.push_back("KEP_RELAY_URL=" + url);
    return e;
  }

  TempDir tmp_;
  std::unique_ptr<sandbox::server::Server> server_;
};

// Enter throughout on a new project: signed in by the device code, registered for the one
// team, the team's workflow set up, the webhook created, the files written, the skeleton
// issue created in the team's Backlog.
TEST_F(Wizard, NewProjectByPressingEnterThroughout) {
  ASSERT_FALSE(control("POST", "/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}}).is_null());
  const std::string dir = newRepo();
  auto p = run(dir);
  int status = p->converse({});
  expectExit0(status, *p);
  const std::string& out = p->output();

  for (const char* seen : {"A new project", "1/9  The project", "2/9  The stack", "3/9  Commands",
                           "4/9  Rules and caveats for the agents", "5/9  Each run's environment", "6/9  The relay",
                           "7/9  The repo and its Linear teams", "8/9  GitHub", "9/9  Writing the project files",
                           "? Name [shop]", "Give every run its own Postgres (in Docker)? (Y/n)",
                           "Verification gate (typecheck, lint, tests) [pnpm check]", "and confirm the code",
                           "✓ signed in as", "? Repository (owner/name) [acme/shop]",
                           "✓ acme/shop builds for VEL as \"shop\"", "✓ webhook created", "created PROJECT.md",
                           "Done. Last steps:"}) {
    EXPECT_NE(out.find(seen), std::string::npos) << seen << "\n" << out;
  }
  // Registration and team set-up come before anything local is written.
  EXPECT_LT(out.find("builds for VEL"), out.find("created PROJECT.md"));

  json saved = json::parse(slurp(dir + "/.kep/local/init.json"), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << slurp(dir + "/.kep/local/init.json");
  EXPECT_EQ(saved["Name"], "shop");
  EXPECT_EQ(saved["GitHubRepo"], "acme/shop");
  EXPECT_EQ(saved["Teams"], json::array({"VEL"}));
  EXPECT_EQ(saved["Alias"], "shop");
  EXPECT_EQ(saved["Stack"]["Preset"], "TypeScript (the veln stack)");
  EXPECT_EQ(saved["PRCap"], 400);
  EXPECT_EQ(saved["MaxParallel"], 1);
  EXPECT_EQ(saved["NeedsDB"], true);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/.kep/local/init.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(stdfs::exists(dir + "/PROJECT.md"));
  EXPECT_NE(slurp(dir + "/.kep/local/kep.env").find("GITHUB_REPO=acme/shop"), std::string::npos);
  EXPECT_FALSE(token(dir).empty());
  EXPECT_EQ(stored(dir, "relay.url"), server_->baseURL());
  // The last steps say to get the files onto origin's main, which kep's runs start from.
  EXPECT_NE(out.find("git push -u origin main"), std::string::npos) << out;

  json entry = repoEntry("acme/shop");
  ASSERT_TRUE(entry.is_object()) << registry().dump();
  EXPECT_EQ(entry["defaultFor"], json::array({"VEL"}));

  // The hook went to gh on its standard input, with the relay's address and secret.
  json hook = json::parse(slurp(tmp_ / "gh/api-POST.input"), nullptr, false);
  ASSERT_TRUE(hook.is_object());
  const std::string secret = hook["config"]["secret"];
  EXPECT_FALSE(secret.empty());
  EXPECT_EQ(slurp(tmp_ / "gh/calls").find(secret), std::string::npos) << "secret on a command line";

  // The skeleton issue, in VEL's Backlog.
  json issues = control("GET", "/sandbox/issues");
  bool found = false;
  for (const auto& i : issues.is_object() ? issues["issues"] : issues) {
    if (i.value("title", "") != "Set up the project skeleton") continue;
    found = true;
    EXPECT_EQ(i.value("state", ""), "Backlog");
    EXPECT_NE(out.find("✓ " + i.value("identifier", std::string("?"))), std::string::npos) << out;
  }
  EXPECT_TRUE(found) << issues.dump();

  // The project the wizard left is one `kep check` finds ready.
  std::string cmd = "cd '" + dir + "' && env -i";
  for (const auto& e : env()) cmd += " '" + e + "'";
  cmd += " '" + std::string(kep::testing::paths::kKep) + "' check > '" + (tmp_ / "check.txt") + "' 2>&1";
  // The check also looks past what the wizard writes (origin on GitHub, the agent program,
  // docker), which this test has no stand-ins for, and fails on those: the wizard's own part
  // is what is checked here.
  (void)std::system(cmd.c_str());
  const std::string check = slurp(tmp_ / "check.txt");
  EXPECT_EQ(check.find("✗"), std::string::npos) << check;
  for (const char* seen : {"Relay: signed in as", "Repo: acme/shop builds for VEL; alias shop; default for VEL",
                           "Linear: OK", ".kep/setup          found"}) {
    EXPECT_NE(check.find(seen), std::string::npos) << seen << "\n" << check;
  }
}

// A second run confirms: every question offers the first run's answer, the stored token is
// kept without a new device code, and the existing hook is updated rather than doubled.
TEST_F(Wizard, SecondRunConfirmsEveryAnswerAndUpdatesTheHook) {
  ASSERT_FALSE(control("POST", "/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}}).is_null());
  const std::string dir = newRepo();
  {
    auto p = run(dir);
    int status = p->converse({{"? Name", "Shop Deluxe\n"},
                              {"What does the first version do?", "sell socks\n\n"},
                              {"Largest reviewable PR", "250\n"},
                              {"How many issues may run at once", "3\n"},
                              {"Alias, the repo's label", "store\n"}});
    expectExit0(status, *p);
  }
  const std::string first_token = token(dir);
  ASSERT_FALSE(first_token.empty());
  json hook = json::parse(slurp(tmp_ / "gh/api-POST.input"), nullptr, false);
  ASSERT_TRUE(hook.is_object());
  const std::string url = hook["config"]["url"];
  tmp_.write("gh/api-GET.stdout", json::array({{{"id", 7}, {"config", {{"url", url}}}}}).dump());

  ASSERT_EQ(issuesTitled("Set up the project skeleton"), 1);

  // Changing the database answer keeps the hooks the first run wrote: said, with the way
  // to regenerate them.
  auto p = run(dir);
  int status = p->converse({{"Give every run its own Postgres", "n\n"}});
  expectExit0(status, *p);
  const std::string& out = p->output();
  for (const char* seen : {"? Name [Shop Deluxe]", "(empty line keeps the current 1)\r\n    - sell socks\r\n", "[250]", "[3]",
                           "This project is already signed in. Sign in again? (y/N)", "[store]",
                           "› 3) Keep what I chose last time", "✓ webhook updated",
                           "! .kep/setup and .kep/teardown are kept as they are, so every run still gets its own Postgres.",
                           "rm .kep/setup .kep/teardown, then kep init --no-input",
                           "is there already (an earlier `kep init` created it)"}) {
    EXPECT_NE(out.find(seen), std::string::npos) << seen << "\n" << out;
  }
  EXPECT_EQ(out.find("and confirm the code"), std::string::npos) << out;
  EXPECT_EQ(out.find("for kep to build first?"), std::string::npos) << out;
  EXPECT_EQ(issuesTitled("Set up the project skeleton"), 1);
  EXPECT_NE(slurp(dir + "/.kep/setup").find("kep-db-"), std::string::npos);
  EXPECT_EQ(token(dir), first_token);
  EXPECT_NE(slurp(tmp_ / "gh/calls").find("PATCH\trepos/acme/shop/hooks/7"), std::string::npos) << slurp(tmp_ / "gh/calls");
  json saved = json::parse(slurp(dir + "/.kep/local/init.json"), nullptr, false);
  EXPECT_EQ(saved["InScope"], json::array({"sell socks"}));
  EXPECT_EQ(saved["MaxParallel"], 3);
  EXPECT_EQ(saved["Alias"], "store");
}

// Two teams, one of which another repository builds by default: choosing "None" for it takes
// that default away from the other repository, and this one defaults only for its own team.
TEST_F(Wizard, TwoTeamsOneDefaultedElsewhere) {
  ASSERT_FALSE(control("POST", "/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}}).is_null());
  ASSERT_FALSE(control("POST", "/sandbox/teams", {{"key", "OPS"}, {"name", "Operations"}}).is_null());
  ASSERT_FALSE(control("POST", "/sandbox/repos",
                       {{"repo", "acme/api"}, {"alias", "api"}, {"teams", {"OPS"}}, {"defaultFor", {"OPS"}}})
                   .is_null());
  const std::string dir = newRepo();
  auto p = run(dir);
  int status = p->converse({{"Teams whose issues this repo builds", "1,2\n"}, {"OPS has several repos", "3\n"}});
  expectExit0(status, *p);
  const std::string& out = p->output();
  EXPECT_NE(out.find("  › 2) acme/api"), std::string::npos) << out;
  EXPECT_NE(out.find("None: OPS's issues must carry a repo label"), std::string::npos) << out;
  json mine = repoEntry("acme/shop");
  ASSERT_TRUE(mine.is_object());
  json teams = mine["teams"];
  std::sort(teams.begin(), teams.end());  // the registry keeps no order
  EXPECT_EQ(teams, json::array({"OPS", "VEL"}));
  EXPECT_EQ(mine["defaultFor"], json::array({"VEL"}));
  json api = repoEntry("acme/api");
  ASSERT_TRUE(api.is_object());
  EXPECT_TRUE(!api.contains("defaultFor") || api["defaultFor"].empty()) << api.dump();
  EXPECT_EQ(api["teams"], json::array({"OPS"}));
}

// The relay's app may not create workflow states: the owner's personal key does it directly,
// and afterwards the key is nowhere: not in the output, not in any file of the project, the
// gh stand-in's records or the home folder.
TEST_F(Wizard, PersonalKeyFallbackLeavesNoTraceOfTheKey) {
  ASSERT_FALSE(control("POST", "/sandbox/teams",
                       {{"key", "VEL"}, {"name", "Velocity"}, {"omitStates", {"In PR"}}, {"canCreateStates", false}})
                   .is_null());
  const std::string dir = newRepo();
  auto p = run(dir);
  int status = p->converse({{"Linear personal API key (empty to skip)", std::string(kPersonalKey) + "\n", true}});
  expectExit0(status, *p);
  const std::string& out = p->output();
  EXPECT_NE(out.find("The kep app couldn't create VEL's missing workflow states"), std::string::npos) << out;
  EXPECT_EQ(out.find(kPersonalKey), std::string::npos) << "the key was echoed or printed:\n" << out;

  json teams = control("GET", "/sandbox/teams");
  bool has_in_pr = false;
  for (const auto& t : teams.is_object() ? teams["teams"] : teams)
    for (const auto& s : t["states"])
      if ((s.is_string() ? s.get<std::string>() : s.value("name", "")) == "In PR") has_in_pr = true;
  EXPECT_TRUE(has_in_pr) << teams.dump();

  for (const auto& e : stdfs::recursive_directory_iterator(tmp_.path())) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    EXPECT_EQ(slurp(e.path().string()).find(kPersonalKey), std::string::npos) << "the key is in " << e.path();
  }
}

// A workspace with 500 teams: the list offered is the first 50, and Enter takes the first.
TEST_F(Wizard, FiveHundredTeamsOfferTheFirstFifty) {
  for (int i = 0; i < 500; ++i) {
    // Keys are letters only: TAA, TAB, ...
    std::string key = {'T', static_cast<char>('A' + i / 26), static_cast<char>('A' + i % 26)};
    ASSERT_FALSE(control("POST", "/sandbox/teams", {{"key", key}, {"name", "Team " + key}, {"labels", false}}).is_null());
  }
  const std::string dir = newRepo();
  auto p = run(dir);
  int status = p->converse({});
  expectExit0(status, *p);
  const std::string& out = p->output();
  EXPECT_NE(out.find("  › 1) Team TAA (TAA)"), std::string::npos) << out;
  EXPECT_NE(out.find(" 50) "), std::string::npos) << out;
  EXPECT_EQ(out.find(" 51) "), std::string::npos) << out;
  json saved = json::parse(slurp(dir + "/.kep/local/init.json"), nullptr, false);
  EXPECT_EQ(saved["Teams"], json::array({"TAA"}));
}

// Ctrl-D answers the question being asked with its default and the next one waits again; a
// question whose yes acts outside the repository (the webhook, the first issue) says no.
TEST_F(Wizard, CtrlDAnswersOneQuestionAndNeverActsOutsideTheRepository) {
  ASSERT_FALSE(control("POST", "/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}}).is_null());
  const std::string dir = newRepo();
  auto p = run(dir);
  int status = p->converse({{"? Project rules", "\x04"},
                            {"Largest reviewable PR", "300\n"},
                            {"Create the pull-request webhook", "\x04"},
                            {"for kep to build first?", "\x04"}});
  expectExit0(status, *p);
  const std::string& out = p->output();
  EXPECT_NE(out.find("? Largest reviewable PR, in changed lines [400]"), std::string::npos) << out;
  EXPECT_NE(out.find("Create this as the first issue in Linear"), std::string::npos) << out;
  EXPECT_NE(out.find("Done. Last steps:"), std::string::npos) << out;
  json saved = json::parse(slurp(dir + "/.kep/local/init.json"), nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["PRCap"], 300);
  EXPECT_EQ(saved["GitHubRepo"], "acme/shop");
  EXPECT_FALSE(stdfs::exists(tmp_ / "gh/api-POST.input")) << slurp(tmp_ / "gh/calls");
  EXPECT_EQ(issuesTitled("Set up the project skeleton"), 0);
  EXPECT_TRUE(stdfs::exists(dir + "/PROJECT.md"));
}

// Answers the wizard cannot use are refused with one line saying what it expects, and asked
// again; a folder holding only a README is a new project, and said to be one without being
// called empty.
TEST_F(Wizard, UnusableAnswersAreRefusedWithWhatIsExpected) {
  ASSERT_FALSE(control("POST", "/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}}).is_null());
  const std::string dir = newRepo();
  tmp_.write("shop/README.md", "# Shop\n\nSocks for everyone.\n");
  auto p = run(dir);
  int status = p->converse({{"? Start from", "9\n"},
                            {"Largest reviewable PR", "lots\n"},
                            {"Largest reviewable PR", "250\n"},
                            {"Give every run its own Postgres", "maybe\n"},
                            {"Give every run its own Postgres", "n\n"},
                            {"How many issues may run at once", "0\n"},
                            {"How many issues may run at once", "2\n"},
                            {"Teams whose issues this repo builds", "7\n"}});
  expectExit0(status, *p);
  const std::string& out = p->output();
  for (const char* seen : {"The folder holds no code yet (only README.md), so this sets up a new project",
                           "  (a number from 1 to 3)\r\n", "  (a number of changed lines, such as 400)\r\n",
                           "  (answer y or n)\r\n", "  (a whole number of runs, 1 or more)\r\n",
                           "  (numbers from 1 to 1, separated by commas or blanks)\r\n"}) {
    EXPECT_NE(out.find(seen), std::string::npos) << seen << "\n" << out;
  }
  EXPECT_EQ(out.find("The folder is empty"), std::string::npos) << out;
  json saved = json::parse(slurp(dir + "/.kep/local/init.json"), nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["PRCap"], 250);
  EXPECT_EQ(saved["MaxParallel"], 2);
  EXPECT_EQ(saved["NeedsDB"], false);
  EXPECT_EQ(saved["Teams"], json::array({"VEL"}));
}

// Without KEP_RELAY_URL the wizard asks for the relay, checks that one answers there before
// signing in, and remembers it with the sign-in; the next run offers it as the default.
TEST_F(Wizard, AsksForTheRelayChecksItAndRemembersIt) {
  ASSERT_FALSE(control("POST", "/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}}).is_null());
  const std::string dir = newRepo();
  {
    Pty p(kep::testing::paths::kKep, {"init", dir}, envWithRelay(""), dir);
    int status = p.converse({{"? Relay address", "relay.acme.test\n"},
                             {"? Relay address", "http://127.0.0.1:1\n"},
                             {"? Relay address", server_->baseURL() + "/\n"}});
    expectExit0(status, p);
    const std::string& out = p.output();
    for (const std::string& seen : {std::string("✗ \"relay.acme.test\" isn't an address like https://relay.example.com"),
                                   std::string("✗ no kep relay answers at http://127.0.0.1:1: "),
                                   "kep's relay (" + server_->baseURL() + ") receives", std::string("✓ signed in as")}) {
      EXPECT_NE(out.find(seen), std::string::npos) << seen << "\n" << out;
    }
    // The address is checked before any sign-in starts.
    EXPECT_LT(out.find("no kep relay answers"), out.find("and confirm the code"));
  }
  EXPECT_EQ(stored(dir, "relay.url"), server_->baseURL());
  const std::string first = token(dir);
  ASSERT_FALSE(first.empty());

  Pty p(kep::testing::paths::kKep, {"init", dir}, envWithRelay(""), dir);
  int status = p.converse({});
  expectExit0(status, p);
  EXPECT_NE(p.output().find("? Relay address (https://…) [" + server_->baseURL() + "]"), std::string::npos)
      << p.output();
  EXPECT_NE(p.output().find("This project is already signed in."), std::string::npos) << p.output();
  EXPECT_EQ(token(dir), first);
}

// A stored sign-in goes only to the relay that issued it: with KEP_RELAY_URL naming another
// relay the project signs in there; a KEP_RELAY_URL where no relay answers ends the wizard
// before any sign-in, with nothing written.
TEST_F(Wizard, TheSignInFollowsTheRelay) {
  ASSERT_FALSE(control("POST", "/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}}).is_null());
  const std::string dir = newRepo();
  stdfs::create_directories(dir + "/.kep/local");
  {
    auto st = store::Store::Open(dir + "/.kep/local/state");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->Set("relay.token", "token-of-another-relay").has_value());
    ASSERT_TRUE(st->Set("relay.url", "https://other-relay.acme.test").has_value());
  }
  {
    Pty p(kep::testing::paths::kKep, {"init", dir}, envWithRelay("http://127.0.0.1:1"), dir);
    int status = p.converse({});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << p.output();
    EXPECT_NE(p.output().find("kep: no kep relay answers at http://127.0.0.1:1 (KEP_RELAY_URL): "), std::string::npos)
        << p.output();
    EXPECT_EQ(p.output().find("and confirm the code"), std::string::npos) << p.output();
    EXPECT_FALSE(stdfs::exists(dir + "/PROJECT.md"));
  }
  auto p = run(dir);
  int status = p->converse({});
  expectExit0(status, *p);
  const std::string& out = p->output();
  EXPECT_NE(out.find("This project signed in to https://other-relay.acme.test, not to this relay: signing in here."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("and confirm the code"), std::string::npos) << out;
  EXPECT_NE(token(dir), "token-of-another-relay");
  EXPECT_EQ(stored(dir, "relay.url"), server_->baseURL());
}

// A repository without `origin`: the GitHub section offers to add the one the owner named.
// A name with a dot keeps its dot in the alias.
TEST_F(Wizard, MissingOriginIsAddedAndADottedNameIsItsOwnAlias) {
  ASSERT_FALSE(control("POST", "/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}}).is_null());
  const std::string dir = tmp_ / "site";
  stdfs::create_directories(dir);
  ASSERT_EQ(std::system(("git -C '" + dir + "' init -q -b main").c_str()), 0);
  auto p = run(dir);
  int status = p->converse({{"? Repository (owner/name)", "acme/example.com\n"}});
  expectExit0(status, *p);
  const std::string& out = p->output();
  for (const char* seen : {"This repository has no `origin` remote", "? Add acme/example.com on GitHub as origin? (Y/n)",
                           "✓ origin is https://github.com/acme/example.com.git",
                           "builds for VEL as \"example.com\""}) {
    EXPECT_NE(out.find(seen), std::string::npos) << seen << "\n" << out;
  }
  EXPECT_EQ(out.find("can't be a label"), std::string::npos) << out;
  std::string origin;
  {
    FILE* f = ::popen(("git -C '" + dir + "' remote get-url origin").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[256];
    while (std::fgets(buf, sizeof buf, f) != nullptr) origin += buf;
    ::pclose(f);
  }
  EXPECT_EQ(origin, "https://github.com/acme/example.com.git\n");
  json saved = json::parse(slurp(dir + "/.kep/local/init.json"), nullptr, false);
  EXPECT_EQ(saved["Alias"], "example.com");
}

// Under --force the wizard says an agent file without kep's words will be replaced, not kept.
TEST_F(Wizard, ForceSaysTheAgentFileIsReplaced) {
  ASSERT_FALSE(control("POST", "/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}}).is_null());
  const std::string dir = newRepo();
  tmp_.write("shop/.claude/agents/qa.md", "Check the work. Ask with needs-input.\n");
  tmp_.write("shop/go.mod", "module example.com/shop\n");
  auto p = run(dir, {"--force"});
  int status = p->converse({});
  expectExit0(status, *p);
  const std::string& out = p->output();
  EXPECT_NE(out.find("! .claude/agents/qa.md never mentions qa-passed, which kep relies on: --force replaces it with "
                     "kep's version."),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("is kept, but never mentions"), std::string::npos) << out;
  EXPECT_NE(slurp(dir + "/.claude/agents/qa.md").find("qa-passed"), std::string::npos);
}

// A write that fails after the interview keeps the answers and the sign-in, so the next run
// starts from them instead of from nothing.
TEST_F(Wizard, AFailedWriteKeepsTheInterviewAndTheSignIn) {
  ASSERT_FALSE(control("POST", "/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}}).is_null());
  const std::string dir = newRepo();
  tmp_.write("shop/.claude", "a file where the agents' folder goes\n");
  auto p = run(dir);
  int status = p->converse({{"? Name", "Sock Shop\n"}, {"Largest reviewable PR", "250\n"}});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << p->output();
  EXPECT_NE(p->output().find("kep: mkdir "), std::string::npos) << p->output();
  json saved = json::parse(slurp(dir + "/.kep/local/init.json"), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << p->output();
  EXPECT_EQ(saved["Name"], "Sock Shop");
  EXPECT_EQ(saved["PRCap"], 250);
  EXPECT_FALSE(token(dir).empty());
  EXPECT_EQ(stored(dir, "relay.url"), server_->baseURL());
}

// Ctrl-C at the secret question: the terminal echoes again and nothing local was written.
TEST_F(Wizard, InterruptAtTheKeyRestoresEchoAndWritesNothing) {
  ASSERT_FALSE(control("POST", "/sandbox/teams",
                       {{"key", "VEL"}, {"name", "Velocity"}, {"omitStates", {"In PR"}}, {"canCreateStates", false}})
                   .is_null());
  const std::string dir = newRepo();
  auto p = run(dir);
  for (int q = 0; q < 80; ++q) {
    ASSERT_TRUE(p->atPrompt()) << p->output();
    if (p->sinceLastAnswer().find("Linear personal API key") != std::string::npos) break;
    p->send("\n");
  }
  ASSERT_TRUE(p->echoOff());
  p->send("\x03");
  int status = p->wait(std::chrono::seconds(30));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << "\n" << p->output();
  EXPECT_TRUE(p->echoOn());
  EXPECT_FALSE(stdfs::exists(dir + "/PROJECT.md"));
  EXPECT_FALSE(stdfs::exists(dir + "/.kep/local/init.json"));
}

// An existing repository: the agent's draft fills the answers the scan cannot know, and the
// questions offer them.
TEST_F(Wizard, ExistingRepositoryTakesTheDraft) {
  ASSERT_FALSE(control("POST", "/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}}).is_null());
  const std::string dir = newRepo();
  tmp_.write("shop/go.mod", "module example.com/shop\n\ngo 1.22\n");
  withDraft(R"({"is_error": false, "result": "", "structured_output": {"name": "Sock Shop",
    "description": "Sells socks to people with cold feet.", "inScope": ["checkout"], "outOfScope": [],
    "stack": {"language": "Go", "backend": "", "frontend": "", "database": "", "auth": "", "testing": "",
    "packageManager": ""}, "conventions": ["errors are wrapped"], "rules": ["never store card numbers"],
    "checkCmd": "", "runCmds": [], "migrateCmd": ""}})");
  auto p = run(dir);
  int status = p->converse({});
  expectExit0(status, *p);
  const std::string& out = p->output();
  for (const char* seen : {"Reading the existing repository", "Found: go.mod", "✓ drafted.", "? Name [Sock Shop]",
                           "The stack is already decided by the code:", "(empty line keeps the current 1)"}) {
    EXPECT_NE(out.find(seen), std::string::npos) << seen << "\n" << out;
  }
  json saved = json::parse(slurp(dir + "/.kep/local/init.json"), nullptr, false);
  EXPECT_EQ(saved["Rules"], json::array({"never store card numbers"}));
  EXPECT_EQ(saved["Description"], "Sells socks to people with cold feet.");
}

// A draft that isn't JSON is one line, and the interview goes on with the scan.
TEST_F(Wizard, BadDraftIsOneLineAndTheWizardGoesOn) {
  ASSERT_FALSE(control("POST", "/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}}).is_null());
  const std::string dir = newRepo();
  tmp_.write("shop/go.mod", "module example.com/shop\n\ngo 1.22\n");
  withDraft("rate limited, try later\n");
  auto p = run(dir);
  int status = p->converse({});
  expectExit0(status, *p);
  EXPECT_NE(p->output().find("✗ claude returned no JSON result; continuing with the scan alone"), std::string::npos)
      << p->output();
  EXPECT_TRUE(stdfs::exists(dir + "/PROJECT.md"));
}

// An empty folder that isn't a repository: git init, then the GitHub repository through gh;
// a bad repository name and a bad alias are asked again with one clear line each.
TEST_F(Wizard, NewFolderGetsGitAndGitHubAndBadNamesAreAskedAgain) {
  ASSERT_FALSE(control("POST", "/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}}).is_null());
  tmp_.write("gh/repo-create.stdout", "https://github.com/acme/fresh\n");
  const std::string dir = tmp_ / "fresh";
  stdfs::create_directories(dir);
  auto p = run(dir);
  int status = p->converse({{"Repository (name, or owner/name)", "acme/fresh\n"},
                            {"? Repository (owner/name)", "not a repo\n"},
                            {"? Repository (owner/name)", "acme/fresh\n"},
                            {"Alias, the repo's label", "my app/x\n"},
                            {"Alias, the repo's label", "Fresh\n"}});
  expectExit0(status, *p);
  const std::string& out = p->output();
  for (const char* seen : {"isn't a git repository. Run `git init` here? (Y/n)", "✓ initialised",
                           "✓ https://github.com/acme/fresh", "✗ \"not a repo\" isn't owner/name",
                           "✗ \"my app/x\" can't be a label", "builds for VEL as \"fresh\""}) {
    EXPECT_NE(out.find(seen), std::string::npos) << seen << "\n" << out;
  }
  EXPECT_TRUE(stdfs::exists(dir + "/.git"));
  EXPECT_NE(slurp(tmp_ / "gh/calls").find("repo\tcreate\tacme/fresh\t--private\t--source\t" + dir + "\t--remote\torigin"),
            std::string::npos)
      << slurp(tmp_ / "gh/calls");
}

// Declining `git init` ends the command at once with one line, before any question or file.
TEST_F(Wizard, DecliningGitInitEndsCleanly) {
  const std::string dir = tmp_ / "plain";
  stdfs::create_directories(dir);
  auto p = run(dir);
  int status = p->converse({{"Run `git init` here?", "n\n"}});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << p->output();
  EXPECT_NE(p->output().find("kep: kep works on a git repository"), std::string::npos) << p->output();
  EXPECT_EQ(p->output().find("1/9"), std::string::npos) << p->output();
  EXPECT_FALSE(stdfs::exists(dir + "/.git"));
  EXPECT_FALSE(stdfs::exists(dir + "/.kep"));
}

// A relay that answers 500 in section 7 (the project signed in earlier): each call is one
// clear line, team keys are typed by hand, the webhook waits for a later run, and the files
// are still written.
TEST_F(Wizard, RelayAnswering500InSectionSevenIsReportedAndTheRunCompletes) {
  httplib::Server broken;
  // Up (it answers its health check), but failing every call that matters.
  broken.Get("/healthz", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  broken.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("{\"error\": \"the relay is having a bad day\"}", "application/json");
  });
  broken.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("{\"error\": \"the relay is having a bad day\"}", "application/json");
  });
  const int port = broken.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { broken.listen_after_bind(); });
  const std::string dir = newRepo();
  stdfs::create_directories(dir + "/.kep/local");
  {
    auto st = store::Store::Open(dir + "/.kep/local/state");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->Set("relay.token", "earlier-token").has_value());
  }
  std::vector<std::string> e = env();
  for (auto& v : e)
    if (v.starts_with("KEP_RELAY_URL=")) v = "KEP_RELAY_URL=http://127.0.0.1:" + std::to_string(port);
  Pty p(kep::testing::paths::kKep, {"init", dir}, e, dir);
  int status = p.converse({{"Team keys (the prefix of their issue ids), comma-separated", "vel, ops\n"}});
  broken.stop();
  serving.join();
  expectExit0(status, p);
  const std::string& out = p.output();
  for (const char* seen : {"✗ reading the relay's repo registry: relay GET /v1/repos: the relay is having a bad day",
                           "✗ listing teams through the relay: the relay's Linear proxy didn't answer: 500",
                           "✗ registering acme/shop with the relay: ",
                           "Re-run `kep init` once the relay answers, to get this repo's webhook."}) {
    EXPECT_NE(out.find(seen), std::string::npos) << seen << "\n" << out;
  }
  json saved = json::parse(slurp(dir + "/.kep/local/init.json"), nullptr, false);
  EXPECT_EQ(saved["Teams"], json::array({"VEL", "OPS"}));
  EXPECT_TRUE(stdfs::exists(dir + "/PROJECT.md"));
  EXPECT_EQ(token(dir), "earlier-token");
  // A sign-in stored before relays were remembered belongs to the first relay it is used with.
  EXPECT_EQ(stored(dir, "relay.url"), "http://127.0.0.1:" + std::to_string(port));
}

// A gh without a login for the owner: the error names the owner, the hook is described for
// doing by hand, and the files are still written.
TEST_F(Wizard, GhWithoutLoginIsReportedAndTheRunCompletes) {
  ASSERT_FALSE(control("POST", "/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}}).is_null());
  tmp_.write("gh/auth-token.exit", "1");
  tmp_.write("gh/auth-token.stdout", "");
  const std::string dir = newRepo();
  auto p = run(dir);
  int status = p->converse({});
  expectExit0(status, *p);
  const std::string& out = p->output();
  EXPECT_NE(out.find("✗ gh has no login for acme (run `gh auth login`)"), std::string::npos) << out;
  EXPECT_NE(out.find("Add it by hand: Settings → Webhooks → "), std::string::npos) << out;
  EXPECT_TRUE(stdfs::exists(dir + "/PROJECT.md"));
}

// Input from a file: not a terminal, so nothing is asked, no echo control is tried, and the
// files are written from the scan.
TEST_F(Wizard, InputFromAFileAsksNothing) {
  const std::string dir = newRepo();
  tmp_.write("answers.txt", "Some Name\n\n");
  const std::string cmd = "cd '" + dir + "' && env -i PATH='" + (tmp_ / "bin") + "' HOME='" + (tmp_ / "home") +
                          "' KEP_RELAY_URL=" + server_->baseURL() + " '" + kep::testing::paths::kKep + "' init < '" +
                          (tmp_ / "answers.txt") + "' > '" + (tmp_ / "out.txt") + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(tmp_ / "out.txt");
  const std::string out = slurp(tmp_ / "out.txt");
  EXPECT_NE(out.find("No terminal, so nothing was asked"), std::string::npos) << out;
  EXPECT_EQ(out.find("? "), std::string::npos) << out;
  EXPECT_TRUE(stdfs::exists(dir + "/PROJECT.md"));
  EXPECT_FALSE(stdfs::exists(dir + "/.kep/local/init.json"));
}

}  // namespace
}  // namespace kep::testing
