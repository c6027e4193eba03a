#include <limits.h>
#include <unistd.h>
#include <cstdio>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "kep/base/build_info.h"
#include "kep/base/text.h"
#include "kep/store/state_lock.h"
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
    "  login                 sign this machine in to the relay (with your Linear account)\n"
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
    "  status --json         the jobs as a JSON array, for scripts\n"
    "  show VEL-12           one job: status, questions waiting for you, runs and their cost\n"
    "  logs VEL-12 [-f]      the agent's transcript of the job's latest run (-f: follow it)\n"
    "  forget VEL-12         remove a done, failed or stopped job from the list\n"
    "\n"
    "--home (or KEP_HOME) is the folder holding kep.env and state/. Inside a\n"
    "project set up with `kep init`, it defaults to the project's .kep/local/.\n"
    "`kep <command> --help` shows how to use one command.\n";

const std::string kOutside =
    "kep: not inside a kep project (no .kep/local/kep.env here or in a folder above): run kep inside a project set "
    "up with `kep init`, or run `kep init` to set this one up\n";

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
    EXPECT_EQ(r.out, c.out);  // standard error says what will happen (InboxCommandsSayWhatWillHappen)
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
            "job     status   stage      returns    history\n"
            "VEL-12  in_pr    reviewer   returns=1  architect:ready → developer:built → qa:defects → developer:built → "
            "qa:passed → reviewer:clean\n"
            "VEL-15  crashed  developer  returns=0  architect:ready\n"
            "                                       crashed 3 times in a row: ...\n"
            "proj-1  queued              returns=0  \n"
            "No `kep start` is running for this project: the 1 queued job waits until one starts.\n");
}

