// kep's own commands, as a user runs them, against the real kep-relay program on loopback:
// login (through the device page, driven here over HTTP), whoami, start, run, check, logout,
// for two organizations that never see each other's data.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "kep/base/fs.h"
#include "kep/shell/shell.h"
#include "kep/store/store.h"
#include "relay/store/store.h"
#include "support/git_fixture.h"
#include "child.h"
#include "world.h"

extern char** environ;

namespace kep::relayd::testing {

// Paths of the two programs these tests start as child processes; every relay and every kep
// command below runs one of them.
extern const char* const kRelayProgram;
extern const char* const kKepProgram;

namespace {

// Folds the exit code and both streams into one message, so a failed assertion on a kep run shows
// everything the command printed.
std::string describe(const shell::Output& o) {
  return "exit " + std::to_string(o.exit_code) + "\nstdout:\n" + o.out + "\nstderr:\n" + o.err;
}

// One developer's machine: a clone and a kep home pointed at the relay.
struct Machine {
  // The fixture owns the clone; the machine's kep home is made inside the fixture's directory,
  // beside the repository.
  std::unique_ptr<kep::testing::GitFixture> git;
  std::string home, repo;
  // The environment for every kep process on this machine: it points KEP_HOME at this machine's
  // home and KEP_RELAY_URL at the running relay, so two machines in one test never share state.
  std::vector<std::string> env;
};

class KepAgainstRelay : public ::testing::Test {
 protected:
  // Starts a real relay on a free loopback port with the fake Linear behind it, and holds each
  // poll for 2s.
  void SetUp() override {
    dir_ = std::make_unique<kep::testing::TempDir>();
    linear_ = std::make_unique<FakeLinear>();
    // Up to three tries, because a port found free can be taken before the relay binds it; base_
    // stays empty until a relay has said it listens, which also ends the loop.
    for (int attempt = 0; attempt < 3 && base_.empty(); ++attempt) {
      const int port = freePort();
      const std::string url = "http://127.0.0.1:" + std::to_string(port);
      relay_ = std::make_unique<Child>();
      relay_->start(kRelayProgram, {"serve"},
                    environment({"KEP_RELAY_PUBLIC_URL=" + url, "KEP_RELAY_LISTEN=127.0.0.1:" + std::to_string(port),
                                 "KEP_RELAY_DATA_DIR=" + (*dir_ / "relay"), "LINEAR_CLIENT_ID=" + std::string(FakeLinear::kClientId),
                                 "LINEAR_CLIENT_SECRET=" + std::string(FakeLinear::kClientSecret),
                                 "LINEAR_WEBHOOK_SECRET=w", "KEP_RELAY_LINEAR_URL=" + linear_->url(),
                                 "KEP_RELAY_LINEAR_API_URL=" + linear_->url(), "KEP_RELAY_POLL_HOLD=2s"}),
                    dir_->path(), *dir_ / "relay.log");
      // An empty line back means the relay never printed the listening line, so this try is
      // dropped and another port is tried.
      if (!relay_->waitLine("kep-relay listening on").empty()) base_ = url;
    }
    // After three failed tries, the relay's log goes into the failure message so the cause of the
    // refused start can be seen.
    ASSERT_FALSE(base_.empty()) << kep::fs::readFile(*dir_ / "relay.log").value_or("");
  }
  void TearDown() override {
    // The relay goes first, while the fake Linear it was pointed at is still running.
    relay_.reset();
    linear_.reset();
  }

  // Builds one developer machine: a fresh clone, a private kep home (mode 0700) and a kep.env that
  // names the GitHub repository, the local clone, the Linear team key and a GitHub token that
  // these tests never use.
  Machine machine(const std::string& repo_name, const std::string& team) {
    Machine m;
    m.git = std::make_unique<kep::testing::GitFixture>();
    m.repo = m.git->repo();
    m.home = m.git->dir() / "kephome";
    EXPECT_TRUE(kep::fs::mkdirAll(m.home, 0700).has_value());
    std::ofstream(m.home + "/kep.env") << "GITHUB_REPO=" << repo_name << "\nKEP_REPO=" << m.repo
                                       << "\nLINEAR_TEAM_KEY=" << team << "\nGITHUB_TOKEN=not-used\n";
    m.env = environment({"KEP_HOME=" + m.home, "KEP_RELAY_URL=" + base_});
    return m;
  }

