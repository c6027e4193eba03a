/*
 * Tests the client's Query call and its credential reads against the loopback relay: what it
 * posts, where it gets the token and the linked account, and how each kind of bad answer becomes
 * an error. Query posts the operation text and variables to the relay's GraphQL path with the
 * stored token as a bearer. It copies the answer's data into the caller's json only on success.
 * The parameterized suite feeds one scripted reply per case and requires a failure whose message
 * never contains the token, with the output left as it was.
 */
#include <gtest/gtest.h>

#include "linear/fixture.h"

namespace kep::linear::testing {
namespace {

TEST_F(LinearTest, QueryPostsTheRequestToTheRelayProxyWithTheRelayToken) {
  answerData("query { viewer { id } }", {{"viewer", {{"id", "u1"}}}});
  json out;
  auto r = client->Query(ctx, "query { viewer { id } }", json{{"a", 1}}, &out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out, (json{{"viewer", {{"id", "u1"}}}}));

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/linear/graphql");  // the configured trailing slash is dropped
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kRelayToken);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // The body holds exactly query and variables, with the variables passed through unchanged.
  EXPECT_EQ(json::parse(reqs[0].body), (json{{"query", "query { viewer { id } }"}, {"variables", {{"a", 1}}}}));
}

TEST_F(LinearTest, QueryWithoutTokenSendsNothing) {
  // An empty stored token stops Query before any request, so a signed-out client never reaches the
  // relay.
  setKey("relay.token", "");
  auto r = client->Query(ctx, "query { x }", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not signed in to the relay: run `kep login`");
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(LinearTest, TokenAndOwnerComeFromTheStoreOnEveryCall) {
  // Token and Owner read the key store on each call, so clearing a key takes effect on the next
  // call without rebuilding the client.
  EXPECT_EQ(client->Token(ctx).value(), kRelayToken);
  EXPECT_EQ(client->Owner(ctx).value(), "user-1");
  setKey("relay.token", "");  // a logout while the daemon runs
  setKey("relay.linearId", "");
  EXPECT_EQ(client->Token(ctx).error().message(), "not signed in to the relay: run `kep login`");
  EXPECT_EQ(client->Owner(ctx).error().message(), "no Linear account linked: run `kep login`");
}

TEST_F(LinearTest, NullDataLeavesTheOutputUntouched) {
  // A null data member still counts as success, and the output keeps whatever it held before.
  answer("q", [](const json&) { return Reply{.body = R"({"data":null})"}; });
  json out = {{"kept", true}};
  ASSERT_TRUE(client->Query(ctx, "q", json::object(), &out));
  EXPECT_EQ(out, (json{{"kept", true}}));
}

TEST_F(LinearTest, InvalidUTF8InVariablesIsSentReplaced) {
  answerData("q", json::object());
  // The 0xff byte is not valid UTF-8. The query still succeeds, and the relay receives U+FFFD,
  // encoded as EF BF BD, in its place.
  ASSERT_TRUE(client->Query(ctx, "q", json{{"body", std::string("ok \xff end")}}));
  EXPECT_EQ(sent().at(0).variables["body"], "ok \xEF\xBF\xBD end");
}

// One scripted relay reply and the error Query must turn it into.
struct AnswerCase {
  const char* name;
  Reply reply;
  // The error's text, or its beginning when `prefix` is set.
  std::string want;
  bool prefix = false;
};

// How GoogleTest shows a case in listings and failures: by its name, not its raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// Checks that GoogleTest picks up the PrintTo overload found by argument lookup, so case names
// show instead of byte dumps.
TEST(AnswerCaseNames, PrintAsTheirName) {
  EXPECT_EQ(::testing::PrintToString(AnswerCase{"Forbidden", {.status = 403}, "x"}), "Forbidden");
}

class QueryAnswerTest : public LinearTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(QueryAnswerTest, BecomesAClearError) {
  const AnswerCase& c = GetParam();
  // Bounds a fault that never answers; roomy enough for a ThreadSanitizer build on a busy machine.
  makeClient(std::chrono::seconds(3));
  // c refers to the parameter GoogleTest holds for the whole test, so capturing it by reference
  // stays valid while the handler runs.
  answer("q", [&c](const json&) { return c.reply; });
  json out = {{"kept", true}};
  auto r = client->Query(ctx, "q", json::object(), &out);
  ASSERT_FALSE(r);
  const std::string& msg = r.error().message();
  if (c.prefix) {
    EXPECT_TRUE(msg.starts_with(c.want)) << msg;
    // Prefix cases must also carry some cause after the prefix, not the bare prefix alone.
    EXPECT_GT(msg.size(), c.want.size()) << "the cause is missing: " << msg;
  } else {
    EXPECT_EQ(msg, c.want);
  }
  // No error text may leak the bearer token, whatever the relay sent back.
  EXPECT_EQ(msg.find(kRelayToken), std::string::npos) << msg;
  EXPECT_EQ(out, (json{{"kept", true}}));
}

// 401 and 403 map to fixed messages whatever the body. GraphQL errors win even with a 500 status
// or beside data, and only the first message is shown. Bodies that are not a JSON object, or whose
// errors or message have the wrong type, report the HTTP status. Cut, hanging or stalled transfers
// report the failed Post with the relay's loopback address.
INSTANTIATE_TEST_SUITE_P(
    Answers, QueryAnswerTest,
    ::testing::Values(
        AnswerCase{"Unauthorized", {.status = 401, .body = R"({"errors":[{"message":"x"}]})"},
                   "the relay doesn't accept this machine: run `kep login`"},
        AnswerCase{"Forbidden", {.status = 403, .body = "{}"}, "your kep access is suspended"},
        AnswerCase{"ServerErrorWithGraphQLErrors",
                   {.status = 500, .body = R"({"errors":[{"message":"first"},{"message":"second"}]})"},
                   "linear: first"},
        AnswerCase{"GraphQLErrorBesideData", {.body = R"({"data":{"a":1},"errors":[{"message":"boom"}]})"},
                   "linear: boom"},
        AnswerCase{"HTMLBody", {.status = 500, .body = "<html>oops</html>", .content_type = "text/html"},
                   "linear via relay: HTTP 500: ", true},
        AnswerCase{"NotJSON", {.body = "definitely not json"}, "linear via relay: HTTP 200: ", true},
        AnswerCase{"EmptyBody", {.body = ""}, "linear via relay: HTTP 200: ", true},
        AnswerCase{"NotAnObject", {.body = "[1,2]"}, "linear via relay: HTTP 200: ", true},
        AnswerCase{"ErrorsNotAList", {.body = R"({"errors":"bad"})"}, "linear via relay: HTTP 200: ", true},
        AnswerCase{"MessageNotText", {.body = R"({"errors":[{"message":42}]})"}, "linear via relay: HTTP 200: ",
                   true},
        AnswerCase{"Truncated", {.body = R"({"data":{"issue":{"id":"abc"}}})", .cut_after = 12},
                   "Post \"http://127.0.0.1:", true},
        AnswerCase{"NeverFinishes", {.body = R"({"data":{}})", .hang = true}, "Post \"http://127.0.0.1:", true},
        AnswerCase{"StallsMidBody", {.body = R"({"data":{"issue":{"id":"abc"}}})", .stall_after = 10}, "Post \"http://127.0.0.1:", true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(LinearTest, FiftyMegabyteAnswerIsRefused) {
  answer("q", [](const json&) {
    std::string body = R"({"data":{"s":")";
    // 50u << 20 appends 52428800 filler bytes, so the body is over 50 MiB. The client must refuse
    // it with an error mentioning "larger than" and leave the output untouched.
    body.append(50u << 20, 'x');
    body += R"("}})";
    return Reply{.body = std::move(body)};
  });
  json out = {{"kept", true}};
  auto r = client->Query(ctx, "q", json::object(), &out);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("larger than"), std::string::npos) << r.error().message();
  EXPECT_EQ(out, (json{{"kept", true}}));
}

TEST_F(LinearTest, AnswerOfTheWrongShapeForAnOperationIsAnError) {
  // A state name given as a number does not fit the issue decoder, and its error must name the
  // offending field.
  answerData(kIssueQuery, {{"issue", {{"id", "i1"}, {"state", {{"name", 7}}}}}});
  auto r = client->Issue(ctx, "VEL-1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("\"name\""), std::string::npos) << r.error().message();
}

TEST_F(LinearTest, CancelledContextEndsAHangingQuery) {
  answer("q", [](const json&) { return Reply{.body = "{}", .hang = true}; });
  // The 200 ms deadline must end the hanging request with ErrDeadlineExceeded rather than waiting
  // for the client's HTTP timeout. cancel() afterwards releases the derived context.
  auto [c, cancel] = withTimeout(ctx, std::chrono::milliseconds(200));
  auto r = client->Query(c, "q", json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  cancel();
}

}  // namespace
}  // namespace kep::linear::testing
