#include "kep/scaffold/bootstrap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "scaffold/scaffold_test_util.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace kep::scaffold {
namespace {

using kep::testing::TempDir;
using Json = nlohmann::json;

using kep::scaffold::testing::slurp;

// The gh stand-in, steered and observed through its own folder.
struct Gh {
  TempDir dir;
  Gh() { ::setenv("FAKE_GH_DIR", dir.path().c_str(), 1); }
  ~Gh() { ::unsetenv("FAKE_GH_DIR"); }
  void answer(const std::string& call, const std::string& what, const std::string& text) const {
    dir.write(call + "." + what, text);
  }
  std::string calls() const { return slurp(dir / "calls"); }
  Result<std::string> run(const std::string& repo = "acme/shop") const {
    return GitHubWebhook(Context::background(), repo, kUrl, kSecret, {.program = kep::testing::paths::kFakeGh});
  }
  static constexpr const char* kUrl = "https://relay.example/github/acme-shop";
  static constexpr const char* kSecret = "s3cr3t-webhook-key";
};

void expectHookFields(const Json& sent, bool with_name) {
  EXPECT_EQ(sent["config"]["url"], Gh::kUrl);
  EXPECT_EQ(sent["config"]["content_type"], "json");
  EXPECT_EQ(sent["config"]["secret"], Gh::kSecret);
  EXPECT_EQ(sent["config"]["insecure_ssl"], "0");
  EXPECT_EQ(sent["events"], Json::array({"pull_request"}));
  EXPECT_EQ(sent["active"], true);  // the typed boolean, not the text "true"
  EXPECT_EQ(sent.contains("name"), with_name);
  if (with_name) {
    EXPECT_EQ(sent["name"], "web");
  }
}

// The hook already pointing at the relay is updated, wherever it is in the listing: a
// repository with a full first page of hooks has it on the second, which is read too.
TEST(GitHubWebhook, UpdatesTheHookAlreadyPointingAtTheRelay) {
  Json full = Json::array();
  for (int i = 1; i <= 100; ++i) full.push_back({{"id", i}, {"config", {{"url", "https://ci.example/" + std::to_string(i)}}}});
  const Json ours = {{"id", 42}, {"config", {{"url", Gh::kUrl}}}};
  struct Case {
    const char* name;
    std::vector<Json> pages;
  };
  const Case cases[] = {
      {"first page", {Json::array({{{"id", 7}, {"config", {{"url", "https://elsewhere.example/"}}}}, ours})}},
      {"second page", {full, Json::array({{{"id", 101}, {"config", {{"url", "https://ci.example/101"}}}}, ours})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gh gh;
    gh.answer("auth-token", "stdout", "gho_owner\n");
    std::string listing;
    for (size_t i = 0; i < c.pages.size(); ++i) {
      gh.answer("api-GET." + std::to_string(i + 1), "stdout", c.pages[i].dump());
      listing += "api\trepos/acme/shop/hooks?per_page=100&page=" + std::to_string(i + 1) + "\n";
    }
    gh.answer("api-GET", "stdout", "[]");  // any further page: nothing more
    auto got = gh.run();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, "updated");
    EXPECT_EQ(gh.calls(),
              "auth\ttoken\t--user\tacme\n" + listing + "api\t-X\tPATCH\trepos/acme/shop/hooks/42\t--input\t-\n");
    expectHookFields(Json::parse(slurp(gh.dir / "api-PATCH.input")), false);
    EXPECT_FALSE(std::filesystem::exists(gh.dir / "api-POST.input"));
    // Every call after the token's acts with it.
    std::string tokens = "\n";
    for (size_t i = 0; i <= c.pages.size(); ++i) tokens += "gho_owner\n";
    EXPECT_EQ(slurp(gh.dir / "gh-token"), tokens);
  }
}

TEST(GitHubWebhook, CreatesOneWhenNoHookHasTheAddress) {
  struct Case {
    const char* name;
    const char* listing;
  } cases[] = {
      {"other hooks only", R"([{"id":7,"config":{"url":"https://relay.example/github/acme-shop/"}}])"},
      {"no hooks", "[]"},
      {"listing that does not decode", "<html>rate limited</html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gh gh;
    gh.answer("auth-token", "stdout", "gho_owner");
    gh.answer("api-GET", "stdout", c.listing);
    auto got = gh.run();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, "created");
    EXPECT_NE(gh.calls().find("api\t-X\tPOST\trepos/acme/shop/hooks\t--input\t-\n"), std::string::npos);
    expectHookFields(Json::parse(slurp(gh.dir / "api-POST.input")), true);
    EXPECT_EQ(gh.calls().find(Gh::kSecret), std::string::npos);  // never on a command line
  }
}

TEST(GitHubWebhook, FailuresNameTheirCause) {
  {
    SCOPED_TRACE("no login");
    Gh gh;
    gh.answer("auth-token", "stderr", "no oauth token found for acme\n");
    gh.answer("auth-token", "exit", "1");
    auto got = gh.run();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "gh has no login for acme (run `gh auth login`)");
    EXPECT_EQ(gh.calls(), "auth\ttoken\t--user\tacme\n");
  }
  {
    SCOPED_TRACE("empty token");
    Gh gh;
    gh.answer("auth-token", "stdout", "\n");
    auto got = gh.run();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "gh has no login for acme (run `gh auth login`)");
  }
  {
    SCOPED_TRACE("no admin");
    Gh gh;
    gh.answer("auth-token", "stdout", "gho_owner");
    gh.answer("api-GET", "stderr", "HTTP 404: Not Found");
    gh.answer("api-GET", "exit", "1");
    auto got = gh.run();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with(
        "listing acme/shop's webhooks (the token needs admin on the repo): "))
        << got.error().message();
    EXPECT_EQ(gh.calls().find("POST"), std::string::npos);
  }
  {
    SCOPED_TRACE("creation refused");
    Gh gh;
    gh.answer("auth-token", "stdout", "gho_owner");
    gh.answer("api-GET", "stdout", "[]");
    gh.answer("api-POST", "stderr", "HTTP 422: Validation Failed");
    gh.answer("api-POST", "exit", "1");
    auto got = gh.run();
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find("HTTP 422"), std::string::npos) << got.error().message();
    EXPECT_EQ(got.error().message().find(Gh::kSecret), std::string::npos);
  }
}

