#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fakes/http/fake_http_server.h"
#include "kep/base/fs.h"
#include "kep/github/client.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace kep::github {
namespace {

using nlohmann::json;
using kep::testing::FakeHTTPServer;
using kep::testing::RecordedRequest;
using kep::testing::Reply;

constexpr const char* kToken = "ghp_configuredSecret123";

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class GitHubTest : public ::testing::Test {
 protected:
  GitHubTest()
      : api_env_("KEP_GITHUB_API_URL", srv.url()),
        path_env_("PATH", std::filesystem::path(kep::testing::paths::kFakeGh).parent_path().string() + ":" +
                              (std::getenv("PATH") ? std::getenv("PATH") : "")),
        gh_env_("FAKE_GH_DIR", gh.path()) {}

  std::unique_ptr<Client> makeClient(const std::string& token) {
    config::Config cfg;
    cfg.GitHubRepo = "acme/app";
    cfg.GitHubToken = token;
    auto c = std::make_unique<Client>(cfg, std::chrono::seconds(5));
    c->recheck_interval = std::chrono::milliseconds(1);
    return c;
  }

  // The argument lists gh was run with.
  std::vector<std::string> ghCalls() const {
    auto content = fs::readFile(gh / "calls");
    if (!content) return {};
    std::vector<std::string> out;
    std::istringstream in(*content);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  static Reply pr(int number, json mergeable, const std::string& state) {
    return Reply{.body = json{{"number", number},
                              {"html_url", "https://github.com/acme/app/pull/" + std::to_string(number)},
                              {"head", {{"ref", "kep/vel-12"}}},
                              {"mergeable", mergeable},
                              {"mergeable_state", state}}
                             .dump()};
  }

  Context ctx = Context::background();
  FakeHTTPServer srv;
  kep::testing::TempDir gh;

 private:
  ScopedEnv api_env_;
  ScopedEnv path_env_;
  ScopedEnv gh_env_;
};

TEST_F(GitHubTest, ConfiguredTokenIsUsedAndGhNeverRuns) {
  srv.on("GET", "/repos/acme/app/pulls/7", pr(7, true, "clean"));
  auto client = makeClient(kToken);
  auto got = client->PR(ctx, 7);
  ASSERT_TRUE(got) << got.error().message();
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/repos/acme/app/pulls/7");
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(reqs[0].header("Accept"), "application/vnd.github+json");
  EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));
  EXPECT_TRUE(ghCalls().empty());
}

TEST_F(GitHubTest, GhTokenIsAskedForTheOwnerOnceAndTrimmed) {
  gh.write("stdout", "  gho_fromGh456\n");
  auto client = makeClient("");
  EXPECT_EQ(client->Token(ctx).value(), "gho_fromGh456");
  EXPECT_EQ(client->Token(ctx).value(), "gho_fromGh456");
  EXPECT_EQ(ghCalls(), (std::vector<std::string>{"auth\ttoken\t--user\tacme"}));
}

TEST_F(GitHubTest, GhFailureIsNotCached) {
  gh.write("exit", "1");
  gh.write("stderr", "no oauth token found for github.com account acme\n");
  auto client = makeClient("");
  auto first = client->Token(ctx);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with("no GITHUB_TOKEN and no gh login for acme: gh auth token --user acme"))
      << first.error().message();
  EXPECT_NE(first.error().message().find("no oauth token found"), std::string::npos);

  std::remove((gh / "exit").c_str());
  std::remove((gh / "stderr").c_str());
  gh.write("stdout", "gho_later\n");
  EXPECT_EQ(client->Token(ctx).value(), "gho_later");
  EXPECT_EQ(ghCalls().size(), 2u);
}

TEST_F(GitHubTest, GhMissingOrSilentIsAnError) {
  auto client = makeClient("");
  {
    ScopedEnv empty_path("PATH", gh.path());  // no gh anywhere
    auto r = client->Token(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("no GITHUB_TOKEN and no gh login for acme: ")) << r.error().message();
  }
  auto silent = client->Token(ctx);  // gh succeeds but prints nothing
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "no GITHUB_TOKEN and no gh login for acme: gh auth token printed no token");
}

TEST_F(GitHubTest, OpenPRTakesTheFirstListedPullRequest) {
  srv.on("GET", "/repos/acme/app/pulls", Reply{.body = R"([{"number":12},{"number":9}])"});
  srv.on("GET", "/repos/acme/app/pulls/12", pr(12, false, "dirty"));
  auto client = makeClient(kToken);
  auto got = client->OpenPR(ctx, "kep/vel-12");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Number, 12);
  EXPECT_EQ((*got)->URL, "https://github.com/acme/app/pull/12");
  EXPECT_EQ((*got)->Branch, "kep/vel-12");
  EXPECT_EQ(srv.requests().at(0).path, "/repos/acme/app/pulls?state=open&head=acme:kep/vel-12");
}

TEST_F(GitHubTest, OpenPRWithNoneListedIsNoneWithoutError) {
  srv.on("GET", "/repos/acme/app/pulls", Reply{.body = "[]"});
  auto client = makeClient(kToken);
  auto got = client->OpenPR(ctx, "kep/vel-12");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(GitHubTest, BranchCannotAddQueryParameters) {
  srv.on("GET", "/repos/acme/app/pulls", Reply{.body = "[]"});
  auto client = makeClient(kToken);
  ASSERT_TRUE(client->OpenPR(ctx, "x&state=closed#y"));
  EXPECT_EQ(srv.requests().at(0).path, "/repos/acme/app/pulls?state=open&head=acme:x%26state%3Dclosed%23y");
}

TEST_F(GitHubTest, NonOKAnswerNamesThePathAsRequested) {
  srv.on("GET", "/repos/acme/app/pulls", Reply{.status = 404, .body = R"({"message":"Not Found"})"});
  auto client = makeClient(kToken);
  auto got = client->OpenPR(ctx, "kep/vel-12");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "github GET repos/acme/app/pulls?state=open&head=acme:kep/vel-12: HTTP 404");
  EXPECT_EQ(got.error().message().find(kToken), std::string::npos);
}

