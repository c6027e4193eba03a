#include "kep/runner/result.h"

#include <gtest/gtest.h>

namespace kep::runner {
namespace {

TEST(ParseResultLine, StructuredResult) {
  auto run = parseResultLine(
      R"({"type":"result","subtype":"success","is_error":false,"session_id":"abc","total_cost_usd":1.25,)"
      R"("result":"done","structured_output":{"outcome":"split","summary":"Two slices.","questions":["q1"],)"
      R"("findings":["f1","f2"],"slices":[{"issue":"VEL-2","repo":"api"},{"issue":"VEL-3","repo":""}],)"
      R"("prUrl":"https://github.com/o/r/pull/1","extra":true}})",
      "fallback");
  ASSERT_TRUE(run.Result);
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(run.SessionID, "abc");
  EXPECT_DOUBLE_EQ(run.CostUSD, 1.25);
  EXPECT_EQ(run.Result->Outcome, "split");
  EXPECT_EQ(run.Result->Summary, "Two slices.");
  EXPECT_EQ(run.Result->Questions, std::vector<std::string>{"q1"});
  EXPECT_EQ(run.Result->Findings, (std::vector<std::string>{"f1", "f2"}));
  ASSERT_EQ(run.Result->Slices.size(), 2u);
  EXPECT_EQ(run.Result->Slices[0].Repo, "api");
  EXPECT_EQ(run.Result->SliceIssues(), (std::vector<std::string>{"VEL-2", "VEL-3"}));
  EXPECT_EQ(run.Result->PRURL, "https://github.com/o/r/pull/1");
}

TEST(ParseResultLine, NoResult) {
  struct Case {
    const char* name;
    std::string line;
    std::string session, err;
    double cost;
  } cases[] = {
      {"empty line", "", "fb", "claude exited without a JSON result", 0},
      {"truncated", R"({"type":"result","session_id":"abc")", "fb", "claude exited without a JSON result", 0},
      {"not an object", R"("result")", "fb", "claude exited without a JSON result", 0},
      {"null", "null", "fb", "claude exited without a JSON result", 0},
      {"wrong type of is_error", R"({"is_error":"no","session_id":"abc"})", "fb", "claude exited without a JSON result", 0},
      {"wrong type of outcome", R"({"session_id":"abc","structured_output":{"outcome":1}})", "fb",
       "claude exited without a JSON result", 0},
      {"slices not objects", R"({"structured_output":{"outcome":"split","slices":["VEL-2"]}})", "fb",
       "claude exited without a JSON result", 0},
      {"questions not strings", R"({"structured_output":{"outcome":"needs_input","questions":[{}]}})", "fb",
       "claude exited without a JSON result", 0},
      {"error with text", R"({"is_error":true,"subtype":"success","result":"API Error: 500","session_id":"abc",)"
                          R"("total_cost_usd":0.5,"structured_output":{"outcome":"ready","summary":"s"}})",
       "abc", "API Error: 500", 0.5},
      {"error without text", R"({"is_error":true,"subtype":"error_max_turns","result":""})", "fb", "error_max_turns", 0},
      {"success without structured output", R"({"subtype":"success","result":"All done.","session_id":""})", "fb",
       "All done.", 0},
      {"empty outcome", R"({"subtype":"success","result":"r","structured_output":{"outcome":"","summary":"s"}})", "fb",
       "r", 0},
      {"null structured output", R"({"subtype":"error_during_execution","structured_output":null})", "fb",
       "error_during_execution", 0},
      {"nothing to say", R"({"type":"result"})", "fb", "claude exited without a JSON result", 0},
      {"NUL after the object", std::string(R"({"subtype":"success","result":"x"})") + '\0' + "junk", "fb",
       "claude exited without a JSON result", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = parseResultLine(c.line, "fb");
    EXPECT_FALSE(run.Result);
    EXPECT_EQ(run.SessionID, c.session);
    EXPECT_EQ(run.Err, c.err);
    EXPECT_DOUBLE_EQ(run.CostUSD, c.cost);
  }
}

TEST(ResultSucceeded, OnlyExplicitSuccessWithoutError) {
  struct Case {
    std::string line;
    bool want;
  } cases[] = {
      {R"({"subtype":"success","is_error":false})", true},
      {R"({"subtype":"success"})", true},
      {R"({"subtype":"success","is_error":false,"structured_output":"wrong type"})", true},
      {R"({"subtype":"success","is_error":true})", false},
      {R"({"subtype":"Success","is_error":false})", false},
      {R"({"subtype":"error_max_turns","is_error":false})", false},
      {R"({"subtype":"success","is_error":"false"})", false},
      {R"({"is_error":false})", false},
      {"", false},
      {"[]", false},
      {std::string(R"({"subtype":"success"})") + '\0', false},
  };
  for (const auto& c : cases) EXPECT_EQ(resultSucceeded(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace kep::runner
