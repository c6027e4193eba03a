// Linear's own endpoint for a personal API key: only the right key, only the two operations
// of the set-up fallback, and a state created even where the relay's app may not create one.

#include "sandbox_fixture.h"

namespace kep::sandbox::testing {
namespace {

constexpr const char* kTeam =
    "query($id: String!) { team(id: $id) { id key states(first: 100) { nodes { id name type position } } } }";
constexpr const char* kCreate =
    "mutation($input: WorkflowStateCreateInput!) { workflowStateCreate(input: $input) { success workflowState { "
    "id name type position } } }";

class LinearDirectTest : public SandboxTest {
 protected:
  void SetUp() override {
    options_.linearApiKey = "lin_api_right";
    SandboxTest::SetUp();
  }
  Reply direct(const std::string& key, const std::string& query, const json& variables) {
    auto c = client();
    httplib::Headers h;
    if (!key.empty()) h.emplace("Authorization", key);
    return reply(c.Post("/linear/graphql", h, json{{"query", query}, {"variables", variables}}.dump(),
                        "application/json"));
  }
};

TEST_F(LinearDirectTest, OnlyThePersonalKeyWithoutASchemeIsAccepted) {
  json team = control("/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}});
  const json vars = {{"id", team["id"]}};
  for (const std::string key : {"", "lin_api_wrong", "Bearer lin_api_right"}) {
    Reply r = direct(key, kTeam, vars);
    EXPECT_EQ(r.status, 401) << key;
    EXPECT_TRUE(r.body["data"].is_null()) << key;
  }
  Reply ok = direct("lin_api_right", kTeam, vars);
  EXPECT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body["data"]["team"]["key"], "VEL");
  // The relay's proxy operations are not served here.
  Reply other = direct("lin_api_right", "query { teams(first: 50) { nodes { id key name } } }", json::object());
  EXPECT_EQ(other.status, 400);
}

TEST_F(LinearDirectTest, APersonCreatesTheStateTheAppMayNot) {
  json team = control("/sandbox/teams",
                      {{"key", "VEL"}, {"name", "Velocity"}, {"omitStates", {"In PR"}}, {"canCreateStates", false}});
  const json input = {{"input", {{"teamId", team["id"]}, {"name", "In PR"}, {"type", "started"}}}};
  std::string token = machine("m");
  Reply through_relay = graphql(token, kCreate, input);
  EXPECT_FALSE(through_relay.body["errors"].is_null()) << through_relay.body.dump();

  Reply made = direct("lin_api_right", kCreate, input);
  ASSERT_EQ(made.status, 200) << made.body.dump();
  EXPECT_EQ(made.body["data"]["workflowStateCreate"]["workflowState"]["name"], "In PR");
  // The team still refuses the app afterwards.
  json teams = controlGet("/sandbox/teams");
  for (const auto& t : teams.is_object() ? teams["teams"] : teams) {
    if (t["key"] == "VEL") {
      EXPECT_EQ(t["canCreateStates"], false);
    }
  }
}

}  // namespace
}  // namespace kep::sandbox::testing
