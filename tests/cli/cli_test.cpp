#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "kep/base/build_info.h"
#include "kep/store/store.h"
#include "run_kep.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace kep::cli {
namespace {

using testing::Ran;
using testing::runKep;

// Kept here on its own, so an accidental edit of the program's copy shows up.
const std::string kWantUsage =
    "kep runs Linear issues through a repo's agents, unattended.\n"
    "\n"
    "Usage: kep [--home DIR] <command> [args]\n"
    "\n"
    "  init [DIR]            set a project up for kep, interactively (--no-input, --force)\n"
    "  login                 sign this machine in to the relay (Clerk, and your Linear account)\n"
    "  logout                sign this machine out\n"
    "  whoami                who this machine is signed in as\n"
    "  start                 run: receive work from the relay and build it\n"
    "  status                what's queued, running, waiting\n"
    "  run VEL-12            queue an issue without delegating it in Linear\n"
    "  stop VEL-12           stop an issue's run\n"
    "  answer VEL-12 \"text\"  answer a paused stage\n"
    "  conflicts VEL-12      start conflict recovery on an open PR\n"
    "  check [--fix]         validate the relay sign-in, Linear team, states and labels, and repo hooks\n"
    "                        (--fix: the relay creates missing states and labels)\n"
    "  env up|down VEL-12    build or remove a workspace by hand\n"
    "  version\n"
    "\n"
    "--home (or KEP_HOME) is the folder holding kep.env and state/. Inside a\n"
    "project set up with `kep init`, it defaults to the project's .kep/local/.\n";

// A set-up project: a git repository with .kep/local/kep.env, and a separate user home.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    root_ = ::realpath(dir_.path().c_str(), buf) ? buf : dir_.path();
    home_ = root_ + "/user";
    project_ = root_ + "/proj";
    ASSERT_EQ(std::system(("git init -q '" + project_ + "'").c_str()), 0);
    dir_.write("proj/.kep/local/kep.env", "GITHUB_REPO=acme/proj\n");
    dir_.write("user/.keep", "");
  }
  Ran kep(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    return runKep(args, project_, home_, env);
  }
  std::string stateDir() const { return project_ + "/.kep/local/state"; }
  store::Store openStore() {
    auto s = store::Store::Open(stateDir());
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }

  kep::testing::TempDir dir_;
  std::string root_, home_, project_;
};

TEST_F(CliTest, UsageAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool on_stdout;
  } cases[] = {
      {{}, 2, false},
      {{"--home", "/x"}, 2, false},
      {{"help"}, 0, true},
      {{"help", "extra", "words"}, 0, true},
      {{"--", "--help"}, 0, true},  // the command word --help
      {{"-h"}, 0, false},
      {{"-help"}, 0, false},
      {{"--help"}, 0, false},
      {{"--home", "/x", "-h", "status"}, 0, false},
  };
  for (const auto& c : cases) {
    Ran r = kep(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << label;
    EXPECT_EQ(c.on_stdout ? r.out : r.err, kWantUsage) << label;
    EXPECT_EQ(c.on_stdout ? r.err : r.out, "") << label;
  }
}

TEST_F(CliTest, BadGlobalOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  } cases[] = {
      {{"-x", "status"}, "flag provided but not defined: -x"},
      {{"--verbose"}, "flag provided but not defined: -verbose"},
      {{"--home"}, "flag needs an argument: -home"},
      {{"---home", "x"}, "bad flag syntax: ---home"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Ran r = kep(c.args);
    EXPECT_EQ(r.code, 2) << c.complaint;
    EXPECT_EQ(r.err, c.complaint + "\n" + kWantUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliTest, VersionLoadsNothing) {
  // A folder with no configuration and no repository; HOME points nowhere useful.
  Ran r = runKep({"version"}, root_ + "/user", "/nonexistent");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, std::string("kep ") + kVersion + "\n");
  EXPECT_EQ(r.err, "");
  struct stat st{};
  EXPECT_NE(::stat((root_ + "/user/.config").c_str(), &st), 0);
  EXPECT_NE(::stat(stateDir().c_str(), &st), 0);
}

TEST_F(CliTest, HomeOptionForms) {
  int n = 0;
  for (std::vector<std::string> form : std::vector<std::vector<std::string>>{
           {"--home", "H"}, {"-home", "H"}, {"--home=H"}, {"-home=H"}}) {
    std::string h = root_ + "/home" + std::to_string(n++);
    for (auto& w : form) {
      if (auto p = w.find('H'); p != std::string::npos) w.replace(p, 1, h);
    }
    form.push_back("status");
    Ran r = kep(form);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "No jobs.\n");
    struct stat st{};
    EXPECT_EQ(::stat((h + "/state/kep.sqlite").c_str(), &st), 0) << form[0];
  }
}

