// The check against a scripted relay on loopback: one deadline for every call, so a relay that
// stalls turns each remaining call into its deadline error, printed in its place; and a
// registry that fails hands the Linear part the configured team.

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/http/fake_http_fixture.h"
#include "kep/cli/check.h"
#include "kep/store/store.h"
#include "support/temp_dir.h"

namespace kep::cli {
namespace {

using kep::testing::FakeHTTPServer;
using kep::testing::Reply;

constexpr const char* kDeadline = "context deadline exceeded";
// Long enough that the calls before the stall finish well inside it on a busy sanitizer build.
constexpr auto kShortDeadline = std::chrono::seconds(1);

// One expected output line: exactly `text`, or, for a call the deadline cut, `text` followed
// by an error that ends in the deadline's words.
struct Line {
  std::string text;
  bool deadline = false;
};

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

const std::vector<Line> kHookLines = {
    {".kep/setup          none"}, {".kep/teardown       none"}, {".kep/brief.md       none"},
    {".kep/bin            none"}, {".kep/allowed-tools  none"},
};

const Reply kMe = kep::testing::json(R"({"email":"ann@example.com","linearName":"Ann","linearId":"user-1"})");
const Reply kHang = Reply{.hang = true};

// A machine signed in to the relay at `url`, checking acme/app for team VEL.
struct SignedIn {
  explicit SignedIn(const std::string& url) : st(open(tmp / "state")), relay(url, "tok") {
    EXPECT_TRUE(st.Set("relay.token", "tok").has_value());
    cfg.Repo = tmp.path();
    cfg.RelayURL = url;
    cfg.GitHubRepo = "acme/app";
    cfg.LinearTeamKey = "VEL";
  }
  static store::Store open(const std::string& dir) {
    auto st = store::Store::Open(dir);
    if (!st) throw std::runtime_error(st.error().message());
    return std::move(*st);
  }
  kep::testing::TempDir tmp;
  store::Store st;
  config::Config cfg;
  relay::Client relay;
};

struct Case {
  const char* name;
  Reply me, repos, graphql;
  std::vector<Line> lines;  // before the hook lines
  size_t repos_calls, graphql_calls;
};

TEST(CheckDeadline, EveryCallAfterTheDeadlinePrintsItsError) {
  const std::string registered = R"({"repo":"acme/app","teams":["VEL","OPS"],"verified":true})";
  const Case cases[] = {
      {"relay stalls on who-am-I", kHang, kep::testing::json(registered), kHang, {{"Relay: ", true}}, 0, 0},
      {"registry stalls",
       kMe,
       kHang,
       kHang,
       {{"Relay: signed in as ann@example.com (Linear: Ann)"},
        {"Repo registry: ", true},
        {"Linear: ", true},  // the configured team, looked up for the fix
        {"Linear problems:"},
        {"- ", true}},
       1,
       0},
      {"Linear stalls on the first team",
       kMe,
       kep::testing::json(registered),
       kHang,
       {{"Relay: signed in as ann@example.com (Linear: Ann)"},
        {"Repo: acme/app builds for VEL, OPS; alias (none); default for no team; webhook verified"},
        {"Linear: ", true},
        {"Linear: ", true},
        {"Linear problems:"},
        {"- ", true},
        {"- ", true}},
       1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHTTPServer srv;
    srv.on("GET", "/v1/me", c.me);
    srv.on("POST", "/v1/repos", c.repos);
    srv.on("POST", "/v1/linear/graphql", c.graphql);
    srv.on("POST", "/v1/linear/setup", kep::testing::json(R"({"teams":[]})"));

    SignedIn in(srv.url());
    std::ostringstream out;
    auto r = check(Context::background(), in.cfg, in.st, in.relay, true, out, kShortDeadline);
    EXPECT_FALSE(r.has_value()) << "a check with problems fails";

    std::vector<Line> want = c.lines;
    want.insert(want.end(), kHookLines.begin(), kHookLines.end());
    const auto got = splitLines(out.str());
    // The local lines that follow the hooks (origin, agents, agent program) are tested elsewhere.
    ASSERT_GE(got.size(), want.size()) << out.str();
    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i].deadline) {
        EXPECT_EQ(got[i].rfind(want[i].text, 0), 0u) << got[i];
        EXPECT_TRUE(got[i].ends_with(kDeadline)) << got[i];
      } else {
        EXPECT_EQ(got[i], want[i].text);
      }
    }
    // Shared, not per call: once the deadline has passed nothing more reaches the relay.
    EXPECT_EQ(srv.count("GET", "/v1/me"), 1u);
    EXPECT_EQ(srv.count("POST", "/v1/repos"), c.repos_calls);
    EXPECT_EQ(srv.count("POST", "/v1/linear/graphql"), c.graphql_calls);
    EXPECT_EQ(srv.count("POST", "/v1/linear/setup"), 0u);
  }
}

// A registry that answers with an error still leaves the configured team to check: it is
// looked up (and, unknown to Linear, left out of the set-up).
TEST(CheckDeadline, FailedRegistryFallsBackToTheConfiguredTeam) {
  FakeHTTPServer srv;
  srv.on("GET", "/v1/me", kMe);
  srv.on("POST", "/v1/repos", kep::testing::json(R"({"error":"registry is down"})", 503));
  srv.on("POST", "/v1/linear/graphql", kep::testing::json(R"({"data":{"teams":{"nodes":[]}}})"));

  SignedIn in(srv.url());
  std::ostringstream out;
  EXPECT_FALSE(check(Context::background(), in.cfg, in.st, in.relay, true, out).has_value());
  std::string want =
      "Relay: signed in as ann@example.com (Linear: Ann)\n"
      "Repo registry: relay POST /v1/repos: registry is down\n"
      "Linear: team VEL is not visible to the app\n"
      "Linear problems:\n"
      "- team VEL is not visible to the app\n";
  for (const auto& l : kHookLines) want += l.text + "\n";
  EXPECT_EQ(out.str().substr(0, want.size()), want);
  EXPECT_EQ(srv.count("POST", "/v1/linear/setup"), 0u);
  EXPECT_EQ(in.st.Get("relay.linearId"), "user-1");
}

}  // namespace
}  // namespace kep::cli
