// `kep show`, `kep logs` and `kep status --json` on the state and logs a real `kep start` left
// behind, with the sandbox's agent stand-in as the agent; and the spending cap reaching it.

#include <re2/re2.h>

#include <algorithm>
#include <thread>

#include "e2e_world.h"
#include "kep/base/context.h"
#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/store/store.h"
#include "support/paths.h"

extern char** environ;

namespace kep::e2e::testing {
namespace {

class StartRun : public World {
 protected:
  std::vector<std::string> env(const std::string& budget) {
    std::vector<std::string> out = kepEnv();
    if (!budget.empty()) out.push_back("KEP_MAX_BUDGET_USD=" + budget);
    return out;
  }

  // Signs in, delegates a new issue and runs `kep start` until the job reaches `until` (or two
  // minutes pass); returns the issue's identifier.
  std::string runStart(const std::string& title, const std::string& budget, const std::string& until) {
    addStageAgents();
    config::Config c = cfg();
    {
      auto st = store::Store::Open(c.StateDir);
      EXPECT_TRUE(st.has_value());
      st->Set("relay.token", token_);
      st->Set("relay.linearId", me_.value("linearId", ""));
    }
    std::vector<std::string> all;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) all.emplace_back(*e);
    for (auto& kv : env(budget)) all.push_back(kv);
    const std::string id = newIssue(title);
    EXPECT_TRUE(delegate(id));

    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::minutes(3));
    std::thread start([&, run_ctx = ctx] {
      shell::StreamOptions opts;
      opts.dir = c.Repo;
      opts.env = all;
      opts.stderr_path = git_->dir() / "start.log";
      opts.grace = std::chrono::seconds(10);
      (void)shell::Stream(run_ctx, kep::testing::paths::kKep, {"start"}, opts);
    });
    std::string status;
    for (int i = 0; i < 600 && status != until; ++i) {  // at most 120 s
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (auto st = store::Store::Open(c.StateDir)) {
        if (auto j = st->ByRef(store::kIssue, id)) status = j->Status;
      }
    }
    cancel();
    start.join();
    EXPECT_EQ(status, until) << "log: " << (git_->dir() / "start.log");
    return id;
  }

  shell::Output kep(const std::vector<std::string>& args, const std::string& budget = "") {
    return runProgram(kep::testing::paths::kKep, args, env(budget), cfg().Repo);
  }

  // Times, durations, folders and ports vary from run to run; alignment follows their widths.
  std::string masked(std::string s) {
    config::Config c = cfg();
    RE2::GlobalReplace(&s, RE2::QuoteMeta(git_->dir().path()), "<tmp>");
    RE2::GlobalReplace(&s, RE2::QuoteMeta(base_), "<sandbox>");
    RE2::GlobalReplace(&s, R"(\d\d-\d\d \d\d:\d\d:\d\d)", "<time>");
    RE2::GlobalReplace(&s, R"(  \d+(\.\d+)?(ms|s|m\d+s)  )", "  <took>  ");
    RE2::GlobalReplace(&s, R"( {2,})", "  ");
    return s;
  }
};

