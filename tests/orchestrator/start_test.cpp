#include "kep/cli/start.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kep/base/text.h"
#include "kep/shell/shell.h"
#include "child_process.h"
#include "orch_fixture.h"
#include "stub_relay.h"
#include "support/git_fixture.h"
#include "support/paths.h"

extern char** environ;

namespace kep::orchestrator::testing {
namespace {

std::string eventsJSON(const std::vector<std::pair<int, std::string>>& events) {
  json list = json::array();
  for (const auto& [id, kind] : events) {
    list.push_back({{"id", id}, {"kind", kind}, {"issue", "VEL-" + std::to_string(id)}, {"at", "2026-12-15T06:30:08Z"}});
  }
  return json{{"events", list}}.dump();
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open(dir_.path());
    ASSERT_TRUE(opened.has_value());
    store_ = std::make_unique<store::Store>(std::move(*opened));
  }
  kep::testing::TempDir dir_;
  kep::testing::LogCapture logs_;
  std::unique_ptr<store::Store> store_;
  std::pair<Context, CancelFunc> root_ = withCancel(Context::background());
};

TEST_F(LoopTest, CursorMovesPastEachHandledEventAndTheNextPollAsksAfterIt) {
  store_->Set("relay.cursor", "41");
  StubRelay relay([&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("after") == "41") {
      res.set_content(eventsJSON({{42, "delegated"}, {43, "mystery"}}), "application/json");
    } else {
      root_.second();
      res.set_content(eventsJSON({}), "application/json");
    }
  });
  relay::Client client(relay.url(), "tok");
  std::vector<std::pair<int64_t, std::string>> seen;
  auto result = cli::eventLoop(root_.first, *store_, client, [&](const Context&, const protocol::Event& ev) {
    // The cursor is stored only after the event has been handled.
    EXPECT_EQ(store_->Get("relay.cursor"), std::to_string(ev.ID - 1));
    seen.emplace_back(ev.ID, ev.Kind);
    return Result<void>{};
  });
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, std::string>>{{42, "delegated"}, {43, "mystery"}}));
  EXPECT_EQ(store_->Get("relay.cursor"), "43");
  auto polls = relay.requests("/v1/events");
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0].query, "after=41");
  EXPECT_EQ(polls[1].query, "after=43");
  EXPECT_TRUE(logs_.contains("[relay] delegated VEL-42"));
  EXPECT_TRUE(logs_.contains("[kep] shutting down"));
}

TEST_F(LoopTest, BackOffDoublesToAMinuteAndResetsAfterASuccess) {
  std::atomic<int> n{0};
  StubRelay relay([&](const httplib::Request&, httplib::Response& res) {
    int i = ++n;
    if (i == 10) {
      res.set_content(eventsJSON({}), "application/json");
    } else if (i == 12) {
      res.status = 401;
    } else {
      res.status = 502;
      res.set_content("<html><body>Bad Gateway</body></html>", "text/html");
    }
  });
  relay::Client client(relay.url(), "tok");
  std::vector<Duration> waits;
  auto result = cli::eventLoop(
      root_.first, *store_, client, [](const Context&, const protocol::Event&) { return Result<void>{}; },
      [&](const Context&, Duration d) { waits.push_back(d); });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(is(result.error(), relay::ErrNotSignedIn));
  using std::chrono::seconds;
  EXPECT_EQ(waits, (std::vector<Duration>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(32),
                                          seconds(60), seconds(60), seconds(60), seconds(1)}));
  EXPECT_TRUE(logs_.contains("; retrying in 1m0s"));
  EXPECT_TRUE(logs_.contains("[relay] not signed in to the relay: run `kep login`; stopping"));
}

