#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kep/base/build_info.h"
#include "kep/store/store.h"
#include "run_kep.h"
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
      {{"stop", "Vel-3", "ignored"}, "Sent stop VEL-3 to kep (it acts on it while `kep start` is running).\n", "VEL-3",
       "stop", ""},
      {{"conflicts", "VEL-4"}, "Sent conflicts VEL-4 to kep (it acts on it while `kep start` is running).\n", "VEL-4",
       "conflicts", ""},
      {{"answer", "vel-12", "use", "the", "blue", "one"}, "Sent the answer for VEL-12.\n", "VEL-12", "answer",
       "use the blue one"},
      {{"answer", "vel-5", "it's \"fine\"\nreally", "— ✓ 日本"}, "Sent the answer for VEL-5.\n", "VEL-5", "answer",
       "it's \"fine\"\nreally — ✓ 日本"},
      {{"run", "vel 6; DROP TABLE inbox"},
       "Sent run VEL 6; DROP TABLE INBOX to kep (it acts on it while `kep start` is running).\n",
       "VEL 6; DROP TABLE INBOX", "enqueue", ""},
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

}  // namespace
}  // namespace kep::cli
