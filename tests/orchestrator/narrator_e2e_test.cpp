// A narrated stage end to end: the scripted agent prints a long stream of steps through the
// real runner, the narrator posts them through the real Linear client to kep-sandbox's agent
// session over loopback, and the session shows what a person watching it should see.

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kep/config/config.h"
#include "kep/github/client.h"
#include "kep/linear/client.h"
#include "kep/orchestrator/narrator.h"
#include "kep/orchestrator/orchestrator.h"
#include "kep/relay/client.h"
#include "kep/store/store.h"
#include "kep/runner/runner.h"
#include "sandbox/server/server.h"
#include "support/log_capture.h"
#include "support/paths.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace kep::orchestrator {
namespace {

constexpr auto kInterval = 5ms;
constexpr int kGroups = 43;  // seven steps each: 301 steps

class NarratedStage : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox::server::Options opts;
    opts.pollHold = 200ms;
    server_ = std::make_unique<sandbox::server::Server>(opts);
    auto started = server_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    token_ = control("POST", "/sandbox/tokens", {{"machine", "e2e"}, {"repo", "acme/app"}})["token"].get<std::string>();
    control("POST", "/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}});
    control("POST", "/sandbox/repos", {{"repo", "acme/app"}, {"teams", {"VEL"}}});
    issue_ = control("POST", "/sandbox/issues", {{"title", "Narrate me"}, {"team", "VEL"}})["identifier"].get<std::string>();
    session_ = control("POST", "/sandbox/issues/" + issue_ + "/delegate")["agentSessionId"].get<std::string>();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  json control(const std::string& method, const std::string& path, const json& body = json::object()) {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_connection_timeout(5s);
    c.set_read_timeout(30s);
    auto res = method == "GET" ? c.Get(path.c_str()) : c.Post(path.c_str(), body.dump(), "application/json");
    if (!res || res->status != 200) {
      ADD_FAILURE() << method << " " << path << ": " << (res ? res->body : httplib::to_string(res.error()));
      return json::object();
    }
    return json::parse(res->body);
  }

  json activities() {
    json issue = control("GET", "/sandbox/issues/" + issue_);
    for (const auto& s : issue["sessions"]) {
      if (s["id"] == session_) return s["activities"];
    }
    ADD_FAILURE() << "no session " << session_;
    return json::array();
  }

  std::unique_ptr<sandbox::server::Server> server_;
  std::string token_, issue_, session_;
  kep::testing::TempDir tmp_;
};

json toolUse(const std::string& name, const json& input) {
  return {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", name}, {"input", input}};
}
json textItem(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
// An assistant message (a vector, so that one item still makes a list) as a script line.
std::string line(const std::vector<json>& items) {
  json message = json::object();
  message["content"] = json(items);
  return "print " + json{{"type", "assistant"}, {"message", message}}.dump() + "\n";
}

TEST_F(NarratedStage, LongStreamIsPacedMergedAndRedacted) {
  const std::string ws = tmp_ / "worktrees/vel-1";
  tmp_.write("worktrees/vel-1/.claude/agents/developer.md",
             "---\nname: developer\ndescription: Builds\ntools: Read, Bash\n---\nBuild it.\n");
  const std::string branch = "vel-1-narrate-me";
  const std::string env_secret = "s3cr3t-env-value-42";
  // Secrets that only the agent's own output carries.
  const std::vector<std::string> stream_secrets = {"streambearer9876", "hunter2hunter2", "pa55word77",
                                                   "ghp_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789",
                                                   "xoxb-1234567890-abcdef", "webpass99"};
  const std::vector<std::string> commands = {
      "echo abc1234 is short",
      "git push origin " + branch + "\ngit status",
      "curl -H 'Authorization: Bearer streambearer9876' https://api.example.com",
      "export PASSWORD=hunter2hunter2 && make",
      "git clone https://bob:pa55word77@example.com/r.git",
      "echo ghp_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789 | gh auth login --with-token",
      "SLACK=xoxb-1234567890-abcdef deploy --key " + env_secret,
      "ls " + ws + "/src",
  };

  std::string script;
  for (int i = 0; i < kGroups; ++i) {
    const std::string n = std::to_string(i);
    // A command, and right behind it two reads that arrive while it is being posted.
    script += line({toolUse("Bash", {{"command", commands[static_cast<size_t>(i) % commands.size()]}})});
    script += line({toolUse("Read", {{"file_path", ws + "/src/a" + n + ".ts"}}),
                    toolUse("TodoWrite", {{"todos", json::array()}}),
                    toolUse("Read", {{"file_path", ws + "/src/b" + n + ".ts"}})});
    script += "sleep 15\n";
    script += line({toolUse("Grep", {{"pattern", "TODO " + n}})});
    script += "sleep 15\n";
    script += line({textItem("Weighing option " + n + ".\n\nA second paragraph."), textItem("Going with option " + n + ".")});
    script += "sleep 15\n";
    script += line({toolUse("WebFetch", {{"url", "https://alice:webpass99@docs.example.com/" + n}})});
    script += "sleep 15\n";
  }
  script +=
      R"(print {"type":"result","subtype":"success","is_error":false,"session_id":"{session}","total_cost_usd":0.1,)"
      R"("result":"ok","structured_output":{"outcome":"built","summary":"Built."}})"
      "\n";
  const std::string script_path = tmp_.write("script", script);

  runner::Request req;
  req.StateDir = tmp_ / "state";
  req.RelayURL = server_->baseURL();
  req.ClaudeBin = kep::testing::paths::kFakeClaude;
  req.Stage = "developer";
  req.Dir = ws;
  req.Env = {{"FAKE_CLAUDE_SCRIPTS", script_path}, {"FAKE_CLAUDE_RECORD", tmp_ / "record"},
             {"KEP_BRANCH", branch},               {"KEP_WORKTREE", ws},
             {"API_TOKEN", env_secret},            {"SHORT_VALUE", "abc1234"}};
  req.Token = token_;
  req.Prompt = "Build VEL-1.";
  req.RunName = "vel-1-developer-1";

  config::Config cfg;
  cfg.RelayURL = server_->baseURL();
  linear::Client linear(cfg, [this](const std::string& key) { return key == "relay.token" ? token_ : ""; });

  kep::testing::LogCapture logs;
  std::mutex mu;
  std::vector<Clock::time_point> times;
  PostFunc post = [&, real = linearPoster(linear, session_)](const Context& ctx, const Activity& a) {
    {
      std::lock_guard lock(mu);
      times.push_back(Clock::now());
    }
    return real(ctx, a);
  };
  Narrator narrator("VEL-1", ws, secretsOf(req.Env), post, kInterval);
  auto stop = narrator.start(Context::background());
  req.Step = narrator.stepFunc();
  runner::Run run = runner::Stage(Context::background(), req);
  size_t before_stop = 0;
  {
    std::lock_guard lock(mu);
    before_stop = times.size();
  }
  stop();
  ASSERT_TRUE(run.Result.has_value()) << run.Err;

  // The stage's outcome notice comes after the narration; nothing may follow it.
  ASSERT_TRUE(linear.Activity(Context::background(), session_, "response", "Built.", false));
  std::this_thread::sleep_for(50ms);
  json posted = activities();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back()["content"]["type"], "response");
  posted.erase(posted.size() - 1);

  ASSERT_LE(posted.size(), static_cast<size_t>(kNarratePosts));
  EXPECT_EQ(posted.size(), times.size());
  EXPECT_LE(times.size() - before_stop, static_cast<size_t>(kNarrateDrain));
  for (size_t i = 1; i < before_stop; ++i) EXPECT_GE(times[i] - times[i - 1], kInterval) << "post " << i;

  int merged_reads = 0, weighing = 0, going = 0, notices = 0;
  bool short_shown = false, branch_hidden = false, path_relative = false;
  for (size_t i = 0; i < posted.size(); ++i) {
    const json& c = posted[i]["content"];
    const std::string dump = c.dump();
    for (const auto& s : stream_secrets) EXPECT_EQ(dump.find(s), std::string::npos) << s << " in " << dump;
    for (const auto& s : {env_secret, branch, ws}) EXPECT_EQ(dump.find(s), std::string::npos) << s << " in " << dump;
    if (c["type"] == "action") {
      const std::string action = c["action"], param = c["parameter"];
      EXPECT_NE(action, "Used") << dump;  // TodoWrite is never shown
      if (action == "Read" && param.find(", ") != std::string::npos) ++merged_reads;
      if (action == "Read" && param.starts_with("src/")) path_relative = true;
      if (action == "Ran" && param.find("abc1234") != std::string::npos) short_shown = true;
      if (action == "Ran" && param == "git push origin ***") branch_hidden = true;
      if (action == "Fetched") {
        EXPECT_TRUE(param.starts_with("https://***@docs.example.com/")) << param;
      }
      EXPECT_FALSE(posted[i].value("ephemeral", false));
    } else {
      ASSERT_EQ(c["type"], "thought") << dump;
      const std::string body = c["body"];
      if (body.starts_with("Weighing option")) ++weighing;
      if (body.starts_with("Going with option")) ++going;
      if (body == kMoreStepsNotice) {
        ++notices;
        EXPECT_EQ(i + 1, static_cast<size_t>(kNarratePosts)) << "the notice is the 200th post";
        EXPECT_FALSE(posted[i]["ephemeral"].get<bool>());
      } else {
        EXPECT_TRUE(posted[i]["ephemeral"].get<bool>()) << dump;
        EXPECT_EQ(body.find("second paragraph"), std::string::npos) << body;
      }
    }
  }
  EXPECT_LE(notices, 1);
  EXPECT_GE(merged_reads, 10);
  EXPECT_GT(going, 10);
  // Each "Weighing" thought is followed by its "Going with" thought, which replaces it while
  // both wait in the queue; how often they do depends on how fast this build reads the
  // stream (the queue tests pin the replacement itself). What must hold at any speed: the
  // later thought is never lost to the earlier one (the last pair may be cut by the cap).
  EXPECT_LE(weighing, going + 1) << "a later thought replaces an earlier one, never the reverse";
  EXPECT_TRUE(short_shown);
  EXPECT_TRUE(branch_hidden);
  EXPECT_TRUE(path_relative);

  for (const auto& l : logs.lines()) {
    for (const auto& s : stream_secrets) EXPECT_EQ(l.find(s), std::string::npos) << l;
    EXPECT_EQ(l.find(env_secret), std::string::npos) << l;
  }
}

struct WiringCase {
  std::string activity;  // LinearActivity
  bool session;          // the job has an agent session
  bool narrated;
};

TEST_F(NarratedStage, PipelineStageNarratesStepsOfJobsWithASession) {
  const std::vector<WiringCase> cases = {{"steps", true, true}, {"milestones", true, false}, {"steps", false, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.activity + (c.session ? " with a session" : " without a session"));
    config::Config cfg;
    cfg.RelayURL = server_->baseURL();
    cfg.StateDir = tmp_ / ("state-" + std::to_string(++n));
    cfg.LinearActivity = c.activity;
    auto db = store::Store::Open(cfg.StateDir);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    linear::Client linear(cfg, [this](const std::string& key) { return key == "relay.token" ? token_ : ""; });
    github::Client github(cfg);
    relay::Client relay(server_->baseURL(), token_);
    Orchestrator orch(cfg, *db, linear, github, relay);
    orch.setNarrateInterval(1ms);
    bool had_step = false;
    orch.setAgent([&](const Context&, const runner::Request& req) {
      had_step = static_cast<bool>(req.Step);
      if (req.Step) {
        req.Step("Read", R"({"file_path":"/ws/vel-1/src/a.ts"})", "");
        req.Step("Bash", R"({"command":"git push origin vel-1-narrate-me"})", "");
        req.Step("", "", "Checking the build.");
      }
      runner::Run run;
      run.Err = "stand-in";
      return run;
    });
    store::Job job;
    job.ID = 4242;  // not in the store: the session given here is the one used
    job.Ref = issue_;
    job.AgentSessionID = c.session ? session_ : "";
    runner::Request req;
    req.Dir = "/ws/vel-1";
    req.Env = {{"KEP_BRANCH", "vel-1-narrate-me"}};
    const size_t before = activities().size();
    runner::Run run = orch.stage(Context::background(), job, req);
    EXPECT_EQ(run.Err, "stand-in");
    EXPECT_EQ(had_step, c.narrated);
    json after = activities();  // stage returns only after the narrator's last post
    if (!c.narrated) {
      EXPECT_EQ(after.size(), before);
      continue;
    }
    ASSERT_EQ(after.size(), before + 3);
    EXPECT_EQ(after[before]["content"], json({{"type", "action"}, {"action", "Read"}, {"parameter", "src/a.ts"}}));
    EXPECT_EQ(after[before + 1]["content"],
              json({{"type", "action"}, {"action", "Ran"}, {"parameter", "git push origin ***"}}));
    EXPECT_EQ(after[before + 2]["content"], json({{"type", "thought"}, {"body", "Checking the build."}}));
    EXPECT_TRUE(after[before + 2]["ephemeral"].get<bool>());
  }
}

}  // namespace
}  // namespace kep::orchestrator
