/*
 * Tests for decodeStreamLine and StreamReader. decodeStreamLine turns one JSON line into an event
 * with a Type and a Content list of items, each with Type, Text, Name and Input. StreamReader
 * takes lines one at a time, writes the non-blank ones to a LogFile, reports text and tool_use
 * items through a StepFunc callback, and keeps the last result line. The decoder tests cover
 * strict grammar, nulls, escapes, replacement of bad UTF-8, raw Input and nesting depth. The
 * reader tests cover callback order, log contents, running with no callback or log, and very large
 * lines.
 */
#include "kep/runner/stream.h"

#include <gtest/gtest.h>

#include "kep/base/fs.h"
#include "support/temp_dir.h"

namespace kep::runner {
namespace {

TEST(DecodeStreamLine, ReadsTypeAndContent) {
  // Tool_use input comes back as its raw JSON text, while text items give their decoded string.
  // The thinking item has no other members but still counts as an entry.
  auto ev = decodeStreamLine(
      R"({"type":"assistant","message":{"role":"assistant","content":[)"
      R"({"type":"text","text":"hi"},{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/a","n":[1,2]}},)"
      R"({"type":"thinking"}]},"session_id":"s"})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "assistant");
  ASSERT_EQ(ev->Content.size(), 3u);
  EXPECT_EQ(ev->Content[0].Type, "text");
  EXPECT_EQ(ev->Content[0].Text, "hi");
  // An item without an input member gives an empty Input, unlike an explicit null, which reads as
  // "null" below.
  EXPECT_EQ(ev->Content[0].Input, "");
  EXPECT_EQ(ev->Content[1].Name, "Read");
  EXPECT_EQ(ev->Content[1].Input, R"({"file_path":"/a","n":[1,2]})");
  EXPECT_EQ(ev->Content[2].Type, "thinking");
}

TEST(DecodeStreamLine, ShapesThatDoNotDecode) {
  // Every line here must decode to a false-testing result. The cases cover wrong member types,
  // trailing content, a trailing comma, a missing colon, single quotes, and number forms JSON
  // forbids, such as a leading zero, a bare exponent or a plus sign.
  const char* cases[] = {
      "",
      "not json",
      R"({"type":"assistant")",                              // truncated
      R"(["assistant"])",                                    // not an object
      R"({"type":7})",                                       // wrong member types
      R"({"type":"assistant","message":"text"})",
      R"({"type":"assistant","message":{"content":{}}})",
      R"({"type":"assistant","message":{"content":[1]}})",
      R"({"type":"assistant","message":{"content":[{"name":3}]}})",
      R"({"type":"result"} trailing)",
      R"({"type":"result"}{})",
      R"({"type":"result",})",
      R"({"type" "result"})",
      "{\"type\":\"a\tb\"}",                                // raw control character in a string
      R"({"type":"\x"})",                                   // unknown escape
      R"({"type":"\u12"})",                                 // short \u escape
      R"({"type":"result","n":01})",                         // number grammar
      R"({"type":"result","n":1.})",
      R"({"type":"result","n":-})",
      R"({"type":"result","n":1e})",
      R"({"type":"result","n":+1})",
      R"({"type":"result","b":tru})",
      R"({"type":"result","s":"unterminated})",
      R"({'type':'result'})",
  };
  for (const char* line : cases) EXPECT_FALSE(decodeStreamLine(line)) << line;
}

TEST(DecodeStreamLine, NullsReadAsAbsent) {
  // The null entry still takes a slot, so the named item sits at index 1. A null member value
  // leaves its field empty instead of failing the decode as a wrong type does.
  auto ev = decodeStreamLine(R"({"type":"assistant","message":{"content":[null,{"type":null,"name":"X"}]}})");
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->Content.size(), 2u);
  EXPECT_EQ(ev->Content[1].Type, "");
  EXPECT_EQ(ev->Content[1].Name, "X");
}