// A long history shows its end and how much came before; up to six entries show whole.
TEST_F(CliTest, StatusShowsTheEndOfALongHistory) {
  std::vector<std::string> six = {"architect:ready", "developer:built", "qa:defects",
                                  "developer:built", "qa:passed",       "reviewer:clean"};
  std::vector<std::string> eleven = {"architect:ready", "developer:error", "developer:error", "developer:built",
                                     "qa:defects",      "developer:built", "qa:defects",      "developer:built",
                                     "qa:passed",       "reviewer:changes_requested", "developer:built"};
  {
    auto st = openStore();
    auto a = st.Enqueue(store::kIssue, "VEL-1", "");
    auto b = st.Enqueue(store::kIssue, "VEL-2", "");
    ASSERT_TRUE(a && b);
    st.Update(a->ID, store::JobChange{.Status = "failed", .History = eleven});
    st.Update(b->ID, store::JobChange{.Status = "in_pr", .History = six});
  }
  Ran r = kep({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "job    status  stage  returns    history\n"
            "VEL-1  failed         returns=0  … 6 earlier → qa:defects → developer:built → qa:passed → "
            "reviewer:changes_requested → developer:built\n"
            "VEL-2  in_pr          returns=0  architect:ready → developer:built → qa:defects → developer:built → "
            "qa:passed → reviewer:clean\n");
}

TEST_F(CliTest, UnknownCommand) {
  Ran r = kep({"bogus"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, kWantUsage + "kep: unknown command \"bogus\"\n");
  EXPECT_EQ(r.out, "");

  Ran quoted = kep({"Status\"\n"});
  EXPECT_EQ(quoted.err, kWantUsage + "kep: unknown command \"Status\\\"\\n\"\nDid you mean `kep status`?\n");

  // Without a valid configuration the configuration problem is reported instead.
  Ran outside = runKep({"bogus"}, root_ + "/user", home_);
  EXPECT_EQ(outside.code, 1);
  EXPECT_EQ(outside.err, kOutside);
}

// A slip of the keyboard gets the command it most likely meant, after the unknown-command line.
TEST_F(CliTest, UnknownCommandSuggestsTheNearestOne) {
  struct Case {
    std::string typed, meant;  // meant empty: nothing close enough
  } cases[] = {
      {"stauts", "status"}, {"statsu", "status"}, {"Status", "status"}, {"strat", "start"},
      {"chek", "check"},    {"shwo", "show"},     {"forgt", "forget"},  {"lgs", "logs"},
      {"bogus", ""},        {"s", ""},            {"xyzzy", ""},        {"stoplight", ""},
  };
  for (const auto& c : cases) {
    Ran r = kep({c.typed});
    EXPECT_EQ(r.code, 1) << c.typed;
    std::string want = kWantUsage + "kep: unknown command \"" + c.typed + "\"\n";
    if (!c.meant.empty()) want += "Did you mean `kep " + c.meant + "`?\n";
    EXPECT_EQ(r.err, want) << c.typed;
  }
}

// Outside any project, with nothing set up in the user's folder: say to run kep in a project
// or set one up, not which file of the user's folder is incomplete.
TEST_F(CliTest, OutsideAProject) {
  for (const char* word : {"status", "run", "start", "check"}) {
    Ran r = runKep({word, "VEL-1"}, root_ + "/user", home_);
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(r.err, kOutside) << word;
    EXPECT_EQ(r.out, "") << word;
  }
  // The user's own default home still works when it holds a kep.env, and says what is wrong.
  dir_.write("user/.config/kep/kep.env", "MAX_PARALLEL=0\n");
  Ran configured = runKep({"status"}, root_ + "/user", home_);
  EXPECT_EQ(configured.code, 1);
  EXPECT_TRUE(configured.err.starts_with("kep: " + home_ + "/.config/kep/kep.env is incomplete:\n")) << configured.err;
  // So does naming the repository outright.
  Ran named = runKep({"status"}, root_ + "/user", home_, {{"KEP_REPO", root_ + "/user"}});
  EXPECT_TRUE(named.err.find("KEP_REPO: " + root_ + "/user is not a git repository") != std::string::npos) << named.err;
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

// `kep <command> --help` is that command's own page, on standard output; nothing is loaded,
// so it works anywhere.
TEST_F(CliTest, HelpAfterACommandPrintsItsOwnUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"status", "--help"}, "Usage: kep status [--json]"},
      {{"status", "--json", "-h"}, "Usage: kep status [--json]"},
      {{"login", "-h"}, "Usage: kep login"},
      {{"run", "--help"}, "Usage: kep run VEL-12"},
      {{"run", "VEL-1", "--help"}, "Usage: kep run VEL-12"},
      {{"logout", "-help"}, "Usage: kep logout"},
      {{"env", "-h", "up"}, "Usage: kep env up|down VEL-12"},
      {{"answer", "--help"}, "Usage: kep answer VEL-12 \"text\""},
      {{"check", "--fix", "--help"}, "Usage: kep check [--fix]"},
      {{"show", "VEL-1", "-h"}, "Usage: kep show VEL-12"},
      {{"logs", "VEL-1", "-f", "--help"}, "Usage: kep logs VEL-12 [STAGE] [-f]"},
      {{"forget", "--help"}, "Usage: kep forget VEL-12"},
      {{"init", "--force", "--help"}, "Usage: kep init [--no-input] [--force] [DIR]"},
      {{"start", "--help"}, "Usage: kep start"},
      {{"whoami", "--help"}, "Usage: kep whoami"},
      {{"conflicts", "--help"}, "Usage: kep conflicts VEL-12"},
      {{"stop", "--help"}, "Usage: kep stop VEL-12"},
      {{"version", "--help"}, "Usage: kep version"},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    Ran r = runKep(c.args, root_ + "/user", "/nonexistent");  // no project, no configuration
    EXPECT_EQ(r.code, 0) << label << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with(c.first_line + "\n\n")) << label << ": " << r.out;
    EXPECT_NE(r.out.find("\nExample"), std::string::npos) << label << ": every page has an example";
    EXPECT_EQ(r.err, "") << label;
  }
  struct stat st{};
  EXPECT_NE(::stat(stateDir().c_str(), &st), 0) << "nothing is opened for --help";

  // An answer's text, and anything after "--", is never taken for a flag.
  Ran answer = kep({"answer", "VEL-1", "--help", "is", "what", "I", "need"});
  EXPECT_EQ(answer.code, 0) << answer.err;
  EXPECT_EQ(answer.out, "Sent the answer for VEL-1.\n");

  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"--version"}, {"-version"}}) {
    Ran r = runKep(args, root_ + "/user", "/nonexistent");
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out, std::string("kep ") + kVersion + "\n");
  }
}

