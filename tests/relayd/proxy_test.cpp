// Linear for machines: the GraphQL and tool server proxies, team set-up and slice dispatch,
// as a kep machine uses them, and what a broken or hostile Linear or machine does to them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>

#include "kep/base/log.h"
#include "kep/base/text.h"
#include "relay/service/service.h"
#include "world.h"

namespace kep::relayd::testing {
namespace {

using namespace std::chrono_literals;

// One HTTP/1.1 connection to the relay, read as bytes arrive: what a streaming client sees.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
  }
  ~Raw() { close(); }
  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const std::string& method, const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
            const std::string& body = "") {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (method != "GET") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    std::size_t off = 0;
    while (off < req.size()) {
      const ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // Reads until `what` is among the bytes read since the last clear(); false when the
  // connection closed or 20 s passed first.
  bool readUntil(const std::string& what) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (got.find(what) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end || !readSome(end)) return got.find(what) != std::string::npos;
    }
    return true;
  }
  // Reads until the relay closes the connection; false when 20 s passed first.
  bool readToClose() {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (!readSome(end)) return closed_;
    }
    return false;
  }
  // A header of the answer read so far (the first of its name), or empty.
  std::string header(const std::string& name) const {
    const std::string head = text::lower(got.substr(0, got.find("\r\n\r\n")));
    const auto at = head.find("\r\n" + text::lower(name) + ":");
    if (at == std::string::npos) return {};
    const auto from = at + 3 + name.size();
    return std::string(text::trim(got.substr(from, head.find("\r\n", from) - from)));
  }
  int status() const { return got.size() > 12 ? std::atoi(got.substr(9, 3).c_str()) : 0; }
  void clear() { got.clear(); }
  std::string got;

 private:
  bool readSome(std::chrono::steady_clock::time_point end) {
    pollfd p{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(1, left.count()))) <= 0) return false;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool closed_ = false;
};

class Proxy : public RelayWorld {
 protected:
  void SetUp() override {
    kep::log::setSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    });
    RelayWorld::SetUp();
    stop();
    cfg_.poll_hold = std::chrono::milliseconds(50);
    start();
    install(bob());
    machine_ = signIn(bob());
    hello(machine_, "acme/app", "box-a", "VEL");
  }
  void TearDown() override {
    RelayWorld::TearDown();
    kep::log::setSink({});
    if (HasFailure()) {
      // What the relay said, for the failure's reader: the sink kept it from stderr.
      std::lock_guard lock(log_mu_);
      for (const auto& l : log_) std::fprintf(stderr, "%s\n", l.c_str());
    }
  }
  int port() const { return std::stoi(base_.substr(base_.rfind(':') + 1)); }
  // The lines logged with this tag since the last call.
  std::vector<std::string> logged(std::string_view tag) {
    std::lock_guard lock(log_mu_);
    std::vector<std::string> out;
    for (std::size_t i = log_seen_; i < log_.size(); ++i) {
      if (log_[i].find(tag) != std::string::npos) out.push_back(log_[i]);
    }
    log_seen_ = log_.size();
    return out;
  }
  Reply graphql(const std::string& query, const std::string& token = "") {
    return call("POST", "/v1/linear/graphql", token.empty() ? machine_ : token, json{{"query", query}, {"variables", json::object()}}.dump());
  }
  static std::string header(const Reply& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
      if (text::lower(k) == text::lower(name)) return v;
    }
    return {};
  }
  // Not one Linear call carried a machine's token: each one the app's, or a person's while
  // signing in.
  void expectOnlyLinearTokensUpstream() {
    for (const auto& a : linear_->authorizations()) {
      EXPECT_EQ(a.find(machine_), std::string::npos);
      EXPECT_TRUE(a.rfind("Bearer app-token-", 0) == 0 || a.rfind("Bearer user-token-", 0) == 0) << a;
    }
  }
  std::string machine_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::size_t log_seen_ = 0;
};

