/*
 * Tests for the template engine that renders scaffold files, a double-brace syntax with field
 * paths, if/else, range, trim markers and quoted string literals. dot() builds the record every
 * case renders against. Parsing and execution fail separately, each error naming the line where
 * the action starts. Execution is strict: missing fields and values of the wrong kind are errors
 * rather than empty output.
 */
#include <gtest/gtest.h>

#include "kep/scaffold/template.h"

namespace kep::scaffold::tmpl {
namespace {

// One field of each kind: text, empty text, both booleans, an integer, a list and a nested record.
Value dot() {
  Value inner = Value::Record();
  inner.set("Cmd", "pnpm db:up");
  Value v = Value::Record();
  v.set("Name", "shop")
      .set("Empty", "")
      .set("Yes", Value::Bool(true))
      .set("No", Value::Bool(false))
      .set("N", Value::Int(3))
      .set("Items", Value::Strings({"a", "b"}))
      .set("Inner", inner);
  return v;
}

TEST(Template, Renders) {
  struct Case {
    const char* src;
    const char* want;
  };
  // An empty string counts as false in if; a dash after the opening braces trims whitespace before
  // the action, newlines included, and a dash before the closing braces trims after it; literal
  // braces come from printing a quoted string; a lone $ or single brace is copied as text.
  const Case cases[] = {
      {"hi {{.Name}}!", "hi shop!"},
      {"{{.N}} {{.Yes}}", "3 true"},
      {"{{if .Yes}}y{{else}}n{{end}}|{{if .No}}y{{else}}n{{end}}|{{if .Empty}}x{{end}}", "y|n|"},
      {"{{range .Items}}- {{.}}\n{{end}}", "- a\n- b\n"},
      {"{{.Inner.Cmd}}", "pnpm db:up"},
      {"a\n  \n{{- .Name}}", "ashop"},
      {"{{.Name -}}  \n  b", "shopb"},
      {R"(-f '{{"{{"}}.State{{"}}"}}')", "-f '{{.State}}'"},
      {R"({{"a\"b\\c"}})", "a\"b\\c"},
      {"$x {$ } {{if .Yes}}{{range .Items}}{{.}}{{end}}{{end}}", "$x {$ } ab"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse(c.src);
    ASSERT_TRUE(t) << c.src << ": " << t.error().message();
    auto out = t->Execute(dot());
    ASSERT_TRUE(out) << c.src << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.src;
  }
}

TEST(Template, ParseErrorsNameTheLine) {
  struct Case {
    const char* src;
    const char* want;
  };
  const Case cases[] = {
      {"a\n{{.Name", "line 2: unclosed action"},
      {"{{if .Yes}}x", "line 1: missing end"},
      {"x\n\n{{end}}", "line 3: unexpected end"},
      {"{{else}}", "line 1: else outside an if"},
      {"{{len .Items}}", "line 1: unsupported action \"len .Items\""},
      {"{{\"open}}", "line 1: unclosed action"},
      {"{{}}", "line 1: empty action"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse(c.src);
    ASSERT_FALSE(t) << c.src;
    EXPECT_EQ(t.error().message(), c.want) << c.src;
  }
}

TEST(Template, ExecutionErrorsAreStrict) {
  struct Case {
    const char* src;
    const char* want;
  };
  // Missing fields are errors both when printed and when tested by if; a list cannot be printed
  // directly, and text cannot be ranged over or read for fields.
  const Case cases[] = {
      {"\n{{.Missing}}", "line 2: no field Missing"},
      {"{{.Name.Deeper}}", "line 1: can't read field Deeper of a text"},
      {"{{.Items}}", "line 1: can't print a list"},
      {"{{range .Name}}{{end}}", "line 1: can't range over a text"},
      {"{{if .Nope}}{{end}}", "line 1: no field Nope"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse(c.src);
    ASSERT_TRUE(t) << c.src;
    auto out = t->Execute(dot());
    ASSERT_FALSE(out) << c.src;
    EXPECT_EQ(out.error().message(), c.want) << c.src;
  }
}

}  // namespace
}  // namespace kep::scaffold::tmpl