TEST_F(CliTest, InboxCommands) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string ref, kind, text;
  } cases[] = {
      {{"run", "vel-12"}, "Sent run VEL-12 to kep (it acts on it while `kep start` is running).\n", "VEL-12",
       "enqueue", ""},
      {{"stop", "Vel-3"}, "Sent stop VEL-3 to kep (it acts on it while `kep start` is running).\n", "VEL-3", "stop",
       ""},
      {{"stop", "8c1f2e4a-1b2c-4d5e-9f00-0123456789ab"},
       "Sent stop 8c1f2e4a-1b2c-4d5e-9f00-0123456789ab to kep (it acts on it while `kep start` is running).\n",
       "8c1f2e4a-1b2c-4d5e-9f00-0123456789ab", "stop", ""},
      {{"conflicts", "VEL-4"}, "Sent conflicts VEL-4 to kep (it acts on it while `kep start` is running).\n", "VEL-4",
       "conflicts", ""},
      {{"answer", "vel-12", "use", "the", "blue", "one"}, "Sent the answer for VEL-12.\n", "VEL-12", "answer",
       "use the blue one"},
      {{"answer", "vel-5", "it's \"fine\"\nreally", "— ✓ 日本"}, "Sent the answer for VEL-5.\n", "VEL-5", "answer",
       "it's \"fine\"\nreally — ✓ 日本"},
      {{"answer", "proj-ABC-7f", "go"}, "Sent the answer for proj-ABC-7f.\n", "proj-ABC-7f", "answer", "go"},
      {{"run", "team2-15"}, "Sent run TEAM2-15 to kep (it acts on it while `kep start` is running).\n", "TEAM2-15",
       "enqueue", ""},
  };
  for (const auto& c : cases) {
    Ran r = kep(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  auto st = openStore();
  auto items = st.DrainInbox();
  ASSERT_EQ(items.size(), std::size(cases));
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].Ref, cases[i].ref);
    EXPECT_EQ(items[i].Kind, cases[i].kind);
    EXPECT_EQ(items[i].Text, cases[i].text);
    EXPECT_EQ(items[i].Source, "cli");
  }
}

