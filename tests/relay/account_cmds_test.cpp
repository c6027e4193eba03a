#include "kep/cli/account_cmds.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <climits>
#include <future>
#include <sstream>
#include <thread>

#include "fakes/http/fake_http_fixture.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace kep::cli {
namespace {

using namespace kep::testing;

constexpr const char* kToken = "rt_live_token_42";

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(dir_ / "state");
    ASSERT_TRUE(s) << s.error().message();
    store_.emplace(std::move(*s));
    cfg_.RelayURL = srv_.url();
    cfg_.Repo = dir_ / "app";
  }

  store::Store& store() { return *store_; }
  // The client the entry point would build: the stored token.
  relay::Client client() { return relay::Client(srv_.url(), store().Get("relay.token")); }

  void signIn() {
    store().Set("relay.token", kToken);
    store().Set("relay.linearId", "lin-1");
    store().Set("relay.linearUrl", "https://linear.app/acme/profiles/ann");
    store().Set("relay.email", "ann@acme.test");
    store().Set("relay.cursor", "41");
  }

  TempDir dir_;
  FakeHTTPServer srv_;
  std::optional<store::Store> store_;
  config::Config cfg_;
};

void scriptLogin(FakeHTTPServer& srv, std::string token_answer) {
  srv.on("POST", "/v1/device",
         json(R"({"deviceCode":"dc","userCode":"WXYZ-1234","verificationUrl":"https://relay.test/d","interval":0,"expiresIn":60})"));
  srv.on("POST", "/v1/device/token", json(std::move(token_answer)));
}

TEST_F(AccountTest, LoginStoresTokenEmptiesCursorAndSavesMe) {
  store().Set("relay.cursor", "41");
  scriptLogin(srv_, R"({"status":"approved","token":"fresh-token","me":{"email":"ann@acme.test","tenant":"acme",
      "linearId":"lin-1","linearName":"Ann","linearUrl":"https://linear.app/acme/profiles/ann"}})");
  auto c = client();
  c.setMinPollInterval(1ms);
  std::ostringstream out;
  auto r = login(Context::background(), store(), c, out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out.str(),
            "\n  Open https://relay.test/d\n  and confirm the code WXYZ-1234\n\n  Waiting for you to sign in…\n"
            "  ✓ Signed in as ann@acme.test in acme (Linear: Ann)\n");
  EXPECT_EQ(store().Get("relay.token"), "fresh-token");
  EXPECT_EQ(store().Get("relay.cursor"), "");
  EXPECT_EQ(store().Get("relay.linearId"), "lin-1");
  EXPECT_EQ(store().Get("relay.linearUrl"), "https://linear.app/acme/profiles/ann");
  EXPECT_EQ(store().Get("relay.email"), "ann@acme.test");
  EXPECT_EQ(c.Token(), "fresh-token");
}

TEST_F(AccountTest, LoginWithoutMePrintsNoSignedInLine) {
  store().Set("relay.email", "old@x");
  scriptLogin(srv_, R"({"status":"approved","token":"fresh-token"})");
  auto c = client();
  c.setMinPollInterval(1ms);
  std::ostringstream out;
  ASSERT_TRUE(login(Context::background(), store(), c, out));
  EXPECT_EQ(out.str(), "\n  Open https://relay.test/d\n  and confirm the code WXYZ-1234\n\n  Waiting for you to sign in…\n");
  EXPECT_EQ(store().Get("relay.token"), "fresh-token");
  EXPECT_EQ(store().Get("relay.email"), "old@x");
}

TEST_F(AccountTest, FailedLoginStoresNothing) {
  struct Case {
    std::string name, answer, want;
  } cases[] = {
      {"denied", R"({"status":"denied"})", "the login code expired; run `kep login` again"},
      {"approved without a token", R"({"status":"approved","me":{"email":"a@b"}})",
       "the relay approved the sign-in but sent no token"},
      {"garbled", R"({"status":"approved","token":7})", "decoding DeviceToken: member \"token\" is a number, want text"},
  };
  for (const auto& tc : cases) {
    signIn();
    scriptLogin(srv_, tc.answer);
    auto c = client();
    c.setMinPollInterval(1ms);
    std::ostringstream out;
    auto r = login(Context::background(), store(), c, out);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().message(), tc.want) << tc.name;
    EXPECT_EQ(store().Get("relay.token"), kToken) << tc.name;
    EXPECT_EQ(store().Get("relay.cursor"), "41") << tc.name;
    EXPECT_EQ(store().Get("relay.email"), "ann@acme.test") << tc.name;
  }
}

