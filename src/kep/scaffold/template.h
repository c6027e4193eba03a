#pragma once

// A small, strict text-template engine for the project files. It knows only what those files
// need: {{.Field}} and {{.A.B}} (a missing field is an error), {{if .X}}…{{else}}…{{end}},
// {{range .List}}…{{end}} with {{.}} for the element, quoted string literals ({{"{{"}}), and
// "{{- " / " -}}" to trim the white space before / after an action. Nothing is escaped:
// shell scripts come out byte for byte as written.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kep/base/error.h"

namespace kep::scaffold::tmpl {

// A value a template can reach: text, a truth value, a number, a list or a record of fields.
struct Value {
  enum class Kind { String, Bool, Int, List, Record };
  Kind kind = Kind::String;
  std::string str;
  bool boolean = false;
  long long integer = 0;
  std::vector<Value> list;
  std::vector<std::pair<std::string, Value>> fields;  // a later field of the same name wins

  Value() = default;
  Value(std::string s) : str(std::move(s)) {}  // NOLINT: text is the common case
  Value(const char* s) : str(s) {}             // NOLINT
  static Value Bool(bool b);
  static Value Int(long long i);
  static Value List(std::vector<Value> items);
  static Value Strings(const std::vector<std::string>& items);
  static Value Record();
  // Adds (or replaces) a field of a record; returns *this for chaining.
  Value& set(std::string name, Value v);
  const Value* field(std::string_view name) const;
  bool truth() const;
};

class Node;

// A parsed template.
class Template {
 public:
  // Parses text; an error names the line ("line 3: unclosed action").
  static Result<Template> Parse(std::string_view text);
  // Runs the template against dot; an error names the line and the missing field.
  Result<std::string> Execute(const Value& dot) const;

  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;
  ~Template();

 private:
  Template();
  std::vector<std::unique_ptr<Node>> nodes_;
  friend class Parser;
};

}  // namespace kep::scaffold::tmpl