TEST_F(Proxy, AMachinesGraphqlCallGoesToLinearWithTheAppsTokenAndComesBackAsLinearAnsweredIt) {
  Reply r = graphql("query { viewer { id name } }");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["data"]["viewer"]["id"], "app-o-acme");
  EXPECT_EQ(r.body["data"]["viewer"]["organization"]["urlKey"], "acme");

  // Linear's rate-limit headers come along; its cookies and connection headers do not.
  linear_->overrideGraphql([](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-RateLimit-Requests-Limit", "5000");
    res.set_header("X-RateLimit-Requests-Remaining", "4999");
    res.set_header("X-RateLimit-Requests-Reset", "1765870000000");
    res.set_header("X-Complexity", "12");
    res.set_header("X-RateLimit-Complexity-Remaining", "2999988");
    res.set_header("Set-Cookie", "linear_session=secret");
    res.set_content(json{{"data", {{"echo", json::parse(req.body)["query"]}}}}.dump(), "application/json; charset=utf-8");
    return true;
  });
  const std::string odd = "query Q { issues(filter: { title: { contains: \"é\\u0000\" } }) { nodes { id } } }";
  r = graphql(odd);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["data"]["echo"], odd);  // the request reached Linear byte for byte
  EXPECT_EQ(header(r, "X-RateLimit-Requests-Limit"), "5000");
  EXPECT_EQ(header(r, "X-RateLimit-Requests-Remaining"), "4999");
  EXPECT_EQ(header(r, "X-RateLimit-Requests-Reset"), "1765870000000");
  EXPECT_EQ(header(r, "X-Complexity"), "12");
  EXPECT_EQ(header(r, "X-RateLimit-Complexity-Remaining"), "2999988");
  EXPECT_EQ(header(r, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(header(r, "Set-Cookie"), "");
  expectOnlyLinearTokensUpstream();
  EXPECT_TRUE(logged("[proxy]").empty());
  // Both calls are in the latency histogram; neither is an error.
  const std::string m = get("/metrics").raw;
  EXPECT_NE(m.find("\nkep_relay_linear_proxy_seconds_count 2\n"), std::string::npos) << m;
  EXPECT_EQ(m.find("kep_relay_linear_proxy_errors_total{"), std::string::npos) << m;
}

// What Linear (or a machine) does wrong, and what the machine sees: a status kep understands,
// Linear's own words where it had any, and one log line for every refusal.
TEST_F(Proxy, BrokenAndHostileAnswersAndRequestsEndInAClearStatusAndOneLogLine) {
  struct Sent {
    std::atomic<std::size_t> bytes{0};
    std::atomic<bool> over{false};
    std::atomic<bool> finished{false};  // the whole answer went out
  };
  auto huge = [](bool with_length, std::shared_ptr<Sent> sent) {
    return [with_length, sent](const httplib::Request&, httplib::Response& res) {
      constexpr std::size_t kSize = 50'000'000;
      auto chunk = std::make_shared<std::string>(1u << 20, ' ');
      auto write = [sent, chunk](std::size_t offset, httplib::DataSink& sink) {
        const std::size_t n = std::min(chunk->size(), kSize - offset);
        if (!sink.write(chunk->data(), n)) {
          sent->over = true;
          return false;
        }
        sent->bytes += n;
        if (offset + n >= kSize) {
          sent->over = sent->finished = true;
          sink.done();
        }
        return true;
      };
      if (with_length) {
        res.set_content_provider(kSize, "application/json",
                                 [write](std::size_t offset, std::size_t, httplib::DataSink& sink) { return write(offset, sink); });
      } else {
        res.set_chunked_content_provider("application/json", write);
      }
      return true;
    };
  };
  auto answer = [](int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return [status, body, headers](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      for (const auto& [k, v] : headers) res.set_header(k, v);
      res.set_content(body, "application/json");
      return true;
    };
  };
  const std::string limited =
      R"({"errors":[{"message":"Rate limit exceeded","extensions":{"code":"RATELIMITED"}}]})";
  auto with_length = std::make_shared<Sent>(), chunked = std::make_shared<Sent>();
  struct Case {
    std::string name;
    FakeLinear::Override upstream;  // empty: Linear answers as it does
    std::string body;               // what the machine sends
    int status;
    std::string answer;  // the whole body, or (for the relay's refusals) a piece of its error
    bool refused;        // the relay's own refusal (one [proxy] line, an `errors` list)
    bool reaches_linear;
  };
  const std::string ok_body = json{{"query", "query { viewer { id } }"}}.dump();
  const std::vector<Case> cases = {
      {"Linear fails", answer(500, "upstream exploded"), ok_body, 500, "upstream exploded", false, true},
      {"rate limited", answer(400, limited, {{"X-RateLimit-Requests-Remaining", "0"}, {"X-RateLimit-Requests-Reset", "1765870000000"}}),
       ok_body, 400, limited, false, true},
      {"50 MB with a length", huge(true, with_length), ok_body, 502, "Linear's answer is larger than 32 MiB", true, true},
      {"50 MB chunked", huge(false, chunked), ok_body, 502, "Linear's answer is larger than 32 MiB", true, true},
      {"Linear refuses the app", answer(403, R"({"errors":[{"message":"Forbidden"}]})"), ok_body, 502,
       "Linear refused the kep app's token (HTTP 403)", true, true},
      {"2 MiB request", {}, json{{"query", std::string(2u << 20, 'q')}}.dump(), 413, "larger than 1048576 bytes", false, false},
      {"not GraphQL", {}, "<html>", 400, "the body must be a GraphQL request", true, false},
      {"no query", {}, R"({"variables":{}})", 400, "the body must be a GraphQL request", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    linear_->overrideGraphql(c.upstream);
    const int before = linear_->graphqlCalls();
    logged("[proxy]");
    Reply r = call("POST", "/v1/linear/graphql", machine_, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 300);
    EXPECT_EQ(linear_->graphqlCalls() - before, c.reaches_linear ? 1 : 0);
    if (c.refused) {
      EXPECT_NE(r.body.value("error", "").find(c.answer), std::string::npos) << r.raw.substr(0, 300);
      EXPECT_EQ(r.body["errors"][0]["message"], r.body["error"]);  // kep's Linear client reads this one
      EXPECT_EQ(logged("[proxy]").size(), 1u);
    } else if (c.status == 413) {
      EXPECT_NE(r.raw.find(c.answer), std::string::npos) << r.raw;
    } else {
      EXPECT_EQ(r.raw, c.answer);  // as Linear said it
      auto lines = logged("[proxy]");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(std::to_string(c.status)), std::string::npos) << lines[0];
    }
  }
  EXPECT_EQ(header(call("POST", "/v1/linear/graphql", machine_, ok_body), "Content-Type"), "application/json");
  // The rate limit's headers came along (checked apart: the table's answer is the last one).
  linear_->overrideGraphql(answer(400, limited, {{"X-RateLimit-Requests-Remaining", "0"}}));
  Reply r = call("POST", "/v1/linear/graphql", machine_, ok_body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(header(r, "X-RateLimit-Requests-Remaining"), "0");
  // Neither 50 MB answer was read to its end: the relay hung up on Linear. How much the sender
  // got rid of before its write failed depends on the loopback's socket buffers (over 10 MB on
  // a busy machine), so what tells is that the write failed, not a byte count.
  for (const auto& sent : {with_length, chunked}) {
    EXPECT_TRUE(waitUntil([&] { return sent->over.load(); }));
    EXPECT_FALSE(sent->finished.load()) << sent->bytes.load() << " bytes sent";
    EXPECT_LT(sent->bytes.load(), 50'000'000u);
  }
  expectOnlyLinearTokensUpstream();
}

TEST_F(Proxy, ALinearThatNeverAnswersIsCutOffAtTheLimit) {
  stop();
  cfg_.linear_proxy_timeout = std::chrono::seconds(1);
  start();
  linear_->overrideGraphql([this](const httplib::Request&, httplib::Response& res) {
    linear_->waitForRelease(std::chrono::seconds(20));
    res.set_content("{}", "application/json");
    return true;
  });
  logged("[proxy]");
  Reply r = graphql("query { viewer { id } }");
  linear_->releaseAll();
  EXPECT_EQ(r.status, 504) << r.raw;
  EXPECT_EQ(r.body.value("error", ""), "Linear did not answer within 1s");
  EXPECT_EQ(logged("[proxy]").size(), 1u);
  // The relay itself goes on answering.
  linear_->overrideGraphql({});
  EXPECT_EQ(graphql("query { viewer { id } }").status, 200);
  // The call that got no answer is an error without a status.
  const std::string m = get("/metrics").raw;
  EXPECT_NE(m.find("\nkep_relay_linear_proxy_errors_total{status=\"none\"} 1\n"), std::string::npos) << m;
}

TEST_F(Proxy, TwentyCallsRacingATokenRefreshShareOneRefreshAndAllSucceed) {
  // The relay keeps the token it read for a while: Linear refusing it must still be noticed.
  ASSERT_EQ(graphql("query { viewer { id } }").status, 200);
  linear_->expireAccessTokens();
  const int before = linear_->refreshes();
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(std::async(std::launch::async, [this] { return graphql("query { viewer { id } }"); }));
  }
  for (auto& c : calls) {
    Reply r = c.get();
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["data"]["viewer"]["id"], "app-o-acme");
  }
  EXPECT_EQ(linear_->refreshes() - before, 1);
  // Every refused call carried the old app token, every retry the new one; none the machine's.
  for (const auto& a : linear_->authorizations()) EXPECT_EQ(a.find(machine_), std::string::npos);
}

