#include "kep/base/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fakes/http/fake_http_fixture.h"

using namespace std::chrono_literals;

namespace kep::http {
namespace {

using namespace kep::testing;

// Headers libcurl may add on its own that nobody asked for.
void expectOnlyRequestedHeaders(const RecordedRequest& r) {
  EXPECT_FALSE(r.hasHeader("Accept")) << r.path;
  EXPECT_FALSE(r.hasHeader("Expect")) << r.path;
  EXPECT_FALSE(r.hasHeader("User-Agent")) << r.path;
  EXPECT_FALSE(r.hasHeader("Accept-Encoding")) << r.path;
}

TEST(HTTPClient, GetSendsNoBodyHeadersAndReadsStatusLineAndBody) {
  FakeHTTPServer srv;
  srv.on("GET", "/v1/me", Reply{.status = 200, .body = R"({"email":"a@b"})"});
  Client c(10s);
  auto r = c.Do(Context::background(), Request{.method = "GET", .url = srv.url() + "/v1/me?x=1"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->status_line, "200 OK");
  EXPECT_EQ(r->body, R"({"email":"a@b"})");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/me?x=1");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));
  EXPECT_FALSE(reqs[0].hasHeader("Content-Length"));
  expectOnlyRequestedHeaders(reqs[0]);
}

TEST(HTTPClient, SendsExactlyTheGivenHeadersAndBody) {
  FakeHTTPServer srv;
  srv.on("POST", "/v1/hello", Reply{.status = 201, .body = "{}"});
  // Large enough that libcurl would normally ask for "100-continue".
  std::string big(200 * 1024, 'x');
  Client c(10s);
  auto r = c.Do(Context::background(),
                Request{.method = "POST",
                        .url = srv.url() + "/v1/hello",
                        .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}},
                        .body = big});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->status_line, "201 Created");
  auto req = srv.requests().at(0);
  EXPECT_EQ(req.body, big);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Authorization"), "Bearer t0k");
  expectOnlyRequestedHeaders(req);
}

TEST(HTTPClient, BodyWithoutContentTypeGetsNone) {
  FakeHTTPServer srv;
  Client c(10s);
  for (std::string method : {"POST", "PUT", "DELETE"}) {
    auto r = c.Do(Context::background(), Request{.method = method, .url = srv.url() + "/x", .headers = {}, .body = "{}"});
    ASSERT_TRUE(r) << r.error().message();
  }
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& req : reqs) {
    EXPECT_FALSE(req.hasHeader("Content-Type")) << req.method;
    EXPECT_EQ(req.body, "{}") << req.method;
  }
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[2].method, "DELETE");
}

TEST(HTTPClient, DeleteWithoutBody) {
  FakeHTTPServer srv;
  srv.on("DELETE", "/v1/leases/VEL-1", Reply{.status = 204, .body = "", .content_type = ""});
  Client c(10s);
  auto r = c.Do(Context::background(), Request{.method = "DELETE", .url = srv.url() + "/v1/leases/VEL-1"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 204);
  auto req = srv.requests().at(0);
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_FALSE(req.hasHeader("Content-Type"));
  EXPECT_EQ(req.body, "");
}

TEST(HTTPClient, StatusLines) {
  struct Case {
    int status;
    std::string line;
  } cases[] = {{404, "404 Not Found"}, {500, "500 Internal Server Error"}, {502, "502 Bad Gateway"},
               {503, "503 Service Unavailable"}, {418, "418 I'm a teapot"}};
  FakeHTTPServer srv;
  Client c(10s);
  for (const auto& tc : cases) {
    srv.on("GET", "/s", Reply{.status = tc.status, .body = "nope", .content_type = "text/plain"});
    auto r = c.Do(Context::background(), Request{.method = "GET", .url = srv.url() + "/s"});
    ASSERT_TRUE(r) << r.error().message();  // a status is an answer, not a transport error
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->status_line, tc.line);
    EXPECT_EQ(r->body, "nope");
  }
}

TEST(HTTPClient, ReusesTheConnection) {
  FakeHTTPServer srv;
  Client c(10s);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Do(Context::background(), Request{.method = "GET", .url = srv.url() + "/r"}));
  }
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
  EXPECT_EQ(reqs[1].remote_port, reqs[2].remote_port);
}

TEST(HTTPClient, ConcurrentUseFromManyThreads) {
  FakeHTTPServer srv;
  srv.on("GET", "/c", [](const RecordedRequest& r) { return Reply{.status = 200, .body = r.path}; });
  Client c(10s);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/c?t=" + std::to_string(t) + "&i=" + std::to_string(i);
        auto r = c.Do(Context::background(), Request{.method = "GET", .url = srv.url() + path});
        if (r && r->body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 60);
}