// An event counts as handled (its id stored as the cursor) only when its handler finished on a
// live context: one cut short by the shutdown comes again with the next start, one the handler
// could not handle (the store refused a write) comes again with the next poll, after the
// usual back-off.
TEST_F(LoopTest, OnlyEventsHandledOnALiveContextMoveTheCursor) {
  struct Case {
    const char* name;
    bool shutdown_during_43;
    bool refuse_43_once;
    std::string cursor;             // relay.cursor when the loop has ended
    std::vector<int64_t> handled;   // the events dispatched, in order
    std::vector<Duration> waits;    // back-off waits
  };
  const std::vector<Case> cases = {
      {"every event handled", false, false, "44", {42, 43, 44}, {}},
      {"shutdown while 43 is handled", true, false, "42", {42, 43}, {}},
      {"43 not handled the first time", false, true, "44", {42, 43, 43, 44}, {std::chrono::seconds(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kep::testing::LogCapture logs;
    store_->Set("relay.cursor", "41");
    auto [ctx, cancel] = withCancel(Context::background());
    StubRelay relay([&, cancel = cancel](const httplib::Request& req, httplib::Response& res) {
      const std::string after = req.get_param_value("after");
      if (after == "41") {
        res.set_content(eventsJSON({{42, "delegated"}, {43, "delegated"}, {44, "delegated"}}), "application/json");
      } else if (after == "42") {
        res.set_content(eventsJSON({{43, "delegated"}, {44, "delegated"}}), "application/json");
      } else {
        cancel();
        res.set_content(eventsJSON({}), "application/json");
      }
    });
    relay::Client client(relay.url(), "tok");
    std::vector<int64_t> handled;
    bool refused = false;
    std::vector<Duration> waits;
    auto result = cli::eventLoop(
        ctx, *store_, client,
        [&, cancel = cancel](const Context&, const protocol::Event& ev) -> Result<void> {
          handled.push_back(ev.ID);
          if (ev.ID == 43 && c.shutdown_during_43) {
            // SIGTERM while the handler waits on Linear: it gives up part way.
            cancel();
            return failf("context canceled");
          }
          if (ev.ID == 43 && c.refuse_43_once && !refused) {
            refused = true;
            return failf("queueing VEL-43: database or disk is full");
          }
          return {};
        },
        [&](const Context&, Duration d) { waits.push_back(d); });
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(store_->Get("relay.cursor"), c.cursor);
    EXPECT_EQ(handled, c.handled);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(logs.contains("[relay] event 43 (delegated VEL-43) not handled: queueing VEL-43: database or disk is "
                            "full; retrying in 1s"),
              c.refuse_43_once);
  }
}

// What a broken relay may answer to a poll: each is logged and retried, never fatal.
TEST_F(LoopTest, BrokenPollAnswersAreRetried) {
  const std::string big(50u << 20, 'x');
  std::atomic<int> n{0};
  StubRelay relay([&](const httplib::Request&, httplib::Response& res) {
    switch (++n) {
      case 1: res.set_content("{not json", "application/json"); break;
      case 2:
        res.status = 502;
        res.set_content("<html><h1>502 Bad Gateway</h1></html>", "text/html");
        break;
      case 3: res.set_content(big, "application/json"); break;
      case 4: std::this_thread::sleep_for(1500ms); break;
      case 5: res.set_content(R"({"events":"none"})", "application/json"); break;
      default:
        root_.second();
        res.set_content(eventsJSON({}), "application/json");
    }
  });
  relay::Client client(relay.url(), "tok", 500ms);
  int waits = 0;
  auto result = cli::eventLoop(
      root_.first, *store_, client,
      [](const Context&, const protocol::Event&) {
        ADD_FAILURE();
        return Result<void>{};
      },
      [&](const Context&, Duration) { ++waits; });
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(waits, 5);
  EXPECT_EQ(store_->Get("relay.cursor"), "");
}

// ---- The real program.

// A control request to an in-process sandbox; the decoded answer (a failed request fails the test).
json sandboxPost(int port, const std::string& path, const json& body) {
  httplib::Client c("127.0.0.1", port);
  auto res = c.Post(path.c_str(), body.dump(), "application/json");
  EXPECT_TRUE(res && res->status / 100 == 2) << path;
  return res ? json::parse(res->body, nullptr, false) : json();
}

class StartProgramTest : public ::testing::Test {
 protected:
  std::vector<std::string> env(const std::string& relay_url) {
    return {"KEP_HOME=" + git_.root() + "/home", "KEP_STATE_DIR=" + state(), "KEP_REPO=" + git_.repo(),
            "KEP_RELAY_URL=" + relay_url, "GITHUB_REPO=acme/app", "LINEAR_TEAM_KEY=", "GITHUB_TOKEN=gh-test",
            "KEP_WORKTREES_DIR=" + git_.root() + "/worktrees", "MAX_PARALLEL=2"};
  }
  std::string state() const { return git_.root() + "/state"; }
  void signIn(const std::string& token) {
    auto opened = store::Store::Open(state());
    ASSERT_TRUE(opened.has_value());
    opened->Set("relay.token", token);
  }
  std::string storeGet(const std::string& key) {
    auto opened = store::Store::Open(state());
    return opened ? opened->Get(key) : "";
  }
  kep::testing::GitFixture git_;
};

TEST_F(StartProgramTest, SignedOutIsRefused) {
  Child kep({"start"}, env("http://127.0.0.1:9"), git_.root() + "/err");
  EXPECT_EQ(kep.wait(20s), 1);
  EXPECT_EQ(kep.err(), "kep: not signed in to the relay: run `kep login`\n");
}

TEST_F(StartProgramTest, InterruptDuringABackOffWaitEndsAtOnce) {
  StubRelay relay([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v1/hello") {
      res.set_content(R"({"userId":"u","tenant":"acme","email":"me@acme.dev","linearId":"l","linearName":"Me"})",
                      "application/json");
    } else if (req.path == "/v1/events") {
      res.status = 503;
    } else {
      res.set_content("{}", "application/json");
    }
  });
  signIn("tok");
  Child kep({"start"}, env(relay.url()), git_.root() + "/err");
  ASSERT_TRUE(kep.waitFor("retrying in 2s")) << kep.err();
  kep.signal(SIGINT);
  // The wait in progress is 2 s and the next 4 s: an exit well before them is "at once".
  EXPECT_EQ(kep.wait(1500ms), 0) << kep.err();
  std::string err = kep.err();
  EXPECT_NE(err.find("[relay] signed in as me@acme.dev (Linear: Me), building acme/app for no team"), err.npos);
  EXPECT_NE(err.find("[relay] acme/app builds for no Linear team yet: run `kep init` to choose its teams"), err.npos);
  EXPECT_NE(err.find("[scheduler] started, max 2 in parallel"), err.npos);
  EXPECT_NE(err.find("[kep] shutting down"), err.npos);
  struct stat st {};
  ASSERT_EQ(::stat((state() + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StartProgramTest, RunsAgainstTheSandboxAndStopsCleanly) {
  sandbox::server::Options opts;
  opts.pollHold = 200ms;
  sandbox::server::Server server(opts);
  ASSERT_TRUE(server.Start().has_value());
  httplib::Client c("127.0.0.1", server.port());
  auto post = [&](const std::string& path, const json& body) { return sandboxPost(server.port(), path, body); };
  post("/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}});
  post("/sandbox/repos", {{"repo", "acme/app"},
                          {"alias", "app"},
                          {"teams", json::array({"VEL"})},
                          {"defaultFor", json::array({"VEL"})}});
  std::string token = post("/sandbox/tokens", {{"machine", "m"}, {"repo", "acme/app"}})["token"];
  std::string issue = post("/sandbox/issues", {{"title", "Do it"}, {"team", "VEL"}})["identifier"];
  signIn(token);

  Child kep({"start"}, env(server.baseURL()), git_.root() + "/err");
  ASSERT_TRUE(kep.waitFor("[scheduler] started")) << kep.err();
  EXPECT_NE(kep.err().find("building acme/app for VEL"), std::string::npos) << kep.err();
  post("/sandbox/issues/" + issue + "/delegate", json::object());
  ASSERT_TRUE(kep.waitFor("[scheduler] queued " + issue + " (linear delegation)")) << kep.err();
  // The dashboard hears of the job.
  EXPECT_TRUE(eventually([&] {
    auto res = c.Get("/sandbox/status");
    return res && res->body.find(issue) != std::string::npos;
  }));
  kep.signal(SIGTERM);
  EXPECT_EQ(kep.wait(15s), 0) << kep.err();
  EXPECT_NE(kep.err().find("[kep] shutting down"), std::string::npos);
  auto events = json::parse(c.Get("/sandbox/events?after=0")->body)["events"];
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(storeGet("relay.cursor"), std::to_string(events.back()["id"].get<int64_t>()));
  server.Stop();
}

// Short commands from many processes while the daemon drains the inbox: each is applied
// exactly once and none of them meets a locked database.
TEST_F(StartProgramTest, ManyProcessesLeavingCommandsAreEachHandledOnce) {
  sandbox::server::Options opts;
  opts.pollHold = 200ms;
  sandbox::server::Server server(opts);
  ASSERT_TRUE(server.Start().has_value());
  httplib::Client c("127.0.0.1", server.port());
  auto res = c.Post("/sandbox/tokens", json{{"machine", "m"}, {"repo", "acme/app"}}.dump(), "application/json");
  ASSERT_TRUE(res && res->status == 200);
  signIn(json::parse(res->body)["token"].get<std::string>());

  Child kep({"start"}, env(server.baseURL()), git_.root() + "/err");
  ASSERT_TRUE(kep.waitFor("[scheduler] started")) << kep.err();
  constexpr int kProcs = 8, kEach = 4;
  std::vector<std::string> outputs(kProcs);
  std::vector<std::thread> procs;
  auto extra = env(server.baseURL());
  for (int p = 0; p < kProcs; ++p) {
    procs.emplace_back([&, p] {
      std::vector<std::string> child_env;
      for (char** e = environ; *e != nullptr; ++e) child_env.emplace_back(*e);
      child_env.insert(child_env.end(), extra.begin(), extra.end());
      for (int i = 0; i < kEach; ++i) {
        std::string ref = "vel-" + std::to_string(100 + p * kEach + i);
        for (const char* cmd : {"run", "answer", "stop"}) {
          std::vector<std::string> args{cmd, ref};
          if (std::string_view(cmd) == "answer") args.push_back("go on");
          shell::Options run_opts;
          run_opts.env = child_env;
          run_opts.timeout = 30s;
          run_opts.allow_exit = true;
          auto out = shell::Run(Context::background(), kep::testing::paths::kKep, args, run_opts);
          outputs[p] += out.out + out.err;
        }
      }
    });
  }
  for (auto& t : procs) t.join();
  auto count = [&](const std::string& part) {
    std::string err = kep.err();
    int n = 0;
    for (size_t at = err.find(part); at != std::string::npos; at = err.find(part, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return count(": Stopped from cli.") == kProcs * kEach; }, 30s)) << kep.err();
  for (int r = 100; r < 100 + kProcs * kEach; ++r) {
    std::string ref = "VEL-" + std::to_string(r);
    EXPECT_EQ(count("[scheduler] queued " + ref + " (cli)"), 1) << ref;
    EXPECT_EQ(count("[notify] " + ref + ": Stopped from cli."), 1) << ref;
  }
  for (const auto& out : outputs) EXPECT_EQ(out.find("locked"), std::string::npos) << out;
  EXPECT_EQ(kep.err().find("locked"), std::string::npos);
  kep.signal(SIGTERM);
  EXPECT_EQ(kep.wait(15s), 0) << kep.err();
  server.Stop();
}

// kill -9 while events arrive, then a restart: every delegation ends up as exactly one job,
// and the cursor reaches the last event (at most the event in flight is handled again).
TEST_F(StartProgramTest, KillNineThenRestartLosesNoEvent) {
  sandbox::server::Options opts;
  opts.pollHold = 200ms;
  sandbox::server::Server server(opts);
  ASSERT_TRUE(server.Start().has_value());
  httplib::Client c("127.0.0.1", server.port());
  auto post = [&](const std::string& path, const json& body) { return sandboxPost(server.port(), path, body); };
  post("/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}});
  post("/sandbox/repos", {{"repo", "acme/app"}, {"teams", {"VEL"}}, {"defaultFor", {"VEL"}}});
  signIn(post("/sandbox/tokens", {{"machine", "m"}, {"repo", "acme/app"}})["token"]);
  std::vector<std::string> issues;
  for (int i = 0; i < 12; ++i) issues.push_back(post("/sandbox/issues", {{"title", "t"}, {"team", "VEL"}})["identifier"]);

  {
    Child kep({"start"}, env(server.baseURL()), git_.root() + "/err1");
    ASSERT_TRUE(kep.waitFor("[scheduler] started")) << kep.err();
    for (int i = 0; i < 8; ++i) post("/sandbox/issues/" + issues[i] + "/delegate", json::object());
    ASSERT_TRUE(kep.waitFor("[scheduler] queued " + issues[3] + " ")) << kep.err();
    kep.signal(SIGKILL);
    EXPECT_EQ(kep.wait(10s), 128 + SIGKILL);
  }
  for (int i = 8; i < 12; ++i) post("/sandbox/issues/" + issues[i] + "/delegate", json::object());
  auto events = json::parse(c.Get("/sandbox/events?after=0")->body)["events"];
  ASSERT_EQ(events.size(), 12u);
  std::string last = std::to_string(events.back()["id"].get<int64_t>());

  Child again({"start"}, env(server.baseURL()), git_.root() + "/err2");
  ASSERT_TRUE(eventually([&] { return storeGet("relay.cursor") == last; }, 30s)) << again.err();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(15s), 0) << again.err();

  auto opened = store::Store::Open(state());
  ASSERT_TRUE(opened.has_value());
  auto jobs = opened->List();
  ASSERT_EQ(jobs.size(), issues.size());
  for (const auto& id : issues) {
    auto count = std::count_if(jobs.begin(), jobs.end(), [&](const store::Job& j) { return j.Ref == id; });
    EXPECT_EQ(count, 1) << id;
  }
  server.Stop();
}

}  // namespace
}  // namespace kep::orchestrator::testing
