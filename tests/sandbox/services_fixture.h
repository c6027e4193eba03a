#pragma once

// The sandbox's Linear and GitHub stand-ins as a relay meets them: OAuth over real loopback
// HTTP, and a small webhook receiver that records what the sandbox sends it.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kep/base/text.h"
#include "sandbox_fixture.h"

namespace kep::sandbox::testing {

// A PKCE verifier and its S256 challenge, computed apart from the sandbox (Python's hashlib:
// base64url without padding of the verifier's SHA-256).
inline constexpr const char* kVerifier = "dBjftJeZ4CVP-mJ92K9qnSQ0oYwlM5IaDo1hKd2KqTo";
inline constexpr const char* kChallenge = "oXG3mAfjMgxar2RKz43IkKF8Vpt6ZdqFhl2HtmixK-k";
inline constexpr const char* kClientSecret = "sandbox-test-client-secret";
inline constexpr const char* kWebhookSecret = "sandbox-test-webhook-secret";

// One request the receiver got.
struct Received {
  std::string path, body;
  std::multimap<std::string, std::string, std::less<>> headers;
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (text::lower(k) == text::lower(name)) return v;
    }
    return "";
  }
  json payload() const { return json::parse(body, nullptr, false); }
};

// A loopback HTTP server standing for the relay's webhook routes: it keeps every request and
// answers `status`.
class Receiver {
 public:
  Receiver() {
    http_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Received r;
      r.path = req.path;
      r.body = req.body;
      for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
      std::lock_guard lock(mu_);
      got_.push_back(std::move(r));
      res.status = status_;
      res.set_content("{}", "application/json");
    });
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !http_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Receiver() {
    http_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void answer(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  std::vector<Received> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  httplib::Server http_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Received> got_;
  int status_ = 200;
  int port_ = 0;
};

struct Tokens {
  std::string access, refresh;
};

class ServicesTest : public SandboxTest {
 protected:
  void SetUp() override {
    options_.linearClientSecret = kClientSecret;
    options_.linearWebhookSecret = kWebhookSecret;
    SandboxTest::SetUp();
    // The sandbox's relay installed the app at the start; these tests install it themselves,
    // as a relay does, so they begin in a workspace without it.
    control("/sandbox/linear/uninstall");
  }

  static std::string redirectURI() { return "http://127.0.0.1:7870/linear/callback"; }

  // GET /linear/oauth/authorize with these parameters (not following the redirect).
  httplib::Result authorize(const std::map<std::string, std::string>& params) {
    std::string query;
    for (const auto& [k, v] : params) query += (query.empty() ? "?" : "&") + k + "=" + text::percentEncode(v);
    auto c = client();
    return c.Get(("/linear/oauth/authorize" + query).c_str());
  }
  static std::map<std::string, std::string> authorizeParams(bool as_app) {
    std::map<std::string, std::string> p = {{"client_id", "kep-sandbox"},
                                            {"redirect_uri", redirectURI()},
                                            {"response_type", "code"},
                                            {"scope", as_app ? "read,write,app:assignable,app:mentionable" : "read"},
                                            {"state", "state-123"},
                                            {"code_challenge", kChallenge},
                                            {"code_challenge_method", "S256"}};
    if (as_app) p["actor"] = "app";
    return p;
  }
  // A query parameter of a redirect's Location.
  static std::string locationParam(const std::string& location, const std::string& name) {
    const auto q = location.find('?');
    if (q == std::string::npos) return "";
    for (const std::string& part : text::split(location.substr(q + 1), "&")) {
      if (text::startsWith(part, name + "=")) return part.substr(name.size() + 1);
    }
    return "";
  }
  // The code of an approved authorization.
  std::string code(bool as_app) {
    auto res = authorize(authorizeParams(as_app));
    EXPECT_TRUE(res && res->status == 302);
    if (!res) return "";
    const std::string location = res->get_header_value("Location");
    EXPECT_TRUE(text::startsWith(location, redirectURI() + "?")) << location;
    EXPECT_EQ(locationParam(location, "state"), "state-123");
    return locationParam(location, "code");
  }

  Reply form(const std::string& path, const std::map<std::string, std::string>& fields) {
    std::string body;
    for (const auto& [k, v] : fields) body += (body.empty() ? "" : "&") + k + "=" + text::percentEncode(v);
    auto c = client();
    return reply(c.Post(path.c_str(), body, "application/x-www-form-urlencoded"));
  }
  Reply exchange(const std::string& auth_code, const std::string& verifier = kVerifier,
                 const std::string& secret = kClientSecret) {
    return form("/linear/oauth/token", {{"grant_type", "authorization_code"},
                                        {"code", auth_code},
                                        {"redirect_uri", redirectURI()},
                                        {"client_id", "kep-sandbox"},
                                        {"client_secret", secret},
                                        {"code_verifier", verifier}});
  }
  Reply refresh(const std::string& refresh_token, const std::string& secret = kClientSecret) {
    return form("/linear/oauth/token", {{"grant_type", "refresh_token"},
                                        {"refresh_token", refresh_token},
                                        {"client_id", "kep-sandbox"},
                                        {"client_secret", secret}});
  }
  // The app installed by an admin, as the relay's install page does it.
  Tokens install(bool as_app = true, const std::string& secret = kClientSecret) {
    Reply r = exchange(code(as_app), kVerifier, secret);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return {r.body.value("access_token", ""), r.body.value("refresh_token", "")};
  }
  // Linear's GraphQL endpoint with an OAuth token.
  Reply linear(const std::string& token, const std::string& query, const json& variables = json::object()) {
    return post("/linear/graphql", {{"query", query}, {"variables", variables}}, token);
  }
};

}  // namespace kep::sandbox::testing