TEST_F(Proxy, ToolServerSessionsPassBothWaysWithOnlyTheCredentialSwapped) {
  // The app's token has expired: the first call is refused, refreshed once and asked again.
  linear_->expireAccessTokens();
  const std::string auth = "Bearer " + machine_;
  const std::vector<std::pair<std::string, std::string>> base = {
      {"Authorization", auth}, {"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
  Raw c(port());
  ASSERT_TRUE(c.ok());
  c.send("POST", "/v1/linear/mcp", base,
         R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"claude","version":"1"}}})");
  ASSERT_TRUE(c.readUntil("\r\n0\r\n\r\n")) << c.got;
  EXPECT_EQ(c.status(), 200) << c.got;
  const std::string session = c.header("Mcp-Session-Id");
  EXPECT_EQ(session, "mcp-session-1");
  EXPECT_NE(c.got.find("\"serverInfo\""), std::string::npos);
  EXPECT_EQ(linear_->refreshes(), 1);

  auto with = [&](std::vector<std::pair<std::string, std::string>> h) {
    h.insert(h.begin(), base.begin(), base.end());
    h.emplace_back("Mcp-Session-Id", session);
    h.emplace_back("Mcp-Protocol-Version", "2025-06-18");
    return h;
  };
  c.clear();
  c.send("POST", "/v1/linear/mcp", with({}), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(c.readUntil("\r\n0\r\n\r\n") || c.readUntil("\r\n\r\n")) << c.got;
  EXPECT_EQ(c.status(), 202) << c.got;

  // A tool call answered as a stream: its first event reaches the machine while Linear still
  // holds the last one back.
  linear_->mcpStream(3, true, false);
  c.clear();
  c.send("POST", "/v1/linear/mcp", with({}), R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_issue","arguments":{"id":"VEL-1"}}})");
  ASSERT_TRUE(c.readUntil("\"progress\":2")) << c.got;
  EXPECT_EQ(c.status(), 200);
  EXPECT_EQ(c.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(c.got.find("\"result\""), std::string::npos);
  linear_->releaseAll();
  ASSERT_TRUE(c.readUntil("\r\n0\r\n\r\n")) << c.got;
  EXPECT_NE(c.got.find("event: message\nid: 3\ndata: {\"id\":2,\"jsonrpc\":\"2.0\",\"result\""), std::string::npos) << c.got;

  // The server's own stream: open until the machine leaves, which ends the call to Linear too.
  linear_->holdAgain();
  Raw news(port());
  news.send("GET", "/v1/linear/mcp", with({{"Last-Event-ID", "7"}}));
  ASSERT_TRUE(news.readUntil("notifications/tools/list_changed")) << news.got;
  news.close();
  EXPECT_TRUE(waitUntil([&] { return linear_->mcpStreamsLeft() == 1; }));

  c.clear();
  c.send("DELETE", "/v1/linear/mcp", with({}));
  ASSERT_TRUE(c.readUntil("\r\n\r\n"));
  EXPECT_EQ(c.status(), 200) << c.got;

  // What Linear saw: the protocol's headers as the machine sent them, the app's token.
  auto seen = linear_->mcpCalls();
  ASSERT_GE(seen.size(), 6u);  // the refused initialize, its retry, and five more
  for (const auto& one : seen) {
    EXPECT_EQ(one.headers.at("authorization").rfind("Bearer app-token-", 0), 0u);
    EXPECT_FALSE(one.headers.contains("accept-encoding"));
  }
  const auto& get = seen[seen.size() - 2];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.headers.at("mcp-session-id"), session);
  EXPECT_EQ(get.headers.at("mcp-protocol-version"), "2025-06-18");
  EXPECT_EQ(get.headers.at("last-event-id"), "7");
  EXPECT_EQ(get.headers.at("accept"), "application/json, text/event-stream");
  EXPECT_EQ(seen.back().method, "DELETE");
  expectOnlyLinearTokensUpstream();

  // Another session id is Linear's business: its 404 comes back as it is.
  Raw other(port());
  other.send("POST", "/v1/linear/mcp",
             {{"Authorization", auth}, {"Content-Type", "application/json"}, {"Mcp-Session-Id", "someone-elses"}},
             R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  ASSERT_TRUE(other.readUntil("Session not found")) << other.got;
  EXPECT_EQ(other.status(), 404);
  // A method the protocol has no use for.
  Raw put(port());
  put.send("PUT", "/v1/linear/mcp", {{"Authorization", auth}}, "{}");
  ASSERT_TRUE(put.readUntil("\r\n\r\n"));
  EXPECT_EQ(put.status(), 405) << put.got;
}

TEST_F(Proxy, AToolServerStreamCutHalfwayReachesTheMachineCutShort) {
  const std::vector<std::pair<std::string, std::string>> h = {
      {"Authorization", "Bearer " + machine_}, {"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
  Raw c(port());
  c.send("POST", "/v1/linear/mcp", h, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  ASSERT_TRUE(c.readUntil("\r\n0\r\n\r\n")) << c.got;
  const std::string session = c.header("Mcp-Session-Id");
  linear_->mcpStream(3, false, true);
  logged("[proxy]");
  Raw s(port());
  auto with_session = h;
  with_session.emplace_back("Mcp-Session-Id", session);
  s.send("POST", "/v1/linear/mcp", with_session, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{}})");
  EXPECT_TRUE(s.readToClose());
  EXPECT_EQ(s.status(), 200) << s.got;
  EXPECT_NE(s.got.find("\"progress\":1"), std::string::npos) << s.got;
  // No final chunk: the machine knows the answer is incomplete.
  EXPECT_EQ(s.got.find("\r\n0\r\n\r\n"), std::string::npos) << s.got;
  EXPECT_TRUE(waitUntil([&] { return logged("[proxy]").size() == 1; }));
  // Nothing else was hurt.
  linear_->mcpStream(1, false, false);
  Raw again(port());
  again.send("POST", "/v1/linear/mcp", with_session, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{}})");
  EXPECT_TRUE(again.readUntil("\r\n0\r\n\r\n")) << again.got;
  EXPECT_EQ(graphql("query { viewer { id } }").status, 200);
}

TEST_F(Proxy, ADispatchedSliceIsRoutedLikeADelegationWithoutASession) {
  EXPECT_EQ(call("GET", "/v1/events?after=0", machine_).status, 200);  // box-a is online
  const std::string api = signIn(ann());
  hello(api, "acme/api", "box-b", "API");
  ASSERT_EQ(call("POST", "/v1/repos", api, R"({"repo":"acme/api","alias":"api","teams":["API"],"defaultFor":["API"]})").status, 200);
  ASSERT_EQ(call("POST", "/v1/repos", machine_, R"({"repo":"acme/web","alias":"web","teams":["WEB"],"defaultFor":["WEB"]})").status, 200);
  linear_->addIssue("i-5", "VEL-5", "VEL");
  linear_->addIssue("i-6", "VEL-6", "VEL", {"repo/api"});
  linear_->addIssue("i-7", "WEB-7", "WEB");
  linear_->addIssue("i-8", "OPS-8", "OPS");
  struct Case {
    std::string ref, status, repo, message;
  };
  const std::vector<Case> cases = {
      {"VEL-5", "dispatched", "acme/app", "VEL-5 goes to box-a (acme/app, "},
      {"VEL-6", "dispatched", "acme/api", "VEL-6 goes to box-b (acme/api, label repo/api)."},
      {"WEB-7", "dispatched", "acme/web", "WEB-7 goes to acme/web (default for WEB): it starts when a machine of it connects."},
      {"OPS-8", "unresolved", "", "OPS-8: No repository builds team OPS yet."},
      {"VEL-404", "unresolved", "", "VEL-404: Linear has no issue VEL-404 the kep app can see (Entity not found)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    Reply r = call("POST", "/v1/dispatch/" + c.ref, machine_, "{}");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body.value("ref", ""), c.ref);
    EXPECT_EQ(r.body.value("status", ""), c.status);
    EXPECT_EQ(r.body.value("repo", ""), c.repo);
    EXPECT_EQ(r.body.value("message", "").rfind(c.message, 0), 0u) << r.body.value("message", "");
  }
  // The delegations, without an agent session, each to its machine, which holds the lease.
  auto a = eventsOf(machine_), b = eventsOf(api);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["kind"], "delegated");
  EXPECT_EQ(a[0]["issue"], "VEL-5");
  EXPECT_EQ(a[0]["issueId"], "i-5");
  EXPECT_FALSE(a[0].contains("agentSessionId"));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["issue"], "VEL-6");
  auto leases = relay_->service().store().leases(0);
  ASSERT_TRUE(leases.has_value());
  std::map<std::string, std::string> held;
  for (const auto& l : *leases) held[l.ref] = l.machine_name;
  EXPECT_EQ(held, (std::map<std::string, std::string>{{"VEL-5", "box-a"}, {"VEL-6", "box-b"}}));
  // WEB-7 waited for acme/web's first machine.
  const std::string web = signIn(ann());
  hello(web, "acme/web", "box-w", "WEB");
  auto w = eventsOf(web);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["issue"], "WEB-7");
  // A ref that is no issue identifier still answers in words; Linear unreachable is a 502.
  EXPECT_EQ(call("POST", "/v1/dispatch/%2F..%2Fx", machine_, "{}").body.value("status", ""), "unresolved");
  linear_->overrideGraphql([](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    return true;
  });
  Reply down = call("POST", "/v1/dispatch/VEL-5", machine_, "{}");
  EXPECT_EQ(down.status, 502);
  EXPECT_NE(down.body.value("error", "").find("reading VEL-5 from Linear"), std::string::npos) << down.raw;
}