TEST(HTTPClient, AnswerLargerThanTheCapIsAnError) {
  FakeHTTPServer srv;
  srv.on("GET", "/big", Reply{.status = 200, .body = std::string(64 * 1024, 'a')});
  srv.on("GET", "/fits", Reply{.status = 200, .body = std::string(1024, 'a')});
  Client c(10s, 16 * 1024);
  auto big = c.Do(Context::background(), Request{.method = "GET", .url = srv.url() + "/big"});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "Get \"" + srv.url() + "/big\": response body larger than 16384 bytes");
  // The client stays usable afterwards.
  auto fits = c.Do(Context::background(), Request{.method = "GET", .url = srv.url() + "/fits"});
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->body.size(), 1024u);
}

TEST(HTTPClient, ConnectionRefusedNamesMethodAndURL) {
  int port;
  {
    FakeHTTPServer srv;
    port = srv.port();
  }
  Client c(5s);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/hello";
  auto r = c.Do(Context::background(), Request{.method = "POST", .url = url, .headers = {}, .body = "{}"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Post \"" + url + "\": ")) << r.error().message();
  EXPECT_FALSE(is(r.error(), ErrCanceled));
}

TEST(HTTPClient, ClientTimeoutEndsAnAnswerThatNeverComes) {
  FakeHTTPServer srv;
  srv.on("GET", "/hang", Reply{.hang = true});
  srv.on("GET", "/stall", Reply{.status = 200, .body = std::string(100, 'x'), .stall_after = 10});
  Client c(300ms);
  for (std::string path : {"/hang", "/stall"}) {
    auto r = c.Do(Context::background(), Request{.method = "GET", .url = srv.url() + path});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), "Get \"" + srv.url() + path + "\": no complete answer within 300ms");
    EXPECT_FALSE(is(r.error(), ErrDeadlineExceeded));
  }
}

TEST(HTTPClient, TruncatedAnswerIsAnError) {
  FakeHTTPServer srv;
  srv.on("GET", "/cut", Reply{.status = 200, .body = std::string(100, 'x'), .cut_after = 10});
  Client c(10s);
  auto r = c.Do(Context::background(), Request{.method = "GET", .url = srv.url() + "/cut"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + srv.url() + "/cut\": ")) << r.error().message();
}

TEST(HTTPClient, ContextDeadlineEndsTheTransfer) {
  FakeHTTPServer srv;
  srv.on("GET", "/hang", Reply{.hang = true});
  Client c(60s);
  auto [ctx, cancel] = withTimeout(Context::background(), 200ms);
  auto r = c.Do(ctx, Request{.method = "GET", .url = srv.url() + "/hang"});
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  EXPECT_EQ(r.error().message(), "Get \"" + srv.url() + "/hang\": context deadline exceeded");
}

// A deadline that has passed sends nothing, even before its timer has ended the context (on
// a busy machine the timer can be late, and a call made in that moment used to go out with a
// millisecond's limit). The timer is held here by another context's slow cancel callback.
TEST(HTTPClient, APassedDeadlineSendsNothingBeforeItsTimerFires) {
  FakeHTTPServer srv;
  srv.on("GET", "/hang", Reply{.hang = true});
  Client c(60s);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto [holder, cancel_holder] = withTimeout(Context::background(), 20ms);
  auto reg = holder.onCancel([released] { released.wait(); });
  auto [ctx, cancel] = withTimeout(Context::background(), 60ms);
  std::this_thread::sleep_for(120ms);
  ASSERT_FALSE(ctx.done()) << "the timer was not held";
  auto r = c.Do(ctx, Request{.method = "GET", .url = srv.url() + "/hang"});
  release.set_value();
  cancel();
  cancel_holder();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  EXPECT_EQ(srv.count("GET", "/hang"), 0u);
}

TEST(HTTPClient, CancellingAbortsALongPoll) {
  FakeHTTPServer srv;
  srv.on("GET", "/v1/events", Reply{.hang = true});
  Client c(60s);
  auto [ctx, cancel] = withCancel(Context::background());
  auto fut = std::async(std::launch::async, [&, ctx = ctx] {
    return c.Do(ctx, Request{.method = "GET", .url = srv.url() + "/v1/events?after=0"});
  });
  // Cancel only once the request is in the server's hands.
  for (int i = 0; i < 500 && srv.count("GET", "/v1/events") == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(srv.count("GET", "/v1/events"), 1u);
  auto t0 = Clock::now();
  cancel();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready) << "a cancelled long poll kept running";
  auto latency = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
  RecordProperty("cancel_latency_us", static_cast<int>(latency.count()));
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().message();
}

TEST(HTTPClient, AlreadyCancelledContextSendsNothing) {
  FakeHTTPServer srv;
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  Client c(10s);
  auto r = c.Do(ctx, Request{.method = "GET", .url = srv.url() + "/x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  EXPECT_TRUE(srv.requests().empty());
}

TEST(HTTPClient, OnlyHTTPSchemes) {
  Client c(5s);
  auto r = c.Do(Context::background(), Request{.method = "GET", .url = "file:///etc/passwd"});
  ASSERT_FALSE(r);
}

}  // namespace
}  // namespace kep::http