  // Runs one kep command in the machine's clone. allow_exit is set so a nonzero exit comes back in
  // exit_code for the test to check.
  shell::Output kep(const Machine& m, const std::vector<std::string>& args) {
    shell::Options o;
    o.dir = m.repo;
    o.env = m.env;
    o.timeout = std::chrono::seconds(60);
    o.allow_exit = true;
    return shell::Run(Context::background(), kKepProgram, args, o);
  }

  // Signs the admin into the fake Linear first, so the relay's install page finds someone signed
  // in, and expects 200 once the install is done.
  void install(const LinearUser& admin) {
    linear_->signIn(admin);
    Browser b;
    Page p = b.get(base_ + "/linear/install");
    ASSERT_EQ(p.status, 200) << p.body;
  }

  // `kep login`, with the person approving on the device page.
  void login(const Machine& m, const LinearUser& u) {
    Child login;
    login.start(kKepProgram, {"login"}, m.env, m.repo, m.git->dir() / "login.log");
    // Waits for the line in which `kep login` prints the device page it wants opened; the URL
    // starts at the first "http" in that line.
    const std::string open = login.waitLine("  Open ");
    ASSERT_FALSE(open.empty()) << login.output();
    const std::string url = open.substr(open.find("http"));
    Browser b;
    // The browser signs in to the fake Linear as the person before opening the device page, so the
    // page can show who is approving.
    linear_->signIn(b, u);
    Page page = b.get(url);
    ASSERT_EQ(page.status, 200) << page.body;
    // Takes everything after "code=" as the device code, so the code must be the URL's last query
    // parameter.
    const std::string code = url.substr(url.find("code=") + 5);
    // Approves with the CSRF token taken from the page just served; without it the post would not
    // count as this browser's decision.
    Page done = b.post(base_ + "/device", {{"code", code}, {"csrf", csrfOf(page.body)}, {"decision", "approve"}});
    ASSERT_EQ(done.status, 200) << done.body;
    // `kep login` exits 0 only after the approval reaches it, so waiting here also proves the
    // waiting side saw the decision.
    ASSERT_EQ(login.wait(), 0) << login.output();
    EXPECT_NE(login.output().find("✓ Signed in as " + u.email + " in " + u.org_name + " (Linear: " + u.name + ")"),
              std::string::npos)
        << login.output();
  }

  // Opens the relay's SQLite file directly while the relay runs, so tests can read its machines
  // and leases; on failure it records a test failure and returns nullptr.
  std::unique_ptr<store::Store> relayStore() {
    auto s = store::openSqlite(*dir_ / "relay/relay.sqlite");
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
  }

