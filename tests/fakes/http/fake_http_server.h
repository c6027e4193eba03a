#pragma once

// A scripted HTTP server on 127.0.0.1 (a free port) for tests that need real HTTP.
//
//   kep::testing::FakeHTTPServer srv;
//   srv.on("POST", "/v1/device", {.status = 200, .body = R"({"deviceCode":"d"})"});
//   srv.on("GET", "/v1/events", [](const RecordedRequest& r) { return Reply{...}; });
//   ... point the client at srv.url() ...
//   EXPECT_EQ(srv.requests()[0].body, "{}");
//
// Routes match the method and the path without its query. A request with no route gets 404
// with {"error":"no route for <METHOD> <path>"}. Every request is recorded before it is
// answered, in arrival order, with its raw path and query, its headers and its body.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kep::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // as sent, percent-encoding and query included: "/v1/events?after=7"
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  int remote_port = 0;  // the client's port: equal ports mean a reused connection

  // Header lookup without regard to case.
  std::optional<std::string> header(const std::string& name) const;
  bool hasHeader(const std::string& name) const { return header(name).has_value(); }
  // The path without the query.
  std::string pathOnly() const;
};

// One scripted answer.
struct Reply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers{};  // extra response headers
  std::chrono::milliseconds delay{0};  // wait before answering (cut short when the server stops)
  bool hang = false;                   // never answer (until the server stops)
  // Announce the whole body's length but send only this many bytes, then close.
  std::optional<std::size_t> cut_after{};
  // Send this many bytes of the body, then hold the connection open (until the server stops).
  std::optional<std::size_t> stall_after{};
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeHTTPServer {
 public:
  // Binds 127.0.0.1 on a free port and starts serving on a background thread.
  FakeHTTPServer();
  // Releases hanging answers and stops.
  ~FakeHTTPServer();
  FakeHTTPServer(const FakeHTTPServer&) = delete;
  FakeHTTPServer& operator=(const FakeHTTPServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  int port() const;

  // Scripts an answer for method + path (later calls replace earlier ones for the same route).
  void on(const std::string& method, const std::string& path, Reply reply);
  void on(const std::string& method, const std::string& path, Handler handler);
  // Answers every request without a route.
  void fallback(Handler handler);

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // How many requests went to method + path (query ignored).
  std::size_t count(const std::string& method, const std::string& path) const;
  void clearRequests();

  // Stops serving now (hanging answers are released). Idempotent; the destructor calls it.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kep::testing
