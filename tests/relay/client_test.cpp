#include "kep/relay/client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/http/fake_http_fixture.h"

using namespace std::chrono_literals;

namespace kep::relay {
namespace {

using namespace kep::testing;

constexpr const char* kToken = "rt_secret_0123456789";

TEST(RelayDo, HeadersBodiesAndPathsOfEveryOperation) {
  FakeHTTPServer srv;
  srv.on("GET", "/v1/events", json(R"({"events":[{"id":8,"kind":"delegated","issue":"VEL-1","at":"2026-12-15T06:30:08Z"}]})"));
  srv.on("POST", "/v1/leases/VEL-1", json(R"({"ref":"VEL-1","granted":true})"));
  srv.on("DELETE", "/v1/leases/VEL-1", Reply{.status = 204, .content_type = ""});
  srv.on("POST", "/v1/leases/PROJECT:abc", json(R"({"ref":"PROJECT:abc","granted":false,"holder":"h:app"})"));
  srv.on("POST", "/v1/dispatch/a%2Fb%20c%3F%25", json(R"({"ref":"a/b c?%","status":"unresolved","message":"no repo"})"));
  srv.on("POST", "/v1/linear/setup", json(R"({"teams":[{"team":"VEL","teamId":"t1","created":["state In PR"],"missing":[]}]})"));
  srv.on("GET", "/v1/me", json(R"({"email":"a@b","tenant":"acme"})"));
  srv.on("POST", "/v1/hello", json(R"({"email":"a@b","teams":["VEL"]})"));
  srv.on("POST", "/v1/logout", json("not even json"));
  srv.on("POST", "/v1/status", json(""));
  srv.on("GET", "/v1/repos", json(R"({"repos":[{"repo":"o/app","alias":"app","description":"","teams":[],"defaultFor":[]}]})"));
  srv.on("POST", "/v1/repos", json(R"({"url":"https://r/hook","secret":"s","verified":false,"repo":"o/app"})"));

  Client c(srv.url() + "/", kToken);
  EXPECT_EQ(c.BaseURL(), srv.url());
  auto ctx = Context::background();

  auto events = c.Events(ctx, 7);
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Issue, "VEL-1");
  auto lease = c.Claim(ctx, "VEL-1");
  ASSERT_TRUE(lease) << lease.error().message();
  EXPECT_TRUE(lease->Granted);
  ASSERT_TRUE(c.Release(ctx, "VEL-1"));
  auto project = c.Claim(ctx, "PROJECT:abc");
  ASSERT_TRUE(project) << project.error().message();
  EXPECT_EQ(project->Holder, "h:app");
  auto dispatch = c.Dispatch(ctx, "a/b c?%");
  ASSERT_TRUE(dispatch) << dispatch.error().message();
  EXPECT_EQ(dispatch->Status, "unresolved");
  auto setup = c.SetupTeams(ctx, {"t1", "t2"});
  ASSERT_TRUE(setup) << setup.error().message();
  ASSERT_EQ(setup->size(), 1u);
  EXPECT_TRUE((*setup)[0].OK());
  EXPECT_EQ(c.GetMe(ctx)->Tenant, "acme");
  EXPECT_EQ(c.SayHello(ctx, protocol::Hello{.Repo = "o/app", .Machine = "h:app", .Version = "v1"})->Teams,
            std::vector<std::string>{"VEL"});
  EXPECT_TRUE(c.Logout(ctx));  // answer ignored, even when it is not JSON
  EXPECT_TRUE(c.ReportStatus(ctx, protocol::Status{}));
  EXPECT_EQ(c.ListRepos(ctx)->at(0).Alias, "app");
  EXPECT_EQ(c.RegisterRepo(ctx, protocol::RepoRegistration{.Repo = "o/app"})->URL, "https://r/hook");

  struct Want {
    std::string method, path, body;  // body "" = none sent
  } want[] = {
      {"GET", "/v1/events?after=7", ""},
      {"POST", "/v1/leases/VEL-1", "{}"},
      {"DELETE", "/v1/leases/VEL-1", ""},
      {"POST", "/v1/leases/PROJECT:abc", "{}"},
      {"POST", "/v1/dispatch/a%2Fb%20c%3F%25", "{}"},
      {"POST", "/v1/linear/setup", R"({"teamIds":["t1","t2"]})"},
      {"GET", "/v1/me", ""},
      {"POST", "/v1/hello", R"({"repo":"o/app","machine":"h:app","version":"v1"})"},
      {"POST", "/v1/logout", "{}"},
      {"POST", "/v1/status", R"({"jobs":[]})"},
      {"GET", "/v1/repos", ""},
      {"POST", "/v1/repos", R"({"repo":"o/app"})"},
  };
  auto got = srv.requests();
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& r = got[i];
    SCOPED_TRACE(want[i].method + " " + want[i].path);
    EXPECT_EQ(r.method, want[i].method);
    EXPECT_EQ(r.path, want[i].path);
    EXPECT_EQ(r.body, want[i].body);
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
    if (want[i].body.empty()) {
      EXPECT_FALSE(r.hasHeader("Content-Type"));
    } else {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    EXPECT_FALSE(r.hasHeader("Accept"));
    EXPECT_FALSE(r.hasHeader("Expect"));
    EXPECT_FALSE(r.hasHeader("User-Agent"));
  }
}

TEST(RelayDo, SignedOutSendsNoAuthorization) {
  FakeHTTPServer srv;
  srv.on("GET", "/v1/me", json("{}"));
  Client c(srv.url(), "");
  ASSERT_TRUE(c.GetMe(Context::background()));
  EXPECT_FALSE(srv.requests().at(0).hasHeader("Authorization"));
}

TEST(RelayDo, EscapesPathSegments) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"VEL-12", "VEL-12"},
      {"PROJECT:abc", "PROJECT:abc"},
      {"a/b", "a%2Fb"},
      {"keep-_.~$&+:=@", "keep-_.~$&+:=@"},
      {"sp ace?#%", "sp%20ace%3F%23%25"},
      {"..", ".."},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePathSegment(c.in), c.want) << c.in;
}