  std::unique_ptr<kep::testing::TempDir> dir_;
  std::unique_ptr<FakeLinear> linear_;
  std::unique_ptr<Child> relay_;
  // The relay's base URL, set only once a relay has confirmed it listens.
  std::string base_;
};

TEST_F(KepAgainstRelay, LoginWhoamiStartRunCheckLogoutForTwoOrganizations) {
  install(bob());
  install(eve());
  Machine acme = machine("acme/app", "VEL");
  Machine globex = machine("globex/site", "GLX");
  // Both sign in at once, as two people would.
  auto other = std::async(std::launch::async, [&] { login(globex, eve()); });
  login(acme, bob());
  other.get();

  auto who = kep(acme, {"whoami"});
  ASSERT_EQ(who.exit_code, 0) << describe(who);
  // whoami prints the person, the organization, the Linear name and the relay's URL on one line.
  EXPECT_EQ(who.out, "bob@acme.test in Acme (Linear: Bob) on " + base_ + "\n");
  EXPECT_EQ(kep(globex, {"whoami"}).out, "eve@globex.test in Globex (Linear: Eve) on " + base_ + "\n");

  // kep start says hello (which registers the repository for its team) and polls.
  Child start;
  // `kep start` keeps running in the background; it is stopped only after `kep run` has claimed
  // its lease through it.
  start.start(kKepProgram, {"start"}, acme.env, acme.repo, acme.git->dir() / "start.log");
  auto st = relayStore();
  ASSERT_TRUE(st);
  // Waits until the relay has a machine for acme/app with a recorded poll, which shows that the
  // hello registered the repository and that polling began.
  ASSERT_TRUE(waitUntil([&] {
    auto ms = st->machines(0, false);
    return ms && std::any_of(ms->begin(), ms->end(), [](const store::MachineView& v) {
             return v.machine.repo == "acme/app" && v.machine.last_poll > 0;
           });
  }, std::chrono::seconds(60))) << kep::fs::readFile(acme.git->dir() / "start.log").value_or("");

  // kep run claims the issue's lease through the running start.
  auto run = kep(acme, {"run", "vel-1"});
  ASSERT_EQ(run.exit_code, 0) << describe(run);
  ASSERT_TRUE(waitUntil([&] {
    auto ls = st->leases(0);
    return ls && ls->size() == 1 && ls->front().ref == "VEL-1";
  }, std::chrono::seconds(60))) << kep::fs::readFile(acme.git->dir() / "start.log").value_or("");
  start.stop();

  // kep check reads the registry entry the hello made; globex sees only its own.
  auto check = kep(acme, {"check"});
  EXPECT_NE(check.out.find("Repo: acme/app builds for VEL; alias (none); default for VEL; webhook not verified yet"),
            std::string::npos)
      << describe(check);
  auto check_g = kep(globex, {"check"});
  EXPECT_NE(check_g.out.find("Repo: globex/site builds for no team"), std::string::npos) << describe(check_g);
  // No line of globex's check may mention acme at all, not only its registry line.
  EXPECT_EQ(check_g.out.find("acme"), std::string::npos) << describe(check_g);

  // kep check --fix: Linear through the relay's GraphQL proxy with the app's token, and the
  // relay's team set-up filling in what team VEL lacks.
  linear_->addTeam("t-vel", "VEL",
                   {{"Backlog", "backlog", 0}, {"Todo", "unstarted", 1}, {"In Progress", "started", 2}, {"Done", "completed", 3}});
  auto fixed = kep(acme, {"check", "--fix"});
  EXPECT_NE(fixed.out.find("Linear setup: ✓ VEL has every state and label kep needs (created state In Review, state In PR, "
                           "label qa-passed, label changes-requested, label needs-input, label conflicts)"),
            std::string::npos)
      << describe(fixed);
  EXPECT_NE(fixed.out.find("Linear: OK"), std::string::npos) << describe(fixed);
  // The new states go in between In Progress and Done, not at the end.
  EXPECT_EQ(linear_->teamStates("t-vel"), (std::vector<std::string>{"Backlog", "Todo", "In Progress", "In Review", "In PR", "Done"}));
  // Linear saw the app's token and people's sign-ins, never a machine's (64 hex digits).
  for (const auto& a : linear_->authorizations()) {
    // Every Authorization header the fake Linear received carries either the app's token or a
    // person's sign-in token.
    EXPECT_TRUE(a.rfind("Bearer app-token-", 0) == 0 || a.rfind("Bearer user-token-", 0) == 0) << a;
  }

  // Globex's machine, on the relay's API with its own token: nothing of Acme's.
  auto kv = kep::store::Store::Open(globex.home + "/state");
  ASSERT_TRUE(kv.has_value()) << kv.error().message();
  const std::string token = kv->Get("relay.token");
  ASSERT_EQ(token.size(), 64u);
  httplib::Client cli(base_);
  auto repos = cli.Get("/v1/repos", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(repos);
  EXPECT_EQ(repos->body, R"({"repos":[]})");
  // Deleting acme's lease with globex's token still answers 200, yet the lease count below stays
  // at 1: the answer does not show whether anything was released.
  auto steal = cli.Delete("/v1/leases/VEL-1", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(steal);
  EXPECT_EQ(steal->status, 200);
  EXPECT_EQ(st->leases(0)->size(), 1u);  // Acme's lease stands

  // Logging out ends the machine's sign-in, and the lease it held goes with it; globex's sign-in
  // is untouched.
  auto out = kep(acme, {"logout"});
  ASSERT_EQ(out.exit_code, 0) << describe(out);
  EXPECT_EQ(out.out, "Signed out.\n");
  EXPECT_TRUE(st->leases(0)->empty());  // released with the machine's sign-in
  auto again = kep(acme, {"whoami"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "kep: not signed in to the relay: run `kep login`\n");
  EXPECT_EQ(kep(globex, {"whoami"}).exit_code, 0);
}

// Serve checks all of its settings before it does anything else, and reports every problem in one
// run, not only the first.
TEST_F(KepAgainstRelay, ServeRefusesBadSettingsBeforeListening) {
  shell::Options o;
  // PUBLIC_URL and CLIENT_ID are set but empty, and both count as missing; POLL_HOLD is set but is
  // not a duration.
  o.env = environment({"KEP_RELAY_PUBLIC_URL=", "LINEAR_CLIENT_ID=", "LINEAR_CLIENT_SECRET=x", "LINEAR_WEBHOOK_SECRET=w",
                       "KEP_RELAY_POLL_HOLD=forever", "KEP_RELAY_DATA_DIR=" + (*dir_ / "other")});
  o.allow_exit = true;
  o.timeout = std::chrono::seconds(30);
  auto r = shell::Run(Context::background(), kRelayProgram, {"serve"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "kep-relay: KEP_RELAY_PUBLIC_URL is required (the base URL people, Linear and GitHub reach the relay at)\n"
            "kep-relay: LINEAR_CLIENT_ID is required (from the Linear application's settings)\n"
            "kep-relay: KEP_RELAY_POLL_HOLD: \"forever\" is not a duration (like 25s, 5m or 24h)\n");
  // A data directory that does not exist afterwards shows that serve stopped before it created
  // anything.
  EXPECT_FALSE(kep::fs::exists(*dir_ / "other"));  // nothing made, nothing listened
  // A config file is read like kep.env; the environment wins over it.
  const std::string file = dir_->write("relay.env", "# settings\nKEP_RELAY_PUBLIC_URL='http://127.0.0.1:1'\n"
                                                    "LINEAR_CLIENT_ID=id\nKEP_RELAY_LISTEN=not-an-address\n");
  // Here the file supplies KEP_RELAY_PUBLIC_URL and LINEAR_CLIENT_ID, which the environment leaves
  // empty, so neither is reported; the file's bad LISTEN and the environment's bad POLL_HOLD both
  // are.
  auto r2 = shell::Run(Context::background(), kRelayProgram, {"--config", file, "serve"}, o);
  EXPECT_EQ(r2.exit_code, 1);
  EXPECT_EQ(r2.err,
            "kep-relay: KEP_RELAY_LISTEN: \"not-an-address\" is not address:port (like 127.0.0.1:7870)\n"
            "kep-relay: KEP_RELAY_POLL_HOLD: \"forever\" is not a duration (like 25s, 5m or 24h)\n");
  // Admin commands do not need serve's settings: the same broken environment still lists the
  // machines, here only the header because nothing has signed in.
  auto admin = shell::Run(Context::background(), kRelayProgram, {"admin", "machines"}, o);
  EXPECT_EQ(admin.exit_code, 0) << admin.err;
  EXPECT_EQ(admin.out, "MACHINE  PERSON  REPO  VERSION  LAST SEEN  LEASES\n");
}

// One machine's poll is held open when the relay is stopped; it must get an ordinary empty answer,
// not a dropped connection.
TEST_F(KepAgainstRelay, SigtermAnswersHeldPollsAndExits) {
  install(bob());
  Machine acme = machine("acme/app", "VEL");
  login(acme, bob());
  auto kv = kep::store::Store::Open(acme.home + "/state");
  ASSERT_TRUE(kv.has_value());
  const std::string token = kv->Get("relay.token");
  auto poll = std::async(std::launch::async, [&] {
    httplib::Client cli(base_);
    cli.set_read_timeout(60);
    // after=99 is past any event, so the relay has nothing to send and holds the poll; the 60s
    // read timeout outlasts the hold.
    return cli.Get("/v1/events?after=99", {{"Authorization", "Bearer " + token}});
  });
  // Once the relay noted the poll, it is held (or about to be): stopping must answer it.
  auto st = relayStore();
  // The machine's last_poll only moves once the relay has received the poll, so stopping before
  // that would not test a poll that is held.
  ASSERT_TRUE(waitUntil([&] {
    auto ms = st->machines(0, false);
    return ms && !ms->empty() && ms->front().machine.last_poll > 0;
  }));
  relay_->stop();
  auto res = poll.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The held poll is answered with an empty event list.
  EXPECT_EQ(res->body, R"({"events":[]})");
  // The relay's log must record that it shut down.
  EXPECT_NE(kep::fs::readFile(*dir_ / "relay.log").value_or("").find("[relay] shutting down"), std::string::npos);
}

}  // namespace
}  // namespace kep::relayd::testing
