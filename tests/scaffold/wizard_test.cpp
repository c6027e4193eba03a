// The wizard's stack choices, driven through a prompter over a closed pipe, and its
// personal-key Linear caller against a loopback stand-in.

#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/http/fake_http_server.h"
#include "support/pipe_input.h"

#include "kep/cli/wizard.h"

namespace kep::cli {
namespace {

using Input = kep::testing::PipeInput;
using Json = nlohmann::json;

// The first option whose first word appears in the current value wins, so "PostgreSQL +
// node-pg-migrate" gives PostgreSQL; with no match the current value comes back unchanged.
TEST(WizardStack, ClosestPrefersTheFirstOptionWhoseFirstWordOccurs) {
  const std::vector<std::string> backends = {"Fastify (TypeScript)", "Express (TypeScript)", "NestJS", "None"};
  const std::vector<std::string> languages = {"TypeScript (Node)", "Go", "Python"};
  const std::vector<std::string> databases = {"PostgreSQL", "MySQL", "SQLite", "MongoDB", "None"};
  struct Case {
    const std::vector<std::string>* options;
    std::string current, want;
  };
  const Case cases[] = {
      {&backends, "Fastify + Hono", "Fastify (TypeScript)"},
      {&languages, "TypeScript (Node)", "TypeScript (Node)"},
      {&databases, "PostgreSQL + node-pg-migrate", "PostgreSQL"},
      {&backends, "Koa", "Koa"},  // no match: the value itself, typed as "Other"
      {&backends, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(closest(*c.options, c.current), c.want) << c.current;
}

TEST(WizardStack, NewStackPreselectsThePresetOrTheEarlierChoice) {
  {
    // An empty pipe is end of input at once, so every prompt takes its preselected answer.
    Input in("");
    std::ostringstream out;
    prompt::Prompter p(in.fd, out);
    scaffold::Stack s = chooseNewStack(p, {});
    // With no earlier stack the preset is preselected and brings its own three notes.
    EXPECT_EQ(s.Preset, "TypeScript (the veln stack)");
    EXPECT_NE(s.Database.find("PostgreSQL"), std::string::npos);
    EXPECT_EQ(s.Notes.size(), 3u);
    EXPECT_NE(out.str().find("choose [1]: "), std::string::npos) << out.str();
  }
  {
    Input in("");
    std::ostringstream out;
    prompt::Prompter p(in.fd, out);
    scaffold::Stack earlier;
    earlier.Language = "Go";
    earlier.Preset = "custom";
    EXPECT_EQ(chooseNewStack(p, earlier), earlier);
    // With an earlier custom stack, option 3 keeps it and is preselected, so the stack comes back
    // unchanged.
    EXPECT_NE(out.str().find("  › 3) Keep what I chose last time"), std::string::npos) << out.str();
  }
}

TEST(WizardStack, LayerByLayerKeepsNotesAndEmptiesANonePackageManager) {
  // One answer per line in prompt order: language, backend, frontend, database, auth, testing,
  // package manager; the empty second line accepts the backend that closest preselected.
  Input in("2\n\n5\n4\n6\n3\n4\n");
  std::ostringstream out;
  prompt::Prompter p(in.fd, out);
  scaffold::Stack current;
  current.Backend = "Fastify + Hono";
  current.Notes = {"money is never a float"};
  scaffold::Stack s = chooseLayers(p, current);
  EXPECT_EQ(s.Preset, "custom");
  EXPECT_EQ(s.Language, "Go");
  EXPECT_EQ(s.Backend, "Fastify (TypeScript)");  // preselected by closest, kept with Enter
  EXPECT_EQ(s.Frontend, "None");
  EXPECT_EQ(s.Database, "MongoDB");
  EXPECT_EQ(s.Auth, "None");
  EXPECT_EQ(s.Testing, "go test");
  // Choosing None for the package manager stores an empty string, while None for other layers is
  // kept as the word.
  EXPECT_EQ(s.PackageManager, "");
  EXPECT_EQ(s.Notes, current.Notes);
}

// Linear's answers to the personal-key caller, good and broken: the first GraphQL error wins
// over the status, its text reaches the terminal only printable, and the key is in no error.
TEST(WizardLinearAdmin, AnswersBecomeDataOrOneClearError) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"data", 200, R"({"data":{"viewer":{"id":"u1"}}})", ""},
      {"error with a message", 400, R"({"errors":[{"message":"Authentication required"}]})",
       "linear: Authentication required"},
      {"error text with terminal escapes", 200, "{\"errors\":[{\"message\":\"bad\\u001b[2Jkey\"}]}",
       "linear: bad\\x1b[2Jkey"},
      {"error without a message", 200, R"({"errors":[{"code":7}]})", "linear: an error without a message"},
      {"not JSON", 502, "<html>Bad Gateway</html>", "linear: HTTP 502"},
      {"JSON but a failure status", 500, R"({"data":null})", "linear: HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kep::testing::FakeHTTPServer srv;
    // Each case answers the single POST with its own status and body.
    srv.on("POST", "/graphql", kep::testing::Reply{.status = c.status, .body = c.body});
    auto call = cli::LinearAdmin(srv.url() + "/graphql", "lin_api_secret");
    Json out;
    auto r = call(Context::background(), "query { viewer { id } }", Json::object(), &out);
    ASSERT_EQ(srv.requests().size(), 1u);
    // The personal key is sent as the Authorization header as given, with no scheme prefix.
    EXPECT_EQ(srv.requests()[0].header("Authorization"), "lin_api_secret");
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(out["viewer"]["id"], "u1");
    } else {
      ASSERT_FALSE(r.has_value());
      // A body that is not JSON, or JSON without errors, falls back to the HTTP status code; an
      // error without a message still gets a fixed readable text.
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().message().find("lin_api_secret"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kep::cli