TEST(RelayDo, StatusMapping) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
    const Error* sentinel;
  } cases[] = {
      {"401", json(R"({"error":"token revoked"})", 401), "not signed in to the relay: run `kep login`", &ErrNotSignedIn},
      {"403", json("", 403), "your kep access is suspended", &ErrSuspended},
      {"error member", json(R"({"error":"relay is sad"})", 500), "relay GET /v1/events?after=7: relay is sad", nullptr},
      {"error member, other case", json(R"({"Error":"boom"})", 503), "relay GET /v1/events?after=7: boom", nullptr},
      {"empty body", Reply{.status = 500, .content_type = ""}, "relay GET /v1/events?after=7: 500 Internal Server Error", nullptr},
      {"html body", Reply{.status = 502, .body = "<html>bad</html>", .content_type = "text/html"},
       "relay GET /v1/events?after=7: 502 Bad Gateway", nullptr},
      {"error not text", json(R"({"error":{"code":1}})", 400), "relay GET /v1/events?after=7: 400 Bad Request", nullptr},
      {"empty error", json(R"({"error":""})", 404), "relay GET /v1/events?after=7: 404 Not Found", nullptr},
      {"redirect", Reply{.status = 302, .content_type = "", .headers = {{"Location", "http://elsewhere/"}}},
       "relay GET /v1/events?after=7: 302 Found", nullptr},
  };
  for (const auto& tc : cases) {
    FakeHTTPServer srv;
    srv.on("GET", "/v1/events", tc.reply);
    Client c(srv.url(), kToken);
    auto r = c.Events(Context::background(), 7);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().message(), tc.want) << tc.name;
    EXPECT_EQ(is(r.error(), ErrNotSignedIn), tc.sentinel == &ErrNotSignedIn) << tc.name;
    EXPECT_EQ(is(r.error(), ErrSuspended), tc.sentinel == &ErrSuspended) << tc.name;
    EXPECT_EQ(srv.count("GET", "/v1/events"), 1u) << tc.name;
  }
}