TEST_F(CliTest, InboxUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"run"}, "kep: usage: kep run VEL-12\n"},
      {{"stop"}, "kep: usage: kep stop VEL-12\n"},
      {{"conflicts"}, "kep: usage: kep conflicts VEL-12\n"},
      {{"answer"}, "kep: usage: kep answer VEL-12 \"text\"\n"},
      {{"answer", "VEL-12"}, "kep: usage: kep answer VEL-12 \"text\"\n"},
  };
  for (const auto& c : cases) {
    Ran r = kep(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(openStore().DrainInbox().empty());
}

TEST_F(CliTest, Status) {
  Ran empty = kep({"status"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "No jobs.\n");

  {
    auto st = openStore();
    auto a = st.Enqueue(store::kIssue, "VEL-12", "");
    auto b = st.Enqueue(store::kIssue, "VEL-15", "");
    auto c = st.Enqueue(store::kProject, "proj-1", "");
    ASSERT_TRUE(a && b && c);
    st.Update(a->ID, store::JobChange{
                         .Status = "in_pr",
                         .Stage = "reviewer",
                         .Returns = 1,
                         .History = std::vector<std::string>{"architect:ready", "developer:built", "qa:defects",
                                                             "developer:built", "qa:passed", "reviewer:clean"}});
    st.Update(b->ID, store::JobChange{.Status = "crashed",
                                      .Stage = "developer",
                                      .Note = "crashed 3 times in a row: ...",
                                      .History = std::vector<std::string>{"architect:ready"}});
  }
  Ran r = kep({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "VEL-12  in_pr    reviewer   returns=1  architect:ready → developer:built → qa:defects → developer:built → "
            "qa:passed → reviewer:clean\n"
            "VEL-15  crashed  developer  returns=0  architect:ready\n"
            "                                       crashed 3 times in a row: ...\n"
            "proj-1  queued              returns=0  \n");
}

TEST_F(CliTest, UnknownCommand) {
  Ran r = kep({"bogus"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, kWantUsage + "kep: unknown command \"bogus\"\n");
  EXPECT_EQ(r.out, "");

  Ran quoted = kep({"Status\"\n"});
  EXPECT_EQ(quoted.err, kWantUsage + "kep: unknown command \"Status\\\"\\n\"\n");

  // Without a valid configuration the configuration problem is reported instead.
  Ran outside = runKep({"bogus"}, root_ + "/user", home_);
  EXPECT_EQ(outside.code, 1);
  EXPECT_EQ(outside.err, "kep: " + home_ + "/.config/kep/kep.env is incomplete:\n  KEP_REPO: " + root_ +
                             "/user is not a git repository\n");
}

TEST_F(CliTest, NonStrictCommandsSkipStrictChecks) {
  dir_.write("proj/.kep/local/kep.env", "LINEAR_TEAM_KEY=vel\n");  // no GITHUB_REPO
  Ran r = kep({"status"}, {{"KEP_RELAY_URL", "not a url"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "No jobs.\n");
}

TEST_F(CliTest, BadSetUpGivesOneErrorLine) {
  dir_.write("bad-home/kep.env", "A=" + std::string(70000, 'x') + "\n");
  dir_.write("file-home", "x");
  dir_.write("garbage/kep.sqlite", std::string(8192, 'g'));
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want_prefix;
  } cases[] = {
      {"malformed kep.env", {{"KEP_HOME", root_ + "/bad-home"}}, "kep: reading " + root_ + "/bad-home/kep.env: "},
      {"KEP_HOME is a file", {{"KEP_HOME", root_ + "/file-home"}}, "kep: reading " + root_ + "/file-home/kep.env: "},
      {"state folder under a file", {{"KEP_STATE_DIR", root_ + "/file-home/state"}}, "kep: mkdir "},
      {"not an SQLite file", {{"KEP_STATE_DIR", root_ + "/garbage"}}, "kep: open " + root_ + "/garbage/kep.sqlite: "},
      {"bad number", {{"MAX_RETURNS", "lots"}}, "kep: " + project_ + "/.kep/local/kep.env is incomplete:\n"},
  };
  for (const auto& c : cases) {
    for (const char* word : {"run", "status"}) {
      Ran r = kep({word, "VEL-1"}, c.env);
      EXPECT_EQ(r.code, 1) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_EQ(r.err.rfind(c.want_prefix, 0), 0u) << c.name << ": " << r.err;
      EXPECT_EQ(r.err.back(), '\n') << c.name;
      if (std::string(c.name) != "bad number") {
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name << ": one line, got " << r.err;
      }
    }
  }
}

TEST_F(CliTest, LockedDatabase) {
  { openStore(); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((stateDir() + "/kep.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  Ran r = kep({"run", "VEL-1"});  // gives up after the 5 s busy timeout
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kep: database is locked\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(openStore().DrainInbox().empty());
}

// Refs that cannot name an issue (or, for stop and answer, a project) are usage errors: the
// daemon would turn them into branch names, folders and queries.
TEST_F(CliTest, InboxRefusesRefsThatMeanNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"run", ""}, "kep: \"\" is not a Linear issue identifier (usage: kep run VEL-12)\n"},
      {{"run", "VEL-1\n2"}, "kep: \"VEL-1\\n2\" is not a Linear issue identifier (usage: kep run VEL-12)\n"},
      {{"run", "../../etc"}, "kep: \"../../etc\" is not a Linear issue identifier (usage: kep run VEL-12)\n"},
      {{"run", "VEL-1;rm -rf"}, "kep: \"VEL-1;rm -rf\" is not a Linear issue identifier (usage: kep run VEL-12)\n"},
      {{"run", "vel 6; DROP TABLE inbox"},
       "kep: \"vel 6; DROP TABLE inbox\" is not a Linear issue identifier (usage: kep run VEL-12)\n"},
      {{"run", "-12"}, "kep: \"-12\" is not a Linear issue identifier (usage: kep run VEL-12)\n"},
      {{"run", "7EL-12"}, "kep: \"7EL-12\" is not a Linear issue identifier (usage: kep run VEL-12)\n"},
      {{"conflicts", "8c1f2e4a-1b2c"},
       "kep: \"8c1f2e4a-1b2c\" is not a Linear issue identifier (usage: kep conflicts VEL-12)\n"},
      {{"stop", "a--b"}, "kep: \"a--b\" is not a Linear issue identifier or project id (usage: kep stop VEL-12)\n"},
      {{"stop", "proj-"}, "kep: \"proj-\" is not a Linear issue identifier or project id (usage: kep stop VEL-12)\n"},
      {{"stop", "\x1b[2J"},
       "kep: \"\\x1b[2J\" is not a Linear issue identifier or project id (usage: kep stop VEL-12)\n"},
      {{"answer", "../x", "text"},
       "kep: \"../x\" is not a Linear issue identifier or project id (usage: kep answer VEL-12 \"text\")\n"},
      {{"run", std::string(200, 'A') + "-1"},
       "kep: \"" + std::string(200, 'A') + "-1\" is not a Linear issue identifier (usage: kep run VEL-12)\n"},
      // One issue per command: a second one would be dropped without a word.
      {{"run", "VEL-1", "VEL-2"}, "kep: usage: kep run VEL-12\n"},
      {{"stop", "VEL-1", "now"}, "kep: usage: kep stop VEL-12\n"},
      {{"conflicts", "VEL-1", "VEL-2"}, "kep: usage: kep conflicts VEL-12\n"},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    Ran r = kep(c.args);
    EXPECT_EQ(r.code, 1) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.out, "") << label;
  }
  EXPECT_TRUE(openStore().DrainInbox().empty());
}

TEST_F(CliTest, HelpAfterACommandOnlyPrintsTheUsage) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"status", "--help"}, {"login", "-h"}, {"run", "--help"}, {"logout", "-help"}, {"env", "-h", "up"}}) {
    std::string label = ::testing::PrintToString(args);
    Ran r = kep(args);
    EXPECT_EQ(r.code, 0) << label;
    EXPECT_EQ(r.out, kWantUsage) << label;
    EXPECT_EQ(r.err, "") << label;
  }
  struct stat st{};
  EXPECT_NE(::stat(stateDir().c_str(), &st), 0) << "nothing is opened for --help";

  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"--version"}, {"-version"}}) {
    Ran r = runKep(args, root_ + "/user", "/nonexistent");
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out, std::string("kep ") + kVersion + "\n");
  }
}

