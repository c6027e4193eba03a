// `kep logs` on hand-made stream logs: secrets never reach the terminal, a log still being
// written is followed, and a transcript is built line by line whatever the line lengths.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kep/base/context.h"
#include "kep/base/fs.h"
#include "kep/cli/command.h"
#include "kep/cli/logs.h"
#include "kep/cli/show.h"
#include "kep/runner/command.h"
#include "kep/shell/shell.h"
#include "support/git_fixture.h"
#include "support/paths.h"

extern char** environ;

namespace kep::cli {
namespace {

std::string assistantText(const std::string& text) {
  nlohmann::ordered_json j = {{"type", "assistant"},
                      {"message", {{"content", nlohmann::ordered_json::array({{{"type", "text"}, {"text", text}}})}}}};
  return j.dump() + "\n";
}

std::string toolUse(const std::string& name, const nlohmann::json& input) {
  nlohmann::ordered_json j = {
      {"type", "assistant"},
      {"message", {{"content", nlohmann::ordered_json::array({{{"type", "tool_use"}, {"name", name}, {"input", input}}})}}}};
  return j.dump() + "\n";
}

std::string toolResult(const std::string& content) {
  nlohmann::ordered_json j = {
      {"type", "user"},
      {"message", {{"content", nlohmann::ordered_json::array({{{"type", "tool_result"}, {"content", content}}})}}}};
  return j.dump() + "\n";
}

std::string resultLine(const std::string& outcome, const std::string& summary) {
  nlohmann::ordered_json j = {{"type", "result"},      {"subtype", "success"},
                      {"is_error", false},      {"session_id", "s"},
                      {"total_cost_usd", 0.0125}, {"structured_output", {{"outcome", outcome}, {"summary", summary}}}};
  return j.dump() + "\n";
}

void append(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// A project with a state folder, one issue job and its logs folder.
class Logs : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Home = git_.dir() / "home";
    cfg_.StateDir = git_.dir() / "home/state";
    cfg_.Repo = git_.repo();
    cfg_.WorktreesDir = git_.dir() / "worktrees";
    cfg_.GitHubToken = "ghp_" + std::string(36, 'Z');
    git_.dir().write("home/kep.env", "KEP_STATE_DIR=" + cfg_.StateDir + "\nKEP_REPO=" + cfg_.Repo +
                                         "\nKEP_WORKTREES_DIR=" + cfg_.WorktreesDir + "\nGITHUB_TOKEN=" +
                                         cfg_.GitHubToken + "\n");
    auto st = store::Store::Open(cfg_.StateDir);
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::make_unique<store::Store>(std::move(*st));
    store_->Set("relay.token", "relay-secret-0123456789");
    auto job = store_->Enqueue(store::kIssue, "VEL-7", "");
    ASSERT_TRUE(job);
    job_ = *job;
    logs_ = cfg_.StateDir + "/logs";
    ASSERT_TRUE(fs::mkdirAll(logs_, 0700));
  }

  // Runs `kep logs` in this process; the output, or "kep: <error>".
  std::string logs(std::vector<std::string> args) {
    std::ostringstream out, err;
    CommandContext c{.word = "logs", .args = std::move(args), .home = cfg_.Home, .config = &cfg_,
                     .store = store_.get(), .relay = nullptr, .out = out, .err = err};
    auto r = cmdLogs(c);
    if (!r) return "kep: " + r.error().message();
    return out.str();
  }

  void record(const std::string& stage, const std::string& run_name) {
    ASSERT_TRUE(store_->AddStageRun({.JobID = job_.ID, .Stage = stage, .Outcome = "built", .RunName = run_name}));
  }

