// Linear's tool server stand-in, reached as an agent reaches it: through the relay's
// /v1/linear/mcp with a machine token, the relay swapping in the app's token.

#include "sandbox_fixture.h"

namespace kep::sandbox::testing {
namespace {

// Each test starts with team VEL holding one issue, which the tests reach as VEL-1 in state
// Backlog. Every request carries one machine token, minted in SetUp after the base SetUp has
// brought the sandbox up.
class McpTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    control("/sandbox/teams", {{"key", "VEL"}});
    control("/sandbox/issues", {{"title", "Add login"}, {"description", "Sign in with OAuth"}});
    token_ = machine("devbox:app");
  }
  // A default Answer (status 0, empty strings) is what mcp returns when no HTTP response arrived
  // at all, so a 0 status means the connection failed rather than that the server refused.
  struct Answer {
    int status = 0;
    std::string type, session, body;
  };
  // Any method other than "DELETE" becomes a POST of the message as JSON. The Accept header offers
  // both plain JSON and an event stream, because tools/call answers as a stream. The session
  // header is sent only when non-empty, so the default argument is how a test leaves the session
  // out.
  Answer mcp(const std::string& method, const json& message, const std::string& session = "") {
    httplib::Headers h = {{"Authorization", "Bearer " + token_}, {"Accept", "application/json, text/event-stream"}};
    if (!session.empty()) h.emplace("Mcp-Session-Id", session);
    auto c = client();
    auto res = method == "DELETE" ? c.Delete("/v1/linear/mcp", h) : c.Post("/v1/linear/mcp", h, message.dump(), "application/json");
    if (!res) return {};
    return {res->status, res->get_header_value("Content-Type"), res->get_header_value("Mcp-Session-Id"), res->body};
  }
  // The JSON-RPC answer a tools/call streamed as one `message` event.
  static json streamed(const Answer& a) {
    // The answer is whatever follows the first "data: ", 6 characters long. For "event:
    // message\ndata: {...}\n\n" that is "{...}\n\n", and the trailing whitespace parses. Parsing
    // does not throw, so a malformed payload yields a discarded value and a body with no data line
    // yields null.
    const auto data = a.body.find("data: ");
    return data == std::string::npos ? json() : json::parse(a.body.substr(data + 6), nullptr, false);
  }
  // Builds a tools/call request; the id only has to differ between calls so each answer can be
  // told apart.
  static json call(int id, const std::string& tool, const json& args) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}};
  }
  std::string token_;
};

TEST_F(McpTest, ASessionListsTheToolsAndTheyReadAndChangeTheIssue) {
  Answer init = mcp("POST", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                             {"params", {{"protocolVersion", "2025-03-26"}, {"capabilities", json::object()},
                                         {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}});
  // Initialize is answered as plain JSON, not streamed, so its body parses directly; the session
  // id comes back in the Mcp-Session-Id header.
  ASSERT_EQ(init.status, 200) << init.body;
  ASSERT_FALSE(init.session.empty());
  EXPECT_EQ(json::parse(init.body)["result"]["protocolVersion"], "2025-03-26");
  const std::string s = init.session;
  // A notification has no id and needs no answer, hence 202 with no result.
  EXPECT_EQ(mcp("POST", {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, s).status, 202);

  json tools = json::parse(mcp("POST", {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}, s).body);
  std::vector<std::string> names;
  for (const auto& t : tools["result"]["tools"]) names.push_back(t["name"]);
  // Order matters here: the comparison is of the whole vector, so an added, missing or reordered
  // tool fails.
  EXPECT_EQ(names, (std::vector<std::string>{"get_issue", "update_issue", "list_comments", "create_comment"}));

  Answer got = mcp("POST", call(3, "get_issue", {{"id", "VEL-1"}}), s);
  EXPECT_EQ(got.status, 200);
  // rfind at position 0 is a prefix test, so a charset parameter after the media type still
  // passes.
  EXPECT_EQ(got.type.rfind("text/event-stream", 0), 0u) << got.type;
  // The tool's result is itself JSON carried as text in the first content item, so it is parsed a
  // second time.
  json issue = json::parse(streamed(got)["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(issue["title"], "Add login");
  EXPECT_EQ(issue["state"], "Backlog");

  json commented = streamed(mcp("POST", call(4, "create_comment", {{"issueId", "VEL-1"}, {"body", "Planned."}}), s));
  EXPECT_EQ(commented["result"]["isError"], false);
  json moved = streamed(mcp("POST", call(5, "update_issue", {{"id", "VEL-1"}, {"state", "Todo"}}), s));
  EXPECT_EQ(moved["result"]["isError"], false);
  // The changes are checked through the control API rather than through the tool, so they are
  // shown to have reached the stored issue.
  json detail = controlGet("/sandbox/issues/VEL-1");
  EXPECT_EQ(detail["state"], "Todo");
  ASSERT_EQ(detail["comments"].size(), 1u);
  EXPECT_EQ(detail["comments"][0]["body"], "Planned.");
  // The comment's author is "kep", not the machine token's name "devbox:app".
  EXPECT_EQ(detail["comments"][0]["author"], "kep");

  // A tool's failure is its result, not a protocol error.
  json missing = streamed(mcp("POST", call(6, "get_issue", {{"id", "VEL-404"}}), s));
  EXPECT_EQ(missing["result"]["isError"], true);
  json state = streamed(mcp("POST", call(7, "update_issue", {{"id", "VEL-1"}, {"state", "Nowhere"}}), s));
  EXPECT_EQ(state["result"]["isError"], true);
}

TEST_F(McpTest, SessionsAreRequiredAndEndOnDelete) {
  // Without a session header, tools/list is a bad request (400); with an unknown session id it is
  // not found (404).
  EXPECT_EQ(mcp("POST", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}).status, 400);  // no session
  EXPECT_EQ(mcp("POST", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}, "never-opened").status, 404);
  // This initialize carries no params and still yields a session.
  const std::string s = mcp("POST", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}}).session;
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(mcp("DELETE", nullptr, s).status, 200);
  EXPECT_EQ(mcp("POST", {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}, s).status, 404);
  // A JSON array body is rejected before any session check.
  EXPECT_EQ(mcp("POST", json::array()).status, 400);  // not one JSON-RPC message
  // Without the relay's app token the stand-in refuses, whatever the route.
  auto c = client();
  // This goes to /linear/mcp itself rather than the relay's /v1 route, with no Authorization
  // header.
  auto direct = c.Post("/linear/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "application/json");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 401);
}

}  // namespace
}  // namespace kep::sandbox::testing
