// A relay (or a configuration) that does not play fair: secrets in broken answers, escape
// sequences and line feeds in texts we print, tokens that would inject headers, passwords in
// the relay URL.

#include <gtest/gtest.h>

#include <sstream>

#include "fakes/http/fake_http_fixture.h"
#include "kep/cli/account_cmds.h"
#include "kep/relay/client.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace kep::relay {
namespace {

using namespace kep::testing;

constexpr const char* kSecret = "tok-SECRET-0123456789";

TEST(HostileRelay, BrokenJSONNeverEchoesTheAnswer) {
  struct Case {
    std::string name, body;
  } cases[] = {
      {"cut inside the token", std::string(R"({"status":"approved","token":")") + kSecret},
      {"bad literal after the token", std::string(R"({"status":"approved","token":")") + kSecret + R"(" x})"},
      {"token as a bare word", std::string(R"({"status":"approved","token":)") + kSecret + "}"},
  };
  for (const auto& tc : cases) {
    FakeHTTPServer srv;
    srv.on("POST", "/v1/device", json(R"({"deviceCode":"dc","userCode":"U","verificationUrl":"https://r/d","interval":0,"expiresIn":60})"));
    srv.on("POST", "/v1/device/token", json(tc.body));
    Client c(srv.url(), "");
    c.setMinPollInterval(1ms);
    auto r = c.Login(Context::background(), nullptr);
    ASSERT_FALSE(r) << tc.name;
    const std::string& msg = r.error().message();
    EXPECT_TRUE(msg.starts_with("parsing JSON: parse error at line 1, column ")) << tc.name << ": " << msg;
    EXPECT_EQ(msg.find("SECRET"), std::string::npos) << tc.name << ": " << msg;
    EXPECT_EQ(msg.find("last read"), std::string::npos) << tc.name << ": " << msg;
  }
}

TEST(HostileRelay, ErrorMemberIsEscapedOntoOneLine) {
  FakeHTTPServer srv;
  srv.on("POST", "/v1/leases/VEL-1", json("{\"error\":\"no lease\\nkep: forged line\\u001b[2J\"}", 409));
  Client c(srv.url(), "tok");
  auto r = c.Claim(Context::background(), "VEL-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(relay POST /v1/leases/VEL-1: no lease\nkep: forged line\x1b[2J)");
}

TEST(HostileRelay, OnlySaneTokensAreAcceptedOrSent) {
  struct Case {
    std::string name, token;
    bool valid;
  } cases[] = {
      {"ordinary", "rt_live_0123-abc.DEF~+/=", true},
      {"longest", std::string(kMaxTokenLength, 'a'), true},
      {"CR LF header", "tok\r\nX-Injected: 1", false},
      {"space", "tok en", false},
      {"tab", "tok\ten", false},
      {"non-ASCII", "tök", false},
      {"DEL", "tok\x7f", false},
      {"too long", std::string(kMaxTokenLength + 1, 'a'), false},
      {"empty", "", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(isValidToken(tc.token), tc.valid) << tc.name;

  // Offered by the relay at sign-in: refused as a relay error, never stored or shown.
  for (const auto& tc : cases) {
    if (tc.valid || tc.token.empty()) continue;
    FakeHTTPServer srv;
    srv.on("POST", "/v1/device", json(R"({"deviceCode":"dc","userCode":"U","verificationUrl":"https://r/d","interval":0,"expiresIn":60})"));
    protocol::ordered_json answer{{"status", "approved"}, {"token", tc.token}};
    srv.on("POST", "/v1/device/token", json(answer.dump(-1, ' ', false, protocol::ordered_json::error_handler_t::replace)));
    Client c(srv.url(), "");
    c.setMinPollInterval(1ms);
    auto r = c.Login(Context::background(), nullptr);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(r.error().message().starts_with("the relay sent a malformed token (")) << r.error().message();
    EXPECT_EQ(r.error().message().find(tc.token), std::string::npos) << r.error().message();
  }

  // Already stored (by an older kep): refused before anything is sent.
  FakeHTTPServer srv;
  srv.on("GET", "/v1/me", json(R"({"email":"a@b"})"));
  Client c(srv.url(), "tok\r\nX-Injected: 1");
  auto r = c.GetMe(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the stored relay token is malformed: run `kep login`");
  EXPECT_TRUE(srv.requests().empty());
}

TEST(HostileRelay, PasswordInTheRelayURLIsNeverShown) {
  int port;
  {
    FakeHTTPServer gone;
    port = gone.port();
  }
  Client c("http://bob:hunter2@127.0.0.1:" + std::to_string(port), "tok");
  auto r = c.GetMe(Context::background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Get \"http://bob:***@127.0.0.1:" + std::to_string(port) + "/v1/me\": "))
      << r.error().message();
  EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos);

  FakeHTTPServer srv;
  srv.on("GET", "/v1/me", json(R"({"email":"ann@acme.test","tenant":"acme","linearName":"Ann"})"));
  config::Config cfg;
  cfg.RelayURL = "http://bob:hunter2@127.0.0.1:" + std::to_string(srv.port());
  Client live(cfg.RelayURL, "tok");
  std::ostringstream out;
  ASSERT_TRUE(cli::whoami(Context::background(), cfg, live, out));
  EXPECT_EQ(out.str(), "ann@acme.test in acme (Linear: Ann) on http://bob:***@127.0.0.1:" + std::to_string(srv.port()) + "\n");
}

// Texts from the relay that we print: nothing in them can drive the terminal.
TEST(HostileRelay, PrintedRelayTextsAreEscaped) {
  kep::testing::TempDir dir;
  auto st = store::Store::Open(dir / "state");
  ASSERT_TRUE(st) << st.error().message();
  FakeHTTPServer srv;
  srv.on("POST", "/v1/device",
         json(R"({"deviceCode":"dc","userCode":"AB\u001b]0;pwned\u0007","verificationUrl":"https://r/d\u001b[2J\nkep: fake","interval":0,"expiresIn":60})"));
  srv.on("POST", "/v1/device/token",
         json(R"({"status":"approved","token":"good-token","me":{"email":"a@b\r\u001b[1A","tenant":"acme\t","linearName":"Ann"}})"));
  Client c(srv.url(), "");
  c.setMinPollInterval(1ms);
  std::ostringstream out;
  ASSERT_TRUE(cli::login(Context::background(), *st, c, out));
  EXPECT_EQ(out.str(),
            "\n  Open https://r/d\\x1b[2J\\nkep: fake\n  and confirm the code AB\\x1b]0;pwned\\a\n\n"
            "  Waiting for you to sign in…\n  ✓ Signed in as a@b\\r\\x1b[1A in acme\\t (Linear: Ann)\n");
  // What is stored stays as it came.
  EXPECT_EQ(st->Get("relay.email"), "a@b\r\x1b[1A");
}

}  // namespace
}  // namespace kep::relay
