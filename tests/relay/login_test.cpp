#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fakes/http/fake_http_fixture.h"
#include "kep/relay/client.h"

using namespace std::chrono_literals;

namespace kep::relay {
namespace {

using namespace kep::testing;

std::string deviceStart(long long interval, long long expires_in) {
  return fmt::format(
      R"({{"deviceCode":"dev-code","userCode":"ABCD-EFGH","verificationUrl":"https://relay.test/device","interval":{},"expiresIn":{}}})",
      interval, expires_in);
}

// Answers the token polls from a script; the last entry repeats.
struct TokenScript {
  std::vector<std::string> answers;
  std::atomic<size_t> next{0};
  Reply operator()(const RecordedRequest&) {
    size_t i = std::min(next++, answers.size() - 1);
    return json(answers[i]);
  }
};

TEST(Login, PollsUntilApprovedWithoutSendingAToken) {
  FakeHTTPServer srv;
  srv.on("POST", "/v1/device", json(deviceStart(0, 60)));
  auto script = std::make_shared<TokenScript>();
  script->answers = {R"({"status":"pending"})", R"({"status":"slow_down"})",
                     R"({"status":"approved","token":"new-token","me":{"email":"a@b","tenant":"acme","linearName":"Ann"}})"};
  srv.on("POST", "/v1/device/token", [script](const RecordedRequest& r) { return (*script)(r); });

  Client c(srv.url(), "old-token");
  c.setMinPollInterval(10ms);
  int shown = 0;
  protocol::DeviceStart seen;
  auto r = c.Login(Context::background(), [&](const protocol::DeviceStart& s) {
    ++shown;
    seen = s;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Token, "new-token");
  ASSERT_TRUE(r->Me.has_value());
  EXPECT_EQ(r->Me->LinearName, "Ann");
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(seen.UserCode, "ABCD-EFGH");
  EXPECT_EQ(seen.VerificationURL, "https://relay.test/device");

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/v1/device");
  EXPECT_EQ(reqs[0].body, "{}");
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].path, "/v1/device/token");
    EXPECT_EQ(reqs[i].body, R"({"deviceCode":"dev-code"})");
  }
  for (const auto& req : reqs) {
    EXPECT_FALSE(req.hasHeader("Authorization")) << req.path;
    EXPECT_EQ(req.header("Content-Type"), "application/json");
  }
}

TEST(Login, ApprovedWithoutMe) {
  FakeHTTPServer srv;
  srv.on("POST", "/v1/device", json(deviceStart(0, 60)));
  srv.on("POST", "/v1/device/token", json(R"({"status":"approved","token":"t"})"));
  Client c(srv.url(), "");
  c.setMinPollInterval(1ms);
  auto r = c.Login(Context::background(), nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Token, "t");
  EXPECT_FALSE(r->Me.has_value());
}

TEST(Login, EndsWithTheExpiryText) {
  struct Case {
    std::string name;
    int expires_in;
    std::string answer;
    size_t polls;
  } cases[] = {
      {"expires at once: no poll", 0, R"({"status":"approved","token":"t"})", 0},
      {"denied", 60, R"({"status":"denied"})", 1},
      {"expired", 60, R"({"status":"expired"})", 1},
      {"runs out of time", 1, R"({"status":"pending"})", 0},  // polls counted below: at least one
  };
  for (const auto& tc : cases) {
    FakeHTTPServer srv;
    srv.on("POST", "/v1/device", json(deviceStart(0, tc.expires_in)));
    srv.on("POST", "/v1/device/token", json(tc.answer));
    Client c(srv.url(), "");
    c.setMinPollInterval(20ms);
    auto r = c.Login(Context::background(), nullptr);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().message(), "the login code expired; run `kep login` again") << tc.name;
    if (tc.expires_in == 1) {
      EXPECT_GE(srv.count("POST", "/v1/device/token"), 1u) << tc.name;
    } else {
      EXPECT_EQ(srv.count("POST", "/v1/device/token"), tc.polls) << tc.name;
    }
  }
}