TEST(RelayDo, SentinelsSurviveWrapping) {
  FakeHTTPServer srv;
  srv.on("POST", "/v1/hello", json("", 401));
  Client c(srv.url(), kToken);
  auto r = c.SayHello(Context::background(), protocol::Hello{});
  ASSERT_FALSE(r);
  Error wrapped = wrap(r.error(), "saying hello");
  EXPECT_TRUE(is(wrapped, ErrNotSignedIn));
  EXPECT_FALSE(is(wrapped, ErrSuspended));
  // Same text but another identity is not the sentinel.
  EXPECT_FALSE(is(Error("not signed in to the relay: run `kep login`"), ErrNotSignedIn));
}

TEST(RelayDo, BadAnswersBecomeErrorsWithinTheTimeout) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want_prefix;
  } cases[] = {
      {"not JSON", Reply{.status = 200, .body = "<html>hello</html>", .content_type = "text/html"}, "parsing JSON: "},
      {"truncated JSON", json(R"({"events":[{"id":1,"kind":"deleg)"), "parsing JSON: "},
      {"wrong member type", json(R"({"events":[{"id":"one"}]})"),
       "decoding Events: member \"events\": decoding Event: member \"id\" is text"},
      {"events not a list", json(R"({"events":"none"})"), "decoding Events: member \"events\" is text"},
      {"body cut short", Reply{.status = 200, .body = std::string(1000, ' '), .cut_after = 100}, "Get \""},
      {"50 MB answer", json(R"({"events":[],"pad":")" + std::string(50u << 20, 'x') + "\"}"), "Get \""},
      {"never answers", Reply{.hang = true}, "Get \""},
      {"body never ends", Reply{.status = 200, .body = std::string(1000, ' '), .stall_after = 10}, "Get \""},
  };
  for (const auto& tc : cases) {
    FakeHTTPServer srv;
    srv.on("GET", "/v1/events", tc.reply);
    // Long enough for a ThreadSanitizer build on a busy machine, short enough for the hangs.
    Client c(srv.url(), kToken, 2s);
    auto r = c.Events(Context::background(), 0);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(r.error().message().starts_with(tc.want_prefix)) << tc.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message().find(kToken), std::string::npos) << tc.name;
  }
}

TEST(RelayDo, FiftyMegabyteAnswerNamesTheCap) {
  FakeHTTPServer srv;
  srv.on("GET", "/v1/repos", json(std::string(50u << 20, ' ') + "{}"));
  Client c(srv.url(), kToken);
  auto r = c.ListRepos(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + srv.url() + "/v1/repos\": response body larger than 33554432 bytes");
}

TEST(RelayDo, TransportErrorsComeBackUnchanged) {
  int port;
  {
    FakeHTTPServer srv;
    port = srv.port();
  }
  Client c("http://127.0.0.1:" + std::to_string(port), kToken);
  auto r = c.Claim(Context::background(), "VEL-1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Post \"http://127.0.0.1:" + std::to_string(port) + "/v1/leases/VEL-1\": "))
      << r.error().message();
  EXPECT_EQ(r.error().message().find(kToken), std::string::npos);
}

TEST(RelayDo, CancellingALongPollReturnsTheContextError) {
  FakeHTTPServer srv;
  srv.on("GET", "/v1/events", Reply{.hang = true});
  Client c(srv.url(), kToken);
  auto [ctx, cancel] = withCancel(Context::background());
  auto fut = std::async(std::launch::async, [&c, ctx = ctx] { return c.Events(ctx, 3); });
  ASSERT_TRUE(waitForRequests(srv, "GET", "/v1/events", 1));
  cancel();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready) << "the long poll ignored the cancel";
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().message();
}

}  // namespace
}  // namespace kep::relay