  kep::testing::GitFixture git_;
  config::Config cfg_;
  std::unique_ptr<store::Store> store_;
  store::Job job_;
  std::string logs_;
};

TEST_F(Logs, NoSecretReachesTheTranscript) {
  const std::string worktree = cfg_.WorktreesDir + "/vel-7";
  std::string log;
  log += R"({"type":"system","subtype":"init","session_id":"s"})" "\n";
  log += assistantText("Using the token ghp_abcdefghijklmnopqrstuvwxyz0123456789 to push.\nThen: password=hunter2hunter2");
  log += toolUse("Bash", {{"command", "curl -H 'Authorization: Bearer relay-secret-0123456789' " + cfg_.StateDir + "/repo/x"}});
  log += toolUse("Read", {{"file_path", worktree + "/src/main.cpp"}});
  log += toolResult("the file's contents, never shown: ghp_abcdefghijklmnopqrstuvwxyz0123456789");
  log += assistantText("The workspace state lives in " + cfg_.StateDir + "/repo and the slot is set.");
  log += resultLine("built", "Built it with " + cfg_.GitHubToken);
  append(logs_ + "/vel-7-developer-1000.stream.jsonl", log);
  record("developer", "vel-7-developer-1000");

  std::string out = logs({"VEL-7"});
  for (const std::string& secret : {std::string("ghp_abcdefghijklmnopqrstuvwxyz0123456789"), std::string("hunter2"),
                                    std::string("relay-secret-0123456789"), cfg_.StateDir + "/repo", cfg_.GitHubToken}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " shown in:\n" << out;
  }
  EXPECT_EQ(out,
            "Using the token *** to push.\n"
            "Then: password=***\n"
            "> Ran curl -H 'Authorization: Bearer ***' ***/x\n"
            "> Read src/main.cpp\n"
            "The workspace state lives in *** and the slot is set.\n"
            "= built: Built it with *** ($0.0125)\n");
}

TEST_F(Logs, PicksTheLatestRunOrTheStageAskedFor) {
  append(logs_ + "/vel-7-architect-1000.stream.jsonl", assistantText("planning"));
  append(logs_ + "/vel-7-developer-2000.stream.jsonl", assistantText("building"));
  append(logs_ + "/vel-7-developer-2000-result.stream.jsonl", resultLine("built", "asked again"));
  record("architect", "vel-7-architect-1000");
  record("developer", "vel-7-developer-2000");

  EXPECT_EQ(logs({"vel-7"}), "building\n= built: asked again ($0.0125)\n");
  EXPECT_EQ(logs({"VEL-7", "architect"}), "planning\n");
  EXPECT_EQ(logs({"VEL-7", "qa"}), "kep: VEL-7 has no qa run");
  EXPECT_EQ(logs({"VEL-99"}), "kep: unknown job \"VEL-99\"");
  EXPECT_EQ(logs({}), "kep: usage: kep logs VEL-12 [STAGE] [-f]");
}

TEST_F(Logs, AProjectIsFoundByItsIdInAnyCase) {
  auto project = store_->Enqueue(store::kProject, "9f3a61c2-77aa-4c1e-b0de-0123456789ab", "");
  ASSERT_TRUE(project);
  for (std::string ref : {"9f3a61c2-77aa-4c1e-b0de-0123456789ab", "9F3A61C2-77AA-4C1E-B0DE-0123456789AB"}) {
    auto found = findJob(*store_, ref);
    ASSERT_TRUE(found) << ref;
    EXPECT_EQ(found->ID, project->ID);
  }
  EXPECT_EQ(logs({"9F3A61C2-77AA-4C1E-B0DE-0123456789AB"}), "kep: 9f3a61c2-77aa-4c1e-b0de-0123456789ab has no agent runs yet");
  EXPECT_FALSE(findJob(*store_, "9f3a61c2"));
  EXPECT_EQ(findJob(*store_, "vel-7")->ID, job_.ID);
}

TEST(Transcript, BoundedWhateverTheLineLengths) {
  Transcript t("/w", {});
  std::string out;
  // A tool output of 9 MiB, fed in small pieces, is skipped without being held; a step
  // longer than the limit is named; lines split anywhere still render.
  std::string big = toolResult(std::string(9 << 20, 'x'));
  for (size_t i = 0; i < big.size(); i += 4096) t.feed(std::string_view(big).substr(i, 4096), out);
  std::string huge = assistantText(std::string(Transcript::kMaxLine + 10, 'y'));
  for (size_t i = 0; i < huge.size(); i += 65536) t.feed(std::string_view(huge).substr(i, 65536), out);
  std::string small = assistantText("hello") + toolUse("Edit", {{"file_path", "/w/a.txt"}});
  for (char ch : small) t.feed(std::string_view(&ch, 1), out);
  t.feed(R"({"type":"assistant","message":{"content":[{"type":"text","text":"no line feed"}]}})", out);
  t.finish(out);
  EXPECT_EQ(out, "[a step too long to show]\nhello\n> Edited a.txt\nno line feed\n");
}

// `kep logs VEL-7 -f` on a thread of its own, the lines it prints gathered as they come; it
// is given at most 60 s to end by itself.
struct Follower {
  explicit Follower(const std::string& home) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("KEP_HOME=" + home);
    auto [c, cancel_it] = withTimeout(Context::background(), std::chrono::seconds(60));
    ctx = c;
    cancel = cancel_it;
    thread = std::thread([this, run_ctx = ctx] {
      shell::StreamOptions opts;
      opts.env = env;
      opts.grace = std::chrono::seconds(2);
      opts.on_line = [this](std::string_view line) {
        std::lock_guard lock(mu);
        seen.emplace_back(line);
      };
      ended = shell::Stream(run_ctx, kep::testing::paths::kKep, {"logs", "VEL-7", "-f"}, opts);
    });
  }
  ~Follower() {
    cancel();
    if (thread.joinable()) thread.join();
  }
  // Whether n lines have been printed within 30 s.
  bool waitFor(size_t n) {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(mu);
        if (seen.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Waits for the follower to end; true when it ended before its time limit cut it.
  bool endedByItself() {
    thread.join();
    bool by_itself = !ctx.done();
    cancel();
    return by_itself;
  }

  std::vector<std::string> env;
  std::mutex mu;
  std::vector<std::string> seen;
  Context ctx = Context::background();
  std::function<void()> cancel;
  shell::StreamResult ended;
  std::thread thread;
};

TEST_F(Logs, FollowRendersLinesAsTheyAreWritten) {
  store_->Update(job_.ID, {.Status = std::string(store::kRunning), .Stage = "qa"});
  const std::string path = logs_ + "/vel-7-qa-5000.stream.jsonl";
  append(path, assistantText("first step"));

  Follower follow(cfg_.Home);
  EXPECT_TRUE(follow.waitFor(1));
  append(path, toolUse("Bash", {{"command", "make test"}}));
  EXPECT_TRUE(follow.waitFor(2));
  // A line written in two parts shows once whole.
  std::string last = resultLine("passed", "all green");
  append(path, last.substr(0, 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  append(path, last.substr(20));
  EXPECT_TRUE(follow.waitFor(3));
  // The stage ends: its run is recorded, and the follower stops by itself.
  record("qa", "vel-7-qa-5000");
  EXPECT_TRUE(follow.endedByItself()) << "kep logs -f did not end with the stage";
  EXPECT_TRUE(follow.ended.started);
  EXPECT_EQ(follow.ended.exit_code, 0);
  EXPECT_EQ(follow.seen, (std::vector<std::string>{"first step", "> Ran make test", "= passed: all green ($0.0125)"}));
}

TEST_F(Logs, ControlCharactersReachTheTerminalEscaped) {
  // Clipboard writes, screen clears and carriage returns of the agent's text, in its words,
  // its tool calls and its summary.
  append(logs_ + "/vel-7-developer-1000.stream.jsonl",
         assistantText("Done\x1b]52;c;cm0gLXJmIH4=\x07 here\x1b[2J\rfaked line") +
             toolUse("Bash", {{"command", "printf '\x1b[31mred'"}}) + resultLine("built", "All \x1b[1mbold\x1b[0m."));
  record("developer", "vel-7-developer-1000");
  std::string out = logs({"VEL-7"});
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
  EXPECT_EQ(out,
            "Done\\x1b]52;c;cm0gLXJmIH4=\\a here\\x1b[2J\\rfaked line\n"
            "> Ran printf '\\x1b[31mred'\n"
            "= built: All \\x1b[1mbold\\x1b[0m. ($0.0125)\n");
}

TEST_F(Logs, ARunWithoutResultEndsWithHowItEnded) {
  struct Case {
    const char* outcome;
    const char* error;
    const char* last;
  } cases[] = {
      {"stopped", "", "= stopped: the run was stopped"},
      {"interrupted", "", "= interrupted: kep ended during the run"},
      {"timed_out", "timed out after 2h0m", "= no result: timed out after 2h0m"},
      {"error", "claude exited without a JSON result (exit status 1): Error: not signed in",
       "= no result: claude exited without a JSON result (exit status 1): Error: not signed in"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    std::string run = "vel-7-developer-" + std::to_string(1000 + ++n);
    append(logs_ + "/" + run + ".stream.jsonl", assistantText("working"));
    ASSERT_TRUE(store_->AddStageRun(
        {.JobID = job_.ID, .Stage = "developer", .Outcome = c.outcome, .Error = c.error, .RunName = run}));
    EXPECT_EQ(logs({"VEL-7"}), std::string("working\n") + c.last + "\n");
  }
}

TEST_F(Logs, FollowEndsWithALineWhenTheRunIsStopped) {
  store_->Update(job_.ID, {.Status = std::string(store::kRunning), .Stage = "developer"});
  const std::string run = "vel-7-developer-6000";
  append(logs_ + "/" + run + ".stream.jsonl", assistantText("building"));
  // Recorded as the run started.
  ASSERT_TRUE(store_->AddStageRun({.JobID = job_.ID, .Stage = "developer", .Outcome = "running", .RunName = run}));

  Follower follow(cfg_.Home);
  EXPECT_TRUE(follow.waitFor(1));
  // The stop lands while it follows; the run's record is completed only a moment later.
  store_->Update(job_.ID, {.Status = std::string(store::kStopped), .Note = "stopped from cli"});
  EXPECT_TRUE(follow.endedByItself()) << "kep logs -f did not end with the stop";
  EXPECT_EQ(follow.ended.exit_code, 0);
  EXPECT_EQ(follow.seen, (std::vector<std::string>{"building", "= stopped: the run was stopped"}));
}

TEST(BudgetArgument, OnlyWhenSetAndLast) {
  runner::CommandSpec spec{.Agent = {}, .Schema = "{}", .MCPConfigPath = "/m.json", .ExtraTools = {}, .MaxBudgetUSD = ""};
  auto plain = runner::commandArgs(spec, "p", "s", false);
  EXPECT_EQ(std::find(plain.begin(), plain.end(), "--max-budget-usd"), plain.end());
  spec.MaxBudgetUSD = "0.50";
  auto capped = runner::commandArgs(spec, "p", "s", false);
  ASSERT_EQ(capped.size(), plain.size() + 2);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), capped.begin())) << "the usual arguments come first, unchanged";
  EXPECT_EQ(capped[capped.size() - 2], "--max-budget-usd");
  EXPECT_EQ(capped.back(), "0.50");
}

}  // namespace
}  // namespace kep::cli