TEST_F(GitHubTest, BadAnswersAreErrors) {
  auto client = makeClient(kToken);
  srv.on("GET", "/repos/acme/app/pulls/1", Reply{.body = "<html>"});
  srv.on("GET", "/repos/acme/app/pulls/2", Reply{.body = R"({"number":"two"})"});
  srv.on("GET", "/repos/acme/app/pulls", Reply{.body = R"({"message":"odd"})"});
  srv.on("GET", "/repos/acme/app/pulls/4", Reply{.body = R"({"number":1e300})"});
  auto r1 = client->PR(ctx, 1);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().message().starts_with("github GET repos/acme/app/pulls/1: decoding the answer: parse error"))
      << r1.error().message();
  auto r2 = client->PR(ctx, 2);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(),
            "github GET repos/acme/app/pulls/2: decoding the answer: member \"number\": expected an integer, found a string");
  auto r4 = client->PR(ctx, 4);
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error().message(),
            "github GET repos/acme/app/pulls/4: decoding the answer: member \"number\": expected an integer, found a number");
  auto r3 = client->OpenPR(ctx, "b");
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(),
            "github GET repos/acme/app/pulls?state=open&head=acme:b: decoding the answer: expected a list of pull "
            "requests, found an object");
}

struct MergeCase {
  json mergeable;
  std::string state;
  std::optional<bool> want;
};

TEST_F(GitHubTest, ConflictingFollowsMergeableAndDirtyState) {
  const MergeCase cases[] = {
      {nullptr, "unknown", std::nullopt}, {false, "clean", true},   {false, "dirty", true},
      {true, "dirty", true},              {true, "clean", false},   {true, "unstable", false},
      {true, "blocked", false},           {true, "Dirty", false},
  };
  auto client = makeClient(kToken);
  for (const auto& c : cases) {
    srv.on("GET", "/repos/acme/app/pulls/3", pr(3, c.mergeable, c.state));
    auto got = client->PR(ctx, 3);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Conflicting, c.want) << c.mergeable << " " << c.state;
  }
}

TEST_F(GitHubTest, ConflictingWaitsForMergeability) {
  int reads = 0;
  srv.on("GET", "/repos/acme/app/pulls", Reply{.body = R"([{"number":5}])"});
  srv.on("GET", "/repos/acme/app/pulls/5", [&reads](const RecordedRequest&) {
    ++reads;
    return reads < 3 ? pr(5, nullptr, "unknown") : pr(5, false, "dirty");
  });
  auto client = makeClient(kToken);
  auto got = client->Conflicting(ctx, "kep/vel-12");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Conflicting);
  ASSERT_TRUE(got->PR.has_value());
  EXPECT_EQ(got->PR->Number, 5);
  EXPECT_EQ(srv.count("GET", "/repos/acme/app/pulls/5"), 3u);
}

TEST_F(GitHubTest, ConflictingGivesUpAfterTwelveRereads) {
  srv.on("GET", "/repos/acme/app/pulls", Reply{.body = R"([{"number":5}])"});
  srv.on("GET", "/repos/acme/app/pulls/5", pr(5, nullptr, "unknown"));
  auto client = makeClient(kToken);
  auto got = client->Conflicting(ctx, "kep/vel-12");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->Conflicting);
  ASSERT_TRUE(got->PR.has_value());
  EXPECT_FALSE(got->PR->Conflicting.has_value());
  EXPECT_EQ(srv.count("GET", "/repos/acme/app/pulls/5"), 13u);  // the first read and 12 re-reads
}

TEST_F(GitHubTest, ConflictingWithoutPullRequestIsNone) {
  srv.on("GET", "/repos/acme/app/pulls", Reply{.body = "[]"});
  auto client = makeClient(kToken);
  auto got = client->Conflicting(ctx, "kep/vel-12");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->PR.has_value());
  EXPECT_FALSE(got->Conflicting);
}

TEST_F(GitHubTest, ConflictingStopsWhenTheContextEnds) {
  srv.on("GET", "/repos/acme/app/pulls", Reply{.body = R"([{"number":5}])"});
  srv.on("GET", "/repos/acme/app/pulls/5", pr(5, nullptr, "unknown"));
  auto client = makeClient(kToken);
  client->recheck_interval = std::chrono::hours(1);
  auto [c, cancel] = withCancel(ctx);
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && srv.count("GET", "/repos/acme/app/pulls/5") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  auto got = client->Conflicting(c, "kep/vel-12");
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrCanceled)) << got.error().message();
}

TEST_F(GitHubTest, ConflictingReturnsAReadError) {
  int reads = 0;
  srv.on("GET", "/repos/acme/app/pulls", Reply{.body = R"([{"number":5}])"});
  srv.on("GET", "/repos/acme/app/pulls/5", [&reads](const RecordedRequest&) {
    return ++reads == 1 ? pr(5, nullptr, "unknown") : Reply{.status = 502, .body = "bad gateway"};
  });
  auto client = makeClient(kToken);
  auto got = client->Conflicting(ctx, "kep/vel-12");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "github GET repos/acme/app/pulls/5: HTTP 502");
}

}  // namespace
}  // namespace kep::github