// A flag a command does not take is a usage error, like a bad global option: the complaint
// and the command's usage on standard error, exit 2, nothing run.
TEST_F(CliTest, AnUnknownFlagAfterACommandIsAUsageError) {
  struct Case {
    std::vector<std::string> args;
    std::string flag, command;
  } cases[] = {
      {{"status", "--jsn"}, "jsn", "status"},
      {{"run", "VEL-1", "--force"}, "force", "run"},
      {{"stop", "-now", "VEL-1"}, "now", "stop"},
      {{"check", "-fix"}, "fix", "check"},
      {{"check", "--fix=yes"}, "fix=yes", "check"},
      {{"show", "VEL-1", "--all"}, "all", "show"},
      {{"logs", "VEL-1", "-x"}, "x", "logs"},
      {{"version", "--short"}, "short", "version"},
      {{"answer", "--yes", "VEL-1", "ok"}, "yes", "answer"},
      {{"forget", "VEL-1", "--force"}, "force", "forget"},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    Ran r = kep(c.args);
    EXPECT_EQ(r.code, 2) << label << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -" + c.flag + "\nUsage: kep " + c.command))
        << label << ": " << r.err;
    EXPECT_EQ(r.out, "") << label;
  }
  struct stat st{};
  EXPECT_NE(::stat(stateDir().c_str(), &st), 0) << "nothing ran";

  // What is not a flag: a negative number, a lone dash, words after "--", known flags.
  EXPECT_EQ(kep({"run", "-12"}).err, "kep: \"-12\" is not a Linear issue identifier (usage: kep run VEL-12)\n");
  EXPECT_EQ(kep({"status", "--", "--whatever"}).code, 0);
  EXPECT_EQ(kep({"status", "-json"}).code, 0);
  EXPECT_EQ(kep({"status", "extra", "--json"}).out, "[]\n");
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
            "job    status   stage      returns    history\n"
            "VEL-1  crashed  developer  returns=0  architect:ready\n"
            "                                      crashed: git fetch failed: fatal: unable to access  \\x1b[31mred\n"
            "VEL-2  queued              returns=0  \n"
            "No `kep start` is running for this project: the 1 queued job waits until one starts.\n");
  // The store keeps the note as it was written.
  EXPECT_EQ(openStore().ByRef(store::kIssue, "VEL-1")->Note,
            "crashed: git fetch failed:\nfatal: unable\tto access\r\n\x1b[31mred");

  ASSERT_EQ(kep({"run", "VEL-3"}).code, 0);
  EXPECT_NE(kep({"status"}).out.find("VEL-2  queued              returns=0  \n1 command waits for `kep start`.\n"),
            std::string::npos);
  ASSERT_EQ(kep({"stop", "VEL-1"}).code, 0);
  EXPECT_NE(kep({"status"}).out.find("\n2 commands wait for `kep start`.\n"), std::string::npos);
}