TEST(DecodeStreamLine, AcceptedForms) {
  struct Case {
    std::string line, type, text, input;
  } cases[] = {
      {"null", "", "", ""},
      {" \t{ \"type\" : \"assistant\" , \"message\" : null }\r\n", "assistant", "", ""},
      {R"({"type":"a","n":[-0.5e+10,0,1E3,true,false,null,{},[]]})", "a", "", ""},
      {R"({"t\u0079pe":"\u0061ssistant"})", "assistant", "", ""},
      {R"({"type":"x","message":{"content":[{"type":"text","text":"q\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"}]}})", "x",
       "q\"\\/\b\f\n\r\t\u00e9\U0001F600", ""},
      // Lone surrogates and invalid bytes read as U+FFFD.
      {R"({"type":"x","message":{"content":[{"text":"\ud800-\udc00"}]}})", "x", "\uFFFD-\uFFFD", ""},
      {"{\"type\":\"x\",\"message\":{\"content\":[{\"text\":\"a\xff\xc3\"}]}}", "x", "a\uFFFD\uFFFD", ""},
      // The input is kept exactly as it arrived.
      {R"({"type":"x","message":{"content":[{"input": { "a" : [1, 2.50] , "b":"\u00e9" } }]}})", "x", "",
       R"({ "a" : [1, 2.50] , "b":"\u00e9" })"},
      {R"({"type":"x","message":{"content":[{"input":null}]}})", "x", "", "null"},
      // The last of duplicate members counts.
      {R"({"type":"result","type":"assistant"})", "assistant", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto ev = decodeStreamLine(c.line);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Type, c.type);
    // An event with no content compares as empty text and empty input, so one expectation string
    // covers both.
    std::string text = ev->Content.empty() ? "" : ev->Content[0].Text;
    std::string input = ev->Content.empty() ? "" : ev->Content[0].Input;
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(input, c.input);
  }
}

// Strings are scanned in blocks: put an escape, a closing quote or a control byte at every
// offset around the block edges.
TEST(DecodeStreamLine, EscapesAtEveryOffset) {
  const std::string prefix = R"({"type":"x","message":{"content":[{"text":")";
  struct Esc {
    std::string raw, text;
  } escapes[] = {{R"(\")", "\""}, {R"(\\)", "\\"}, {R"(\u00e9)", "\u00e9"}, {R"(\n)", "\n"}};
  // The body is always 40 + 2 × the escape length long, while the first escape moves one byte
  // further in each pass. This puts it at every offset in the first 40 bytes of the string.
  for (size_t at = 0; at < 40; ++at) {
    for (const auto& e : escapes) {
      std::string body = std::string(at, 'a') + e.raw + std::string(40 - at, 'b') + e.raw;
      auto ev = decodeStreamLine(prefix + body + R"("}]}})");
      ASSERT_TRUE(ev) << at << " " << e.raw;
      EXPECT_EQ(ev->Content.at(0).Text, std::string(at, 'a') + e.text + std::string(40 - at, 'b') + e.text);
    }
    // A raw 0x01 is a control byte, and decoding must fail wherever it lands.
    std::string bad = prefix + std::string(at, 'a') + '\x01' + std::string(40, 'b') + R"("}]}})";
    EXPECT_FALSE(decodeStreamLine(bad)) << at;
    std::string cut = prefix + std::string(at, 'a') + R"(\u00)";
    EXPECT_FALSE(decodeStreamLine(cut)) << at;
  }
}

TEST(DecodeStreamLine, InvalidUTF8AndDeepNesting) {
  auto ev = decodeStreamLine("{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"a\xff\"}]}}");
  ASSERT_TRUE(ev);
  // 0xff is replaced by EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(ev->Content.at(0).Text, "a\xEF\xBF\xBD");

  std::string deep = R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"X","input":)";
  // 100000 balanced brackets make otherwise valid JSON, yet decoding fails, so nesting depth is
  // limited.
  deep += std::string(100000, '[') + std::string(100000, ']') + "}]}}";
  EXPECT_FALSE(decodeStreamLine(deep));
}

// One callback call. The defaulted == lets a whole sequence be checked with one EXPECT_EQ.
struct Step {
  std::string name, input, text;
  bool operator==(const Step&) const = default;
};

