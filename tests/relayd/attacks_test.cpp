// Bad input and attacks: each refused with a clear status, nothing crashes, nothing leaks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "world.h"

namespace kep::relayd::testing {
namespace {

class Attacks : public RelayWorld {
 protected:
  void SetUp() override {
    RelayWorld::SetUp();
    install(bob());
    token_ = signIn(bob());
    hello(token_, "acme/app", "box-a", "VEL");
  }
  int port() const { return std::stoi(base_.substr(base_.rfind(':') + 1)); }
  // A raw connection to the relay; -1 on failure.
  int connectRaw() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  std::string token_;
};

TEST_F(Attacks, BadTokensOnEveryRoute) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/v1/me"},           {"POST", "/v1/hello"},       {"POST", "/v1/logout"},
      {"GET", "/v1/events?after=0"}, {"POST", "/v1/leases/VEL-1"}, {"DELETE", "/v1/leases/VEL-1"},
      {"GET", "/v1/repos"},        {"POST", "/v1/repos"},       {"POST", "/v1/status"},
      {"POST", "/v1/dispatch/VEL-1"}, {"POST", "/v1/linear/graphql"}};
  const std::string revoked = signIn(ann());
  ASSERT_EQ(call("POST", "/v1/logout", revoked, "{}").status, 200);
  const std::vector<std::string> tokens = {"", "nope", std::string(64, 'f'), token_.substr(0, 63), token_ + "0",
                                           std::string(10000, 'a'), "UPPER" + token_.substr(5), revoked};
  for (const auto& [method, path] : routes) {
    for (const auto& t : tokens) {
      Reply r = call(method, path, t, "{}");
      EXPECT_EQ(r.status, 401) << method << " " << path << " with a token of " << t.size();
      EXPECT_TRUE(r.body.is_object() && r.body["error"].is_string()) << r.raw;
    }
  }
  EXPECT_EQ(call("GET", "/v1/me", token_).status, 200);
}

TEST_F(Attacks, BadCursorsRefsAndBodies) {
  for (const char* after : {"-1", "abc", "99999999999999999999999", "1.5", "+3", ""}) {
    Reply r = call("GET", std::string("/v1/events?after=") + after, token_);
    if (std::string(after).empty()) continue;  // an empty cursor reads as 0 elsewhere: not asserted here
    EXPECT_EQ(r.status, 400) << after;
    EXPECT_EQ(r.body["error"], "after must be a whole number, 0 or more") << after;
  }
  // Refs: a slash (encoded) or dots are opaque keys; NUL, control characters and 10 KiB are refused.
  EXPECT_EQ(call("POST", "/v1/leases/..%2F..%2Fetc", token_, "{}").body["granted"], true);
  EXPECT_EQ(call("POST", "/v1/leases/..", token_, "{}").status, 200);
  EXPECT_EQ(call("POST", "/v1/leases/VEL-1/extra", token_, "{}").status, 404);
  EXPECT_EQ(call("POST", "/v1/leases/VEL%00-1", token_, "{}").status, 400);
  EXPECT_EQ(call("POST", "/v1/leases/VEL%0a1", token_, "{}").status, 400);
  EXPECT_EQ(call("POST", "/v1/leases/%ZZ", token_, "{}").status, 400);
  EXPECT_EQ(call("POST", "/v1/leases/" + std::string(10 * 1024, 'A'), token_, "{}").status, 400);
  EXPECT_EQ(call("POST", "/v1/leases/" + std::string(20 * 1024, 'A'), token_, "{}").status, 431);

  Reply big = call("POST", "/v1/hello", token_, std::string(2 << 20, ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_NE(big.raw.find("larger than 1048576 bytes"), std::string::npos);
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/v1/hello", "{not json"}, {"/v1/hello", "[1,2]"}, {"/v1/hello", R"({"repo": 7})"},
           {"/v1/hello", R"({"repo": "../etc"})"}, {"/v1/hello", R"({"repo":"a/b","machine":"x\u001b[2J"})"},
           {"/v1/repos", R"({"repo": "a/b", "teams": "VEL"})"}, {"/v1/repos", R"({"repo": "a/b", "teams": ["../x"]})"},
           {"/v1/repos", "{}"}, {"/v1/status", R"({"jobs": {}})"}, {"/v1/device/token", "{}"},
           {"/v1/device/token", R"({"deviceCode": 5})"}, {"/v1/device/token", "nope"}}) {
    Reply r = call("POST", path, path == "/v1/device/token" ? "" : token_, body);
    EXPECT_EQ(r.status, 400) << path << " " << body << ": " << r.raw;
    EXPECT_TRUE(r.body["error"].is_string()) << r.raw;
  }
  EXPECT_EQ(call("GET", "/v1/me", token_).body["machine"], "box-a");  // nothing changed
}

TEST_F(Attacks, SlowClientIsCutOffAndIdleConnectionsHoldNothing) {
  stop();
  cfg_.header_timeout = std::chrono::milliseconds(600);
  start();
  // One header byte at a time, slower than the header time-out allows: the relay hangs up.
  int fd = connectRaw();
  ASSERT_GE(fd, 0);
  const std::string req = "GET /v1/me HTTP/1.1\r\nHost: x\r\n";
  bool closed = false;
  for (std::size_t i = 0; i < req.size() && !closed; ++i) {
    if (::send(fd, &req[i], 1, MSG_NOSIGNAL) < 0) closed = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (n == 0) closed = true;
  }
  if (!closed) {
    char c;
    closed = ::recv(fd, &c, 1, 0) == 0;  // blocks until the relay closes (bounded by SO_RCVTIMEO)
  }
  ::close(fd);
  EXPECT_TRUE(closed);

  // 1,000 connections opened and left idle: the relay keeps answering.
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int c = connectRaw();
    if (c < 0) break;
    idle.push_back(c);
  }
  EXPECT_EQ(idle.size(), 1000u);
  Reply me = call("GET", "/v1/me", token_);
  EXPECT_EQ(me.status, 200);
  for (int c : idle) ::close(c);
  EXPECT_TRUE(waitUntil([&] { return call("GET", "/healthz", "").status == 200; }));
}

TEST_F(Attacks, KeepAliveServesManyRequestsOnOneConnection) {
  int fd = connectRaw();
  ASSERT_GE(fd, 0);
  std::string one = "GET /v1/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
  std::string all;
  for (int i = 0; i < 3; ++i) all += one;
  ASSERT_EQ(::send(fd, all.data(), all.size(), MSG_NOSIGNAL), static_cast<ssize_t>(all.size()));
  std::string got;
  char buf[4096];
  while (std::count(got.begin(), got.end(), '}') < 3) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t oks = 0;
  for (std::size_t pos = 0; (pos = got.find("HTTP/1.1 200 OK", pos)) != std::string::npos; ++pos) ++oks;
  EXPECT_EQ(oks, 3u) << got;
}

}  // namespace
}  // namespace kep::relayd::testing