TEST(Login, UsesTheRelayIntervalWhenAboveTheFloor) {
  FakeHTTPServer srv;
  srv.on("POST", "/v1/device", json(deviceStart(1, 1)));
  srv.on("POST", "/v1/device/token", json(R"({"status":"pending"})"));
  Client c(srv.url(), "");
  c.setMinPollInterval(10ms);  // were the relay's 1 s ignored, ~100 polls would go out
  auto r = c.Login(Context::background(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(srv.count("POST", "/v1/device/token"), 1u);
}

TEST(Login, PollsNoFasterThanEveryTwoSeconds) {
  // interval 1 with 3 s to live: at 2 s apart the polls go out at 2 s and at the expiry (3 s);
  // at the relay's 1 s there would be three.
  FakeHTTPServer srv;
  srv.on("POST", "/v1/device", json(deviceStart(1, 3)));
  srv.on("POST", "/v1/device/token", json(R"({"status":"pending"})"));
  Client c(srv.url(), "");
  auto r = c.Login(Context::background(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the login code expired; run `kep login` again");
  EXPECT_EQ(srv.count("POST", "/v1/device/token"), 2u);
}

TEST(Login, AnIntervalBeyondTheExpiryPollsOnceAtTheExpiry) {
  // The watchdog only keeps a regression from hanging the suite: a sleep of the relay's
  // interval would end with the watchdog's error, not the expiry text.
  FakeHTTPServer srv;
  srv.on("POST", "/v1/device", json(deviceStart(1'000'000'000'000LL, 1)));
  srv.on("POST", "/v1/device/token", json(R"({"status":"pending"})"));
  Client c(srv.url(), "");
  c.setMinPollInterval(10ms);
  auto [ctx, cancel] = withTimeout(Context::background(), 30s);
  auto r = c.Login(ctx, nullptr);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the login code expired; run `kep login` again");
  EXPECT_EQ(srv.count("POST", "/v1/device/token"), 1u);
}

TEST(Login, RelayErrorsEndTheFlow) {
  FakeHTTPServer srv;
  srv.on("POST", "/v1/device", json(deviceStart(0, 60)));
  srv.on("POST", "/v1/device/token", json(R"({"error":"device code unknown"})", 400));
  Client c(srv.url(), "");
  c.setMinPollInterval(1ms);
  auto r = c.Login(Context::background(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "relay POST /v1/device/token: device code unknown");

  FakeHTTPServer down;
  down.on("POST", "/v1/device", json("", 403));
  Client d(down.url(), "");
  bool shown = false;
  auto r2 = d.Login(Context::background(), [&](const protocol::DeviceStart&) { shown = true; });
  ASSERT_FALSE(r2);
  EXPECT_TRUE(is(r2.error(), ErrSuspended));
  EXPECT_FALSE(shown);
}

TEST(Login, CancelWhileWaitingOrPolling) {
  for (bool hang_poll : {false, true}) {
    SCOPED_TRACE(hang_poll ? "during a poll" : "between polls");
    FakeHTTPServer srv;
    srv.on("POST", "/v1/device", json(deviceStart(hang_poll ? 0 : 600, 600)));
    srv.on("POST", "/v1/device/token", Reply{.hang = true});
    Client c(srv.url(), "");
    c.setMinPollInterval(hang_poll ? 1ms : 2s);
    auto [ctx, cancel] = withCancel(Context::background());
    std::promise<void> shown;
    auto fut = std::async(std::launch::async, [&, ctx = ctx] {
      return c.Login(ctx, [&](const protocol::DeviceStart&) { shown.set_value(); });
    });
    ASSERT_EQ(shown.get_future().wait_for(5s), std::future_status::ready);
    if (hang_poll) {
      waitForRequests(srv, "POST", "/v1/device/token", 1);
      ASSERT_EQ(srv.count("POST", "/v1/device/token"), 1u);
    }
    cancel();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().message();
    if (!hang_poll) {
      EXPECT_EQ(srv.count("POST", "/v1/device/token"), 0u);
    }
  }
}

}  // namespace
}  // namespace kep::relay