TEST_F(Proxy, TeamSetupCreatesWhatIsMissingAndReportsEveryTeam) {
  using S = std::tuple<std::string, std::string, double>;
  linear_->addTeam("t-full", "FULL",
                   {S{"Backlog", "backlog", 0}, S{"Todo", "unstarted", 1}, S{"In Progress", "started", 2},
                    S{"In Review", "started", 3}, S{"In PR", "started", 4}, S{"Done", "completed", 5}});
  linear_->addTeam("t-gaps", "GAPS",
                   {S{"Backlog", "backlog", 0}, S{"Todo", "unstarted", 1}, S{"In progress", "started", 1.5},
                    S{"In Progress", "started", 2}, S{"Done", "completed", 10}});
  linear_->addTeam("t-lock", "LOCK", {S{"Backlog", "backlog", 0}});
  linear_->lockTeam("t-lock");
  for (const char* l : {"qa-passed", "changes-requested", "needs-input"}) linear_->addLabel(l);
  linear_->addLabel("conflicts", "t-other");  // another team's: not this one's
  linear_->refuseWorkspaceLabels(true);

  Reply r = call("POST", "/v1/linear/setup", machine_, R"({"teamIds":["t-full","t-gaps","t-lock","t-nope"]})");
  ASSERT_EQ(r.status, 200) << r.raw;
  const json& teams = r.body["teams"];
  ASSERT_EQ(teams.size(), 4u) << r.raw;
  auto list = [](const json& j) {
    std::vector<std::string> v;
    if (j.is_array()) for (const auto& x : j) v.push_back(x.get<std::string>());
    return v;
  };
  using V = std::vector<std::string>;
  // A team with everything: nothing done.
  EXPECT_EQ(teams[0]["team"], "FULL");
  EXPECT_EQ(teams[0]["teamId"], "t-full");
  EXPECT_EQ(list(teams[0]["created"]), V{"label conflicts"});
  EXPECT_EQ(list(teams[0]["missing"]), V{});
  EXPECT_FALSE(teams[0].contains("error"));
  // The gaps filled between their neighbours, and the label this team lacked made its own.
  EXPECT_EQ(teams[1]["team"], "GAPS");
  EXPECT_EQ(list(teams[1]["created"]), (V{"state In Review", "state In PR", "label conflicts"}));
  EXPECT_EQ(list(teams[1]["missing"]), V{});
  EXPECT_EQ(list(teams[1]["states"]), (V{"Backlog", "Todo", "In progress", "In Progress", "Done"}));
  EXPECT_EQ(linear_->teamStates("t-gaps"), (V{"Backlog", "Todo", "In progress", "In Progress", "In Review", "In PR", "Done"}));
  std::map<std::string, double> placed;
  for (const auto& in : linear_->stateCreates()) {
    if (in.value("teamId", "") == "t-gaps") placed[in.value("name", "")] = in.value("position", -1.0);
  }
  EXPECT_EQ(placed, (std::map<std::string, double>{{"In Review", 6}, {"In PR", 8}}));
  // A team the app may not change: what is missing, and why.
  EXPECT_EQ(teams[2]["team"], "LOCK");
  EXPECT_EQ(list(teams[2]["missing"]),
            (V{"state Todo", "state In Progress", "state In Review", "state In PR", "state Done"}));
  EXPECT_EQ(teams[2]["error"], "state Todo: You don't have permission to create workflow states");
  // A team the app cannot see at all.
  EXPECT_EQ(teams[3]["team"], "");
  EXPECT_EQ(list(teams[3]["missing"]).size(), 10u);
  EXPECT_EQ(teams[3]["error"], "the kep app can't see team t-nope");
  // The labels: each team that lacked one got a team label, once.
  V labels = linear_->labels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "conflicts@t-gaps"), 1);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "conflicts@t-full"), 1);
  // Bad requests.
  EXPECT_EQ(call("POST", "/v1/linear/setup", machine_, R"({"teamIds":"t-full"})").status, 400);
  EXPECT_EQ(call("POST", "/v1/linear/setup", machine_, R"({"teamIds":["a\u0001b"]})").status, 400);
  expectOnlyLinearTokensUpstream();
}

}  // namespace
}  // namespace kep::relayd::testing