// Histories of every shape read the same as the store's own reading of them: escapes and
// non-ASCII text through the full JSON reader, nothing left over from the row before.
TEST_F(CliTest, StatusReadsEveryHistoryShape) {
  {
    auto st = openStore();
    for (int i = 1; i <= 4; ++i) {
      auto j = st.Enqueue(store::kIssue, "VEL-" + std::to_string(i), "");
      ASSERT_TRUE(j);
      st.Update(j->ID, store::JobChange{.Status = "done"});
    }
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((stateDir() + "/kep.sqlite").c_str(), &db), SQLITE_OK);
  const char* updates[] = {
      R"(UPDATE jobs SET history = '["qa:\"odd\"", "developer:built ✓"]' WHERE ref = 'VEL-1')",
      R"(UPDATE jobs SET history = '[]' WHERE ref = 'VEL-2')",
      R"(UPDATE jobs SET history = 'not json' WHERE ref = 'VEL-3')",
      R"(UPDATE jobs SET history = '[ "architect:ready" , "qa:passed" ]' WHERE ref = 'VEL-4')",
  };
  for (const char* u : updates) ASSERT_EQ(sqlite3_exec(db, u, nullptr, nullptr, nullptr), SQLITE_OK) << u;
  sqlite3_close(db);
  Ran r = kep({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "job    status  stage  returns    history\n"
            "VEL-1  done           returns=0  qa:\"odd\" → developer:built ✓\n"
            "VEL-2  done           returns=0  \n"
            "VEL-3  done           returns=0  \n"
            "VEL-4  done           returns=0  architect:ready → qa:passed\n");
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
  ASSERT_EQ(sqlite3_exec(db, "UPDATE jobs SET returns = x'01' WHERE ref = 'VEL-2'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  Ran r = kep({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "job    status  stage  returns    history\n"
            "VEL-1  queued         returns=0  \n"
            "No `kep start` is running for this project: the 1 queued job waits until one starts.\n");
  EXPECT_EQ(r.err, "kep: 1 job cannot be read from " + stateDir() +
                       "/kep.sqlite (job 2: column returns holds a blob, not an integer)\n");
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

// After Ctrl-C the jobs still read `running`: status says nothing moves them, unless a
// `kep start` holds the state folder.
TEST_F(CliTest, StatusSaysWhenNoStartIsRunning) {
  struct Case {
    std::vector<std::string> statuses;
    std::string line;  // empty: none
  } cases[] = {
      {{"running"}, "No `kep start` is running for this project: the 1 running job waits until one starts.\n"},
      {{"running", "queued", "queued"},
       "No `kep start` is running for this project: the 1 running and 2 queued jobs wait until one starts.\n"},
      {{"waiting_input", "in_pr", "done", "failed"}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    {
      auto st = openStore();
      for (const auto& status : c.statuses) {
        auto j = st.Enqueue(store::kIssue, "VEL-" + std::to_string(++n), "");
        ASSERT_TRUE(j);
        st.Update(j->ID, store::JobChange{.Status = status});
      }
    }
    Ran r = kep({"status"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(c.line.empty() ? r.out.find("No `kep start`") == std::string::npos : r.out.ends_with(c.line))
        << r.out;
    // Held by a running `kep start`: nothing to say.
    {
      auto lock = store::StateLock::Acquire(stateDir());
      ASSERT_TRUE(lock) << lock.error().message();
      Ran held = kep({"status"});
      EXPECT_EQ(held.out.find("No `kep start`"), std::string::npos) << held.out;
    }
    // Start the next case from no jobs.
    {
      auto st = openStore();
      for (const auto& j : st.List()) st.Update(j.ID, store::JobChange{.Status = "done"});
    }
  }
}

// run, stop and answer queue their row whatever the job's state, and say on standard error
// when it will come to nothing (or, for run, what kep start will do).
TEST_F(CliTest, InboxCommandsSayWhatWillHappen) {
  {
    auto st = openStore();
    auto waiting = st.Enqueue(store::kIssue, "VEL-1", "");
    auto running = st.Enqueue(store::kIssue, "VEL-2", "");
    ASSERT_TRUE(waiting && running);
    st.Update(waiting->ID, store::JobChange{.Status = "waiting_input"});
    st.Update(running->ID, store::JobChange{.Status = "running"});
  }
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"run", "vel-99"}, "no job VEL-99 yet: kep start will queue it\n"},
      {{"run", "VEL-2"}, ""},
      {{"stop", "VEL-99"}, "no job VEL-99: kep start will find nothing to stop\n"},
      {{"stop", "VEL-2"}, ""},
      {{"answer", "VEL-99", "yes"}, "no job VEL-99: kep start will find nothing waiting for this answer and drop it\n"},
      {{"answer", "VEL-2", "yes"},
       "VEL-2 is running, not waiting for an answer: kep start will drop this answer unless VEL-2 asks something "
       "before it gets there\n"},
      {{"answer", "vel-1", "yes"}, ""},
      {{"conflicts", "VEL-99"}, ""},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    Ran r = kep(c.args);
    EXPECT_EQ(r.code, 0) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_TRUE(r.out.starts_with("Sent ")) << label << ": " << r.out;
  }
  EXPECT_EQ(openStore().DrainInbox().size(), std::size(cases)) << "every command was queued all the same";
}

// forget removes a job that has ended, with its runs and side entries; never one that may
// still move.
TEST_F(CliTest, ForgetRemovesOnlyEndedJobs) {
  std::map<std::string, int64_t> ids;
  {
    auto st = openStore();
    for (const char* status : {"done", "failed", "stopped", "queued", "running", "waiting_input", "waiting_deps",
                               "in_pr", "crashed"}) {
      auto j = st.Enqueue(store::kIssue, std::string("VEL-") + std::to_string(ids.size() + 1), "");
      ASSERT_TRUE(j);
      st.Update(j->ID, store::JobChange{.Status = status});
      ids[status] = j->ID;
      st.Set("job." + std::to_string(j->ID) + ".cost", "0.5");
      ASSERT_TRUE(st.AddStageRun(store::StageRun{.JobID = j->ID, .Stage = "architect", .Outcome = "ready"}));
    }
  }
  for (const auto& [status, id] : ids) {
    const std::string ref = "VEL-" + std::to_string(id);
    Ran r = kep({"forget", text::lower(ref)});
    const bool ended = status == "done" || status == "failed" || status == "stopped";
    auto st = openStore();
    if (ended) {
      EXPECT_EQ(r.code, 0) << status << ": " << r.err;
      EXPECT_EQ(r.out, "Forgot " + ref + ".\n");
      EXPECT_FALSE(st.ByRef(store::kIssue, ref)) << status;
      EXPECT_TRUE(st.StageRuns(id).empty()) << status;
      EXPECT_EQ(st.Get("job." + std::to_string(id) + ".cost"), "") << status;
    } else {
      EXPECT_EQ(r.code, 1) << status;
      EXPECT_EQ(r.err, "kep: " + ref + " is " + status + ": only a done, failed or stopped job can be forgotten (`kep stop " +
                           ref + "` first)\n");
      EXPECT_TRUE(st.ByRef(store::kIssue, ref)) << status;
      EXPECT_EQ(st.StageRuns(id).size(), 1u) << status;
      EXPECT_EQ(st.Get("job." + std::to_string(id) + ".cost"), "0.5") << status;
    }
  }
  EXPECT_EQ(kep({"forget", "VEL-404"}).err, "kep: unknown job \"VEL-404\"\n");
  EXPECT_EQ(kep({"forget"}).err, "kep: usage: kep forget VEL-12\n");
}

// Job ids share prefixes (1, 12, 123): forgetting one leaves the others' entries alone.
TEST_F(CliTest, ForgetLeavesOtherJobsEntries) {
  auto st = openStore();
  std::vector<int64_t> ids;
  for (int i = 1; i <= 12; ++i) {
    auto j = st.Enqueue(store::kIssue, "VEL-" + std::to_string(i), "");
    ASSERT_TRUE(j);
    st.Update(j->ID, store::JobChange{.Status = "done"});
    st.Set("job." + std::to_string(j->ID) + ".reason", "first");
    ids.push_back(j->ID);
  }
  auto gone = st.Forget(1, {"done"});
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ(st.Get("job.1.reason"), "");
  EXPECT_EQ(st.Get("job.12.reason"), "first");
  EXPECT_EQ(st.Get("job.10.reason"), "first");
  auto again = st.Forget(1, {"done"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "a job already gone is not forgotten twice";
  auto queued = st.Enqueue(store::kIssue, "VEL-12", "");  // done → queued again
  ASSERT_TRUE(queued);
  auto kept = st.Forget(queued->ID, {"done"});
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept) << "a job that moved on is kept";
  EXPECT_TRUE(st.ByID(queued->ID));
}

// Runs a program through the shell and returns its exit code and combined output.
std::pair<int, std::string> sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The systemd user unit shipped for `kep start`: an instance named for a project folder runs
// that project's ./kep start in it, as systemd itself reads the unit.
TEST_F(CliTest, TheSystemdUnitRunsTheProjectsKepStart) {
  if (sh("command -v systemd-analyze && command -v systemd-escape").first != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  const std::string unit_source = std::string(kep::testing::paths::kSourceDir) + "/contrib/systemd/kep@.service";
  auto [escaped_code, escaped] = sh("systemd-escape --path '" + project_ + "'");
  ASSERT_EQ(escaped_code, 0) << escaped;
  escaped = std::string(text::trim(escaped));
  const std::string unit = root_ + "/units/kep@" + escaped + ".service";
  std::ifstream in(unit_source);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(body.empty()) << unit_source;
  dir_.write("units/kep@" + escaped + ".service", body);

  // No ./kep in the project yet: systemd says the command it would run is missing, naming it.
  auto missing = sh("systemd-analyze verify '" + unit + "'");
  EXPECT_NE(missing.first, 0);
  EXPECT_NE(missing.second.find(project_ + "/kep"), std::string::npos) << missing.second;

  // With the project's copy in place the unit is sound.
  ASSERT_EQ(::symlink(kep::testing::paths::kKep, (project_ + "/kep").c_str()), 0);
  auto sound = sh("systemd-analyze verify '" + unit + "'");
  EXPECT_EQ(sound.first, 0) << sound.second;

  // And what it runs is this project's kep start, with this project's settings: signed out,
  // it stops with the sign-in line (exit 1, which Restart=on-failure retries).
  std::string exec_line;
  for (const auto& line : text::split(body, "\n")) {
    if (line.starts_with("ExecStart=")) exec_line = line.substr(10);
  }
  ASSERT_EQ(exec_line, "%f/kep start");
  Ran ran = runKep({"start"}, project_, home_, {{"KEP_RELAY_URL", "http://127.0.0.1:9"}});
  EXPECT_EQ(ran.code, 1);
  EXPECT_TRUE(ran.err.ends_with("kep: not signed in to the relay: run `kep login`\n")) << ran.err;
  EXPECT_NE(body.find("\nRestart=on-failure\n"), std::string::npos);
}

}  // namespace
}  // namespace kep::cli