TEST_F(StartRun, ShowLogsAndStatusJSONReadWhatTheRunLeft) {
  // A cap far above what the stand-in spends: every call carries it and still succeeds, so
  // the stand-in's strict argument check took it.
  const std::string id = runStart("Add a status page", "5", "in_pr");
  const std::string key = text::lower(id);

  auto st = store::Store::Open(cfg().StateDir);
  ASSERT_TRUE(st);
  auto job = st->ByRef(store::kIssue, id);
  ASSERT_TRUE(job);
  auto runs = st->StageRuns(job->ID);
  ASSERT_EQ(runs.size(), 4u);
  std::vector<std::string> stages;
  for (const auto& r : runs) {
    stages.push_back(r.Stage + ":" + r.Outcome + ":" + r.Reason);
    EXPECT_GT(r.CostUSD, 0);
    EXPECT_FALSE(r.SessionID.empty());
    EXPECT_LE(r.StartedAt, r.EndedAt);
    EXPECT_TRUE(fs::exists(cfg().StateDir + "/logs/" + r.RunName + ".stream.jsonl")) << r.RunName;
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"architect:ready:first", "developer:built:first", "qa:passed:first",
                                              "reviewer:clean:first"}));

  // Its first lines say what it runs with, before it talks to the relay.
  auto log = fs::readFile(git_->dir() / "start.log");
  ASSERT_TRUE(log);
  const auto lines = text::split(*log, "\n");
  auto settings = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("[kep] kep ") != std::string::npos; });
  auto agent = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("[kep] agent ") != std::string::npos; });
  auto hello = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("[relay] signed in as") != std::string::npos; });
  ASSERT_NE(settings, lines.end()) << *log;
  ASSERT_NE(agent, lines.end()) << *log;
  EXPECT_LT(settings, hello);
  EXPECT_LT(agent, hello);
  EXPECT_TRUE(RE2::PartialMatch(*settings, "\\[kep\\] kep [0-9a-f]{7} starting: relay " + RE2::QuoteMeta(base_) +
                                                ", repo acme/app in " + RE2::QuoteMeta(cfg().Repo) +
                                                ", team VEL, 1 parallel slot$"))
      << *settings;
  EXPECT_TRUE(agent->ends_with("[kep] agent " + cfg().ClaudeBin + " (2.0.0 (kep-sandbox agent stand-in))")) << *agent;

  auto show = kep({"show", key});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_EQ(masked(show.out), id + " (issue)\n"
                              "status  in_pr\n"
                              "stage  reviewer\n"
                              "slot  -\n"
                              "returns  0\n"
                              "worktree  <tmp>/worktrees/" + key + "\n"
                              "branch  " + key + "-add-a-status-page\n"
                              "pr  <sandbox>/sandbox/pulls/acme/app/1\n"
                              "history  architect:ready → developer:built → qa:passed → reviewer:clean\n"
                              "\n"
                              "stage  outcome  reason  started  took  cost\n"
                              "architect  ready  first  <time>  <took>  $0.0336\n"
                              "developer  built  first  <time>  <took>  $0.0546\n"
                              "qa  passed  first  <time>  <took>  $0.0294\n"
                              "reviewer  clean  first  <time>  <took>  $0.0378\n"
                              "\n"
                              "total cost  $0.1554\n")
      << show.out;
  for (const auto& line : text::split(show.out, "\n")) EXPECT_LE(line.size(), 80u) << line;

  auto logs = kep({"logs", id, "qa"});
  ASSERT_EQ(logs.exit_code, 0) << logs.err;
  EXPECT_EQ(masked(logs.out), "> Linear get_issue\n"
                              "Verifying " + id + " against its plan.\n"
                              "> Ran git diff --stat origin/main...HEAD\n"
                              "> Ran git log --oneline origin/main..HEAD\n"
                              "> Linear update_issue\n"
                              "> Linear create_comment\n"
                              "= passed: " + id + " passes its test plan; the reviewer takes it from here. ($0.0294)\n")
      << logs.out;
  auto latest = kep({"logs", id});
  ASSERT_EQ(latest.exit_code, 0) << latest.err;
  EXPECT_NE(latest.out.find("= clean: "), std::string::npos) << latest.out;

  auto status = kep({"status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  auto parsed = json::parse(status.out, nullptr, false);
  ASSERT_TRUE(parsed.is_array()) << status.out;
  ASSERT_EQ(parsed.size(), 1u);
  const json& j = parsed[0];
  EXPECT_EQ(j.at("ref"), id);
  EXPECT_EQ(j.at("kind"), "issue");
  EXPECT_EQ(j.at("status"), "in_pr");
  EXPECT_EQ(j.at("stage"), "reviewer");
  EXPECT_EQ(j.at("returns"), 0);
  EXPECT_EQ(j.at("note"), "");
  EXPECT_EQ(j.at("history"), json({"architect:ready", "developer:built", "qa:passed", "reviewer:clean"}));
  EXPECT_TRUE(j.at("slot").is_number_integer());
  EXPECT_TRUE(text::parseRFC3339(j.at("updated").get<std::string>()).has_value()) << j.at("updated");
  double total = 0;
  for (const auto& r : runs) total += r.CostUSD;
  EXPECT_NEAR(j.at("cost").get<double>(), total, 1e-6);

  // The plain table: a header, then the job.
  auto plain = kep({"status"});
  EXPECT_EQ(masked(plain.out), "job  status  stage  returns  history\n" + id +
                                   "  in_pr  reviewer  returns=0  architect:ready → developer:built → qa:passed → reviewer:clean\n");

  auto unknown = kep({"show", "VEL-404"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "kep: unknown job \"VEL-404\"\n");
}

TEST_F(StartRun, ACapReachedFailsTheStageNamingTheCap) {
  const std::string id = runStart("Add a status page", "0.001", "failed");
  auto st = store::Store::Open(cfg().StateDir);
  ASSERT_TRUE(st);
  auto job = st->ByRef(store::kIssue, id);
  ASSERT_TRUE(job);
  const std::string cap = "the spending cap of $0.001 per agent call (KEP_MAX_BUDGET_USD) was reached";
  EXPECT_EQ(job->Note, "architect produced no result twice: " + cap);
  auto runs = st->StageRuns(job->ID);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].Outcome, "error");
  EXPECT_EQ(runs[0].Error, cap);
  EXPECT_EQ(runs[1].Reason, "retry");
}

TEST_F(StartRun, ABadCapIsRefusedWithTheOtherSettings) {
  auto r = kep({"status"}, "-3");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("KEP_MAX_BUDGET_USD: must be a positive number"), std::string::npos) << r.err;
  for (std::string bad : {"0", "abc", "1e3", "0.0", "1.2.3"}) {
    EXPECT_NE(kep({"status"}, bad).err.find("KEP_MAX_BUDGET_USD: must be a positive number"), std::string::npos) << bad;
  }
  EXPECT_EQ(kep({"status"}, "0.25").exit_code, 0);
}

}  // namespace
}  // namespace kep::e2e::testing
