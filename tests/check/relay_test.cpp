// Which relay kep talks to: the one a machine signed in to is remembered with the sign-in, a
// token never goes to another one, and with no relay at all the commands that need one say
// where to set it. The built program against kep-sandbox (the relay that issued the token)
// and a recording server standing in for any other relay.

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>

#include "fakes/http/fake_http_server.h"
#include "kep/base/fs.h"
#include "kep/shell/shell.h"
#include "kep/store/store.h"
#include "sandbox/server/server.h"
#include "support/git_fixture.h"
#include "check_support.h"
#include "support/paths.h"

namespace kep::cli {
namespace {

using nlohmann::json;

const std::string kNoRelay =
    "kep: no relay to talk to: set KEP_RELAY_URL to your team's relay (see \"Running a relay\" in kep's README)\n";

using testing::describe;

class Relays : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::startSandbox();
    ASSERT_TRUE(server_);
    base_ = server_->baseURL();
    home_ = git_.dir() / "kephome";
    ASSERT_TRUE(fs::mkdirAll(home_, 0700).has_value());
    std::ofstream(home_ + "/kep.env") << "GITHUB_REPO=acme/app\nKEP_REPO=" << git_.repo() << "\nCLAUDE_BIN=/bin/true\n";
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // The built kep; `relay` is KEP_RELAY_URL (empty: not set at all).
  shell::Output kep(const std::vector<std::string>& args, const std::string& relay) {
    shell::Options opts;
    opts.env = {"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"), "HOME=" + git_.root(),
                "KEP_HOME=" + home_};
    if (!relay.empty()) opts.env.push_back("KEP_RELAY_URL=" + relay);
    opts.timeout = std::chrono::seconds(60);
    opts.allow_exit = true;
    return shell::Run(Context::background(), kep::testing::paths::kKep, args, opts);
  }

  store::Store openStore() {
    auto st = store::Store::Open(home_ + "/state");
    EXPECT_TRUE(st.has_value());
    return std::move(*st);
  }

  // A signed-in machine token of the sandbox, stored as `kep login` would have stored it
  // before relays were remembered: the token alone.
  std::string storeOldSignIn() {
    httplib::Client c("127.0.0.1", server_->port());
    auto res = c.Post("/sandbox/tokens", json{{"machine", "m"}, {"repo", "acme/app"}}.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200);
    std::string token = json::parse(res ? res->body : "{}").value("token", "");
    EXPECT_TRUE(openStore().Set("relay.token", token).has_value());
    return token;
  }

  // Whether the sandbox still honours a token.
  int meStatus(const std::string& token) {
    httplib::Client c("127.0.0.1", server_->port());
    auto res = c.Get("/v1/me", httplib::Headers{{"Authorization", "Bearer " + token}});
    return res ? res->status : -1;
  }

  kep::testing::GitFixture git_;
  std::unique_ptr<sandbox::server::Server> server_;
  std::string base_, home_;
};

// No KEP_RELAY_URL and nothing remembered: the commands that need a relay stop with one line
// saying where to set it; the rest work without one.
TEST_F(Relays, NoRelayAnywhereIsOneLine) {
  for (const char* word : {"login", "start", "check"}) {
    auto out = kep({word}, "");
    EXPECT_EQ(out.exit_code, 1) << word << ": " << describe(out);
    EXPECT_EQ(out.err, kNoRelay) << word;
    EXPECT_EQ(out.out, "") << word;
  }
  auto who = kep({"whoami"}, "");
  EXPECT_EQ(who.err, "kep: not signed in to the relay: run `kep login`\n");
  auto status = kep({"status"}, "");
  EXPECT_EQ(status.exit_code, 0) << describe(status);
  EXPECT_EQ(status.out, "No jobs.\n");
}

// `kep login` keeps the relay with the token; a new terminal without KEP_RELAY_URL then talks
// to that relay, and one naming another relay is refused before anything is sent there.
TEST_F(Relays, TheSignInFollowsItsRelay) {
  auto login = kep({"login"}, base_ + "/");
  ASSERT_EQ(login.exit_code, 0) << describe(login);
  const std::string token = openStore().Get("relay.token");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(openStore().Get("relay.url"), base_);

  auto who = kep({"whoami"}, "");
  EXPECT_EQ(who.exit_code, 0) << describe(who);
  EXPECT_TRUE(who.out.ends_with(" on " + base_ + "\n")) << who.out;

  kep::testing::FakeHTTPServer other;
  const std::string refused = "kep: KEP_RELAY_URL names " + other.url() + ", but this machine is signed in to " +
                              base_ + ": run `kep login` to sign in to " + other.url() +
                              ", or unset KEP_RELAY_URL\n";
  for (const char* word : {"whoami", "check", "start"}) {
    auto out = kep({word}, other.url());
    EXPECT_EQ(out.exit_code, 1) << word << ": " << describe(out);
    EXPECT_EQ(out.err, refused) << word;
    EXPECT_EQ(out.out, "") << word;
  }
  // The same relay named again (trailing slash and all) is no conflict.
  EXPECT_EQ(kep({"whoami"}, base_ + "//").exit_code, 0);

  // Signing out tells the relay that issued the token, whatever KEP_RELAY_URL says now.
  auto logout = kep({"logout"}, other.url());
  EXPECT_EQ(logout.exit_code, 0) << describe(logout);
  EXPECT_EQ(logout.out, "Signed out.\n");
  EXPECT_EQ(meStatus(token), 401) << "the sandbox should have forgotten the token";
  EXPECT_TRUE(other.requests().empty()) << other.requests().front().method << " " << other.requests().front().path;
  EXPECT_EQ(openStore().Get("relay.token"), "");
  EXPECT_EQ(openStore().Get("relay.url"), base_) << "the relay stays remembered for the next `kep login`";
}

// Signing in to another relay moves the remembered relay with the new token.
TEST_F(Relays, LoginToAnotherRelayMovesTheSignIn) {
  ASSERT_EQ(kep({"login"}, base_).exit_code, 0);
  auto second = testing::startSandbox();
  ASSERT_TRUE(second);
  auto login = kep({"login"}, second->baseURL());
  EXPECT_EQ(login.exit_code, 0) << describe(login);
  EXPECT_EQ(openStore().Get("relay.url"), second->baseURL());
  EXPECT_EQ(kep({"whoami"}, "").exit_code, 0);
  second->Stop();
}

// A sign-in stored before relays were remembered belongs to the relay it is first used with.
TEST_F(Relays, AnOldSignInBelongsToTheFirstRelayItIsUsedWith) {
  storeOldSignIn();
  auto who = kep({"whoami"}, base_);
  EXPECT_EQ(who.exit_code, 0) << describe(who);
  EXPECT_EQ(openStore().Get("relay.url"), base_);

  kep::testing::FakeHTTPServer other;
  auto refused = kep({"whoami"}, other.url());
  EXPECT_EQ(refused.exit_code, 1) << describe(refused);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(kep({"whoami"}, "").exit_code, 0);

  // With no relay named at all, the old sign-in cannot be used: it would have to be guessed.
  storeOldSignIn();
  ASSERT_TRUE(openStore().Set("relay.url", "").has_value());
  auto nowhere = kep({"whoami"}, "");
  EXPECT_EQ(nowhere.exit_code, 1);
  EXPECT_EQ(nowhere.err, kNoRelay);
}

}  // namespace
}  // namespace kep::cli