TEST_F(AccountTest, InterruptedLoginStoresNothing) {
  srv_.on("POST", "/v1/device",
          json(R"({"deviceCode":"dc","userCode":"U","verificationUrl":"https://relay.test/d","interval":5,"expiresIn":600})"));
  srv_.on("POST", "/v1/device/token", json(R"({"status":"approved","token":"never"})"));
  auto c = client();
  auto [ctx, cancel] = withCancel(Context::background());
  std::ostringstream out;
  auto fut = std::async(std::launch::async, [&, ctx = ctx] { return login(ctx, store(), c, out); });
  waitForRequests(srv_, "POST", "/v1/device", 1);
  cancel();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  // Cancelled while waiting, or while the first request is still in flight.
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with("context canceled")) << r.error().message();
  EXPECT_EQ(store().Get("relay.token"), "");
  EXPECT_EQ(srv_.count("POST", "/v1/device/token"), 0u);
}

TEST_F(AccountTest, WhoamiPrintsWhoWeAre) {
  signIn();
  srv_.on("GET", "/v1/me", json(R"({"email":"ann@acme.test","tenant":"acme","linearName":"Ann"})"));
  std::ostringstream out;
  auto r = whoami(Context::background(), cfg_, client(), out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out.str(), "ann@acme.test in acme (Linear: Ann) on " + srv_.url() + "\n");
  auto req = srv_.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_FALSE(req.hasHeader("Content-Type"));
}

TEST_F(AccountTest, WhoamiErrors) {
  std::ostringstream out;
  auto signed_out = whoami(Context::background(), cfg_, client(), out);
  ASSERT_FALSE(signed_out);
  EXPECT_TRUE(is(signed_out.error(), relay::ErrNotSignedIn));
  EXPECT_TRUE(srv_.requests().empty());

  signIn();
  srv_.on("GET", "/v1/me", json("", 401));
  auto revoked = whoami(Context::background(), cfg_, client(), out);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(is(revoked.error(), relay::ErrNotSignedIn));

  srv_.on("GET", "/v1/me", json(R"({"error":"relay maintenance"})", 503));
  auto down = whoami(Context::background(), cfg_, client(), out);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "relay GET /v1/me: relay maintenance");
  EXPECT_EQ(out.str(), "");
}

TEST_F(AccountTest, LogoutForgetsEverythingAndTellsTheRelay) {
  signIn();
  srv_.on("POST", "/v1/logout", json("{}"));
  std::ostringstream out;
  ASSERT_TRUE(logout(Context::background(), store(), client(), out));
  EXPECT_EQ(out.str(), "Signed out.\n");
  for (const char* key : {"relay.token", "relay.linearId", "relay.linearUrl", "relay.email", "relay.cursor"}) {
    EXPECT_EQ(store().Get(key), "") << key;
  }
  auto reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/logout");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kToken);

  // Twice in a row: no relay call, same answer; and whoami now refuses.
  std::ostringstream again;
  ASSERT_TRUE(logout(Context::background(), store(), client(), again));
  EXPECT_EQ(again.str(), "Signed out.\n");
  EXPECT_EQ(srv_.requests().size(), 1u);
  auto who = whoami(Context::background(), cfg_, client(), again);
  ASSERT_FALSE(who);
  EXPECT_EQ(who.error().message(), "not signed in to the relay: run `kep login`");
}

TEST_F(AccountTest, LogoutSucceedsWhenTheRelayFails) {
  for (Reply reply : {json(R"({"error":"nope"})", 500), json("", 401)}) {
    signIn();
    srv_.on("POST", "/v1/logout", reply);
    std::ostringstream out;
    ASSERT_TRUE(logout(Context::background(), store(), client(), out));
    EXPECT_EQ(out.str(), "Signed out.\n");
    EXPECT_EQ(store().Get("relay.token"), "");
  }
  // A relay that is not there at all.
  signIn();
  relay::Client gone("http://127.0.0.1:1", kToken);
  std::ostringstream out;
  ASSERT_TRUE(logout(Context::background(), store(), gone, out));
  EXPECT_EQ(store().Get("relay.token"), "");
}

TEST_F(AccountTest, SaveMeWritesEmptyValuesToo) {
  signIn();
  saveMe(store(), protocol::Me{.Email = "new@x"});
  EXPECT_EQ(store().Get("relay.email"), "new@x");
  EXPECT_EQ(store().Get("relay.linearId"), "");
  EXPECT_EQ(store().Get("relay.linearUrl"), "");
}

// Another process holds the write lock past the busy timeout: login and logout say so and
// leave the sign-in exactly as it was, never half of it.
TEST_F(AccountTest, StoreWriteFailuresAreReportedAndLeaveNoHalfSignIn) {
  signIn();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "state/kep.sqlite").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  scriptLogin(srv_, R"({"status":"approved","token":"fresh-token","me":{"email":"new@acme.test","linearId":"lin-2"}})");
  auto c = client();
  c.setMinPollInterval(1ms);
  std::ostringstream login_out;
  auto in = login(Context::background(), store(), c, login_out);
  srv_.on("POST", "/v1/logout", json("{}"));
  std::ostringstream logout_out;
  auto out = logout(Context::background(), store(), client(), logout_out);

  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().message(), "saving the sign-in: database is locked");
  EXPECT_EQ(login_out.str().find("Signed in"), std::string::npos) << login_out.str();
  EXPECT_EQ(c.Token(), kToken) << "the client must not take a token that was not kept";
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "forgetting the sign-in: database is locked");
  EXPECT_EQ(logout_out.str(), "");
  for (auto [key, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"relay.token", kToken}, {"relay.linearId", "lin-1"}, {"relay.email", "ann@acme.test"}, {"relay.cursor", "41"}}) {
    EXPECT_EQ(store().Get(key), want) << key;
  }
}

TEST(MachineName, HostColonRepoFolder) {
  char host[HOST_NAME_MAX + 1] = {0};
  ASSERT_EQ(gethostname(host, HOST_NAME_MAX), 0);
  config::Config cfg;
  for (std::string repo : {"/home/dev/app", "/home/dev/app/"}) {
    cfg.Repo = repo;
    EXPECT_EQ(machineName(cfg), std::string(host) + ":app") << repo;
  }
}

}  // namespace
}  // namespace kep::cli