TEST(GitHubWebhook, ANameThatWouldChangeTheApiPathIsRefusedBeforeAnyCall) {
  for (const char* repo : {"acme/shop/../../user", "acme", "/shop", "acme/..", "acme/shop?per_page=1", "acme/sh op",
                           "-X/shop"}) {
    SCOPED_TRACE(repo);
    Gh gh;
    auto got = gh.run(repo);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find("is not a GitHub owner/name"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(gh.dir / "calls"));
  }
}

TEST(SkeletonIssue, ListsOnlyTheCommandsTheAnswersHave) {
  Answers bare;
  auto [title, body] = SkeletonIssue(bare);
  EXPECT_EQ(title, "Set up the project skeleton");
  EXPECT_TRUE(body.starts_with("The repository is empty. Before any feature, the project needs a working skeleton"))
      << body;
  const std::string done = body.substr(body.find("## When this is done\n\n"));
  EXPECT_TRUE(done.starts_with(
      "## When this is done\n\n"
      "- One meaningful test per layer (a unit test, and an API or database test if those layers exist), so the "
      "gate proves something.\n"
      "- The README says how to install, run and test it.\n"
      "- `.kep/setup` still produces a working environment for a run (dependencies install, database "
      "reachable).\n\n## Not in this issue\n\n"))
      << done;
  EXPECT_TRUE(body.ends_with("See `PROJECT.md` for the product, scope and rules.\n"));

  Answers full = testing::fullAnswers();
  auto [t2, b2] = SkeletonIssue(full);
  EXPECT_TRUE(b2.starts_with("The repository is empty. Before any feature, Shop needs")) << b2;
  EXPECT_NE(b2.find("## Stack\n\n" + full.Stack.summary() + "\n\n## When this is done\n\n"
                    "- `pnpm check` exists and passes: typecheck, lint, format and tests, as the stack implies.\n"
                    "- `pnpm dev` starts the app on `$PORT` (and a web dev server on `$WEB_PORT` if there is a "
                    "frontend).\n"
                    "- `pnpm dev:web` starts the app on `$PORT` (and a web dev server on `$WEB_PORT` if there is a "
                    "frontend).\n"
                    "- `pnpm db:up` applies migrations against `$DATABASE_URL`, with one initial migration.\n"
                    "- One meaningful test per layer"),
            std::string::npos)
      << b2;
}

}  // namespace
}  // namespace kep::scaffold