// Runs kep with its standard output on /dev/full; returns the exit code and standard error.
std::pair<int, std::string> kepToFullDisk(const std::vector<std::string>& args, const std::string& cwd) {
  std::string cmd = "cd '" + cwd + "' && '" + std::string(kep::testing::paths::kKep) + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >/dev/full 2>'" + cwd + "/stderr.txt'";
  int status = std::system(cmd.c_str());
  std::ifstream in(cwd + "/stderr.txt");
  std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

TEST_F(CliTest, OutputThatCannotBeWrittenIsAFailure) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"version"}, {"help"}, {"status"}, {"run", "VEL-1"}}) {
    auto [code, err] = kepToFullDisk(args, project_);
    EXPECT_EQ(code, 1) << args[0];
    EXPECT_TRUE(err.ends_with("No space left on device\n")) << args[0] << ": " << err;
    EXPECT_TRUE(err.starts_with("kep: ")) << args[0] << ": " << err;
  }
}

TEST_F(CliTest, StatusKeepsEveryJobOnItsLineAndCountsWaitingCommands) {
  {
    auto st = openStore();
    auto a = st.Enqueue(store::kIssue, "VEL-1", "");
    auto b = st.Enqueue(store::kIssue, "VEL-2", "");
    ASSERT_TRUE(a && b);
    st.Update(a->ID, store::JobChange{.Status = "crashed",
                                      .Stage = "developer",
                                      .Note = "crashed: git fetch failed:\nfatal: unable\tto access\r\n\x1b[31mred",
                                      .History = std::vector<std::string>{"architect:ready"}});
  }
  Ran r = kep({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "VEL-1  crashed  developer  returns=0  architect:ready\n"
            "                                      crashed: git fetch failed: fatal: unable to access  \\x1b[31mred\n"
            "VEL-2  queued              returns=0  \n");
  // The store keeps the note as it was written.
  EXPECT_EQ(openStore().ByRef(store::kIssue, "VEL-1")->Note,
            "crashed: git fetch failed:\nfatal: unable\tto access\r\n\x1b[31mred");

  ASSERT_EQ(kep({"run", "VEL-3"}).code, 0);
  EXPECT_TRUE(kep({"status"}).out.ends_with("VEL-2  queued              returns=0  \n1 command waits for `kep start`.\n"));
  ASSERT_EQ(kep({"stop", "VEL-1"}).code, 0);
  EXPECT_TRUE(kep({"status"}).out.ends_with("\n2 commands wait for `kep start`.\n"));
}

TEST_F(CliTest, StatusWithWaitingCommandsButNoJobs) {
  ASSERT_EQ(kep({"run", "VEL-3"}).code, 0);
  Ran r = kep({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "No jobs.\n1 command waits for `kep start`.\n");
}

TEST_F(CliTest, StatusReportsRowsItCannotRead) {
  {
    auto st = openStore();
    ASSERT_TRUE(st.Enqueue(store::kIssue, "VEL-1", ""));
    ASSERT_TRUE(st.Enqueue(store::kIssue, "VEL-2", ""));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((stateDir() + "/kep.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE jobs SET slot = x'01' WHERE ref = 'VEL-2'", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  Ran r = kep({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "VEL-1  queued    returns=0  \n");
  EXPECT_EQ(r.err, "kep: 1 job cannot be read from " + stateDir() +
                       "/kep.sqlite (job 2: column slot holds a blob, not an integer)\n");
}

TEST_F(CliTest, StoreFromANewerKepIsRefused) {
  { openStore(); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((stateDir() + "/kep.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  Ran r = kep({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("kep: " + stateDir() + "/kep.sqlite was written by a newer kep (schema version 99,"))
      << r.err;
}

}  // namespace
}  // namespace kep::cli