TEST(StreamReader, StepsLogAndLastResult) {
  testing::TempDir tmp;
  std::string log_path = tmp / "run.stream.jsonl";
  std::vector<Step> steps;
  StepFunc step = [&](std::string_view name, std::string_view input, std::string_view text) {
    steps.push_back({std::string(name), std::string(input), std::string(text)});
  };
  {
    LogFile log(log_path);
    StreamReader reader(log, step);
    const char* lines[] = {
        R"({"type":"system","subtype":"init","session_id":"s1"})",
        "   ",
        "",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"Looking around."},)"
        R"({"type":"text","text":" \n\t "},{"type":"tool_use","name":"Bash","input":{"command":"ls"}},)"
        R"({"type":"tool_use","name":"","input":{}},{"type":"tool_use","input":{}},{"type":"image","text":"x"}]}})",
        "garbage that is logged but ignored",
        R"({"type":"user","message":{"content":[{"type":"tool_result","content":"file"}]}})",
        R"(  {"type":"result","subtype":"success","session_id":"first"}  )",
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"a"}}]}})",
        R"({"type":"result","subtype":"success","session_id":"second"})",
        "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"line\\r\"}]}}\r",
    };
    for (const char* l : lines) reader.line(l);
    // The second result replaces the first, which was also surrounded by spaces.
    EXPECT_EQ(reader.resultLine(), R"({"type":"result","subtype":"success","session_id":"second"})");
  }
  // Text that is only whitespace, tool_use with an empty or missing name, and the image item give
  // no step. Text steps carry an empty name and input, and tool steps carry empty text. The
  // escaped \r inside the last string is kept.
  std::vector<Step> want = {
      {"", "", "Looking around."},
      {"Bash", R"({"command":"ls"})", ""},
      {"Read", R"({"file_path":"a"})", ""},
      {"", "", "line\r"},
  };
  EXPECT_EQ(steps, want);

  auto log = fs::readFile(log_path);
  ASSERT_TRUE(log);
  std::string want_log = std::string(R"({"type":"system","subtype":"init","session_id":"s1"})") + "\n";
  // The log starts with the first line exactly, followed by a newline.
  EXPECT_TRUE(log->starts_with(want_log));
  // Non-blank lines as received (surrounding blanks, garbage and carriage returns kept).
  EXPECT_NE(log->find("\ngarbage that is logged but ignored\n"), std::string::npos);
  EXPECT_NE(log->find(R"(  {"type":"result","subtype":"success","session_id":"first"}  )"), std::string::npos);
  EXPECT_TRUE(log->ends_with("}}\r\n"));
  size_t lines = 0;
  for (char c : *log) lines += c == '\n';
  // Ten lines go in and two are blank ("   " and ""), so eight newline-ended lines are logged.
  EXPECT_EQ(lines, 8u);
}

TEST(StreamReader, WorksWithoutCallbackOrLog) {
  // An empty path gives a log that is not written to, and an empty StepFunc is never called. The
  // result line is still recorded.
  LogFile closed("");
  StepFunc none;
  StreamReader reader(closed, none);
  reader.line(R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})");
  reader.line(R"({"type":"result","is_error":true})");
  EXPECT_EQ(reader.resultLine(), R"({"type":"result","is_error":true})");
}

TEST(StreamReader, HugeLine) {
  LogFile closed("");
  size_t calls = 0;
  std::string seen;
  StepFunc step = [&](std::string_view, std::string_view input, std::string_view) {
    ++calls;
    seen = std::string(input.substr(0, 20));
  };
  StreamReader reader(closed, step);
  // 10 << 20 is 10,485,760 bytes of 'x'.
  std::string big(10 << 20, 'x');
  reader.line(R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Write","input":{"content":")" +
              big + "\"}}]}}");
  // A line that does not decode gives no step, so calls stays at 1 from the Write tool_use.
  reader.line(big);  // not JSON at all
  EXPECT_EQ(calls, 1u);
  // The Input passed to the callback starts with the raw object text; this is its first 20
  // characters.
  EXPECT_EQ(seen, R"({"content":"xxxxxxxx)");
}

}  // namespace
}  // namespace kep::runner
