#include "kep/scaffold/template.h"

#include <fmt/format.h>

#include "kep/base/text.h"

namespace kep::scaffold::tmpl {

Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::Int(long long i) {
  Value v;
  v.kind = Kind::Int;
  v.integer = i;
  return v;
}

Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind = Kind::List;
  v.list = std::move(items);
  return v;
}

Value Value::Strings(const std::vector<std::string>& items) {
  std::vector<Value> vs(items.begin(), items.end());
  return List(std::move(vs));
}

Value Value::Record() {
  Value v;
  v.kind = Kind::Record;
  return v;
}

Value& Value::set(std::string name, Value v) {
  for (auto& [n, existing] : fields) {
    if (n == name) {
      existing = std::move(v);
      return *this;
    }
  }
  fields.emplace_back(std::move(name), std::move(v));
  return *this;
}

const Value* Value::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

bool Value::truth() const {
  switch (kind) {
    case Kind::String: return !str.empty();
    case Kind::Bool: return boolean;
    case Kind::Int: return integer != 0;
    case Kind::List: return !list.empty();
    case Kind::Record: return true;
  }
  return false;
}

namespace {

const char* kindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::String: return "text";
    case Value::Kind::Bool: return "truth value";
    case Value::Kind::Int: return "number";
    case Value::Kind::List: return "list";
    case Value::Kind::Record: return "record";
  }
  return "value";
}

// What an action evaluates: a quoted literal, or a field path from dot (empty path: dot).
struct Pipe {
  bool literal = false;
  std::string text;
  std::vector<std::string> path;
};

}  // namespace

class Node {
 public:
  enum class Kind { Text, Output, If, Range };
  Kind kind = Kind::Text;
  int line = 0;
  std::string text;
  Pipe pipe;
  std::vector<std::unique_ptr<Node>> body;
  std::vector<std::unique_ptr<Node>> otherwise;
};

namespace {

bool isIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

Result<Pipe> parsePipe(std::string_view s) {
  Pipe p;
  if (s.empty()) return failf("empty action");
  if (s.front() == '"') {
    p.literal = true;
    size_t i = 1;
    for (; i < s.size() && s[i] != '"'; ++i) {
      char c = s[i];
      if (c != '\\') {
        p.text += c;
        continue;
      }
      if (++i == s.size()) break;
      switch (s[i]) {
        case 'n': p.text += '\n'; break;
        case 't': p.text += '\t'; break;
        case '\\': p.text += '\\'; break;
        case '"': p.text += '"'; break;
        default: return failf("unknown escape \\{} in string", s[i]);
      }
    }
    if (i >= s.size()) return failf("unterminated string");
    if (i + 1 != s.size()) return failf("unexpected {} after string", text::quote(s.substr(i + 1)));
    return p;
  }
  if (s == ".") return p;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '.' || i + 1 >= s.size() || !isIdentStart(s[i + 1])) {
      return failf("unsupported action {}", text::quote(s));
    }
    size_t start = ++i;
    while (i < s.size() && isIdentChar(s[i])) ++i;
    p.path.emplace_back(s.substr(start, i - start));
  }
  return p;
}

void trimRight(std::string& s) {
  while (!s.empty() && text::isSpace(s.back())) s.pop_back();
}

}  // namespace

class Parser {
 public:
  static Result<Template> parse(std::string_view src) {
    Template t;
    // Open blocks: the node and whether its else branch has begun.
    struct Open {
      Node* node;
      bool in_else;
    };
    std::vector<Open> stack;
    auto target = [&]() -> std::vector<std::unique_ptr<Node>>& {
      if (stack.empty()) return t.nodes_;
      return stack.back().in_else ? stack.back().node->otherwise : stack.back().node->body;
    };
    std::string pending;
    int line = 1;
    auto flush = [&] {
      if (pending.empty()) return;
      auto n = std::make_unique<Node>();
      n->text = std::move(pending);
      pending.clear();
      target().push_back(std::move(n));
    };
    bool trim_next = false;
    size_t pos = 0;
    while (pos < src.size()) {
      size_t open = src.find("{{", pos);
      std::string_view chunk = src.substr(pos, open == std::string_view::npos ? src.size() - pos : open - pos);
      if (trim_next) {
        size_t k = 0;
        while (k < chunk.size() && text::isSpace(chunk[k])) ++k;
        for (size_t j = 0; j < k; ++j) line += chunk[j] == '\n';
        chunk.remove_prefix(k);
        trim_next = false;
      }
      pending += chunk;
      for (char c : chunk) line += c == '\n';
      if (open == std::string_view::npos) break;
      int action_line = line;
      size_t i = open + 2;
      if (i + 1 < src.size() && src[i] == '-' && text::isSpace(src[i + 1])) {
        trimRight(pending);
        ++i;
      }
      // The action ends at the first "}}" outside a quoted string.
      size_t end = std::string_view::npos;
      bool quoted = false;
      for (size_t j = i; j + 1 < src.size(); ++j) {
        char c = src[j];
        if (quoted) {
          if (c == '\\') ++j;
          else if (c == '"') quoted = false;
          continue;
        }
        if (c == '"') quoted = true;
        else if (c == '\n') break;
        else if (c == '}' && src[j + 1] == '}') {
          end = j;
          break;
        }
      }
      if (end == std::string_view::npos) return failf("line {}: unclosed action", action_line);
      std::string_view body = src.substr(i, end - i);
      pos = end + 2;
      if (body.size() >= 2 && body.back() == '-' && text::isSpace(body[body.size() - 2])) {
        body.remove_suffix(1);
        trim_next = true;
      }
      body = text::trim(body);
      flush();
      auto word_end = body.find_first_of(" \t");
      std::string_view word = body.substr(0, word_end);
      std::string_view rest = word_end == std::string_view::npos ? std::string_view{} : text::trim(body.substr(word_end));
      auto bad = [&](const Error& e) { return fail(errorf("line {}: {}", action_line, e.message())); };
      if (word == "if" || word == "range") {
        auto pipe = parsePipe(rest);
        if (!pipe) return bad(pipe.error());
        auto n = std::make_unique<Node>();
        n->kind = word == "if" ? Node::Kind::If : Node::Kind::Range;
        n->line = action_line;
        n->pipe = std::move(*pipe);
        Node* raw = n.get();
        target().push_back(std::move(n));
        stack.push_back({raw, false});
      } else if (word == "else") {
        if (!rest.empty()) return failf("line {}: unsupported else {}", action_line, text::quote(rest));
        if (stack.empty() || stack.back().in_else || stack.back().node->kind != Node::Kind::If) {
          return failf("line {}: else outside an if", action_line);
        }
        stack.back().in_else = true;
      } else if (word == "end") {
        if (!rest.empty() || stack.empty()) return failf("line {}: unexpected end", action_line);
        stack.pop_back();
      } else {
        auto pipe = parsePipe(body);
        if (!pipe) return bad(pipe.error());
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::Output;
        n->line = action_line;
        n->pipe = std::move(*pipe);
        target().push_back(std::move(n));
      }
      for (char c : src.substr(open, pos - open)) line += c == '\n';
    }
    flush();
    if (!stack.empty()) return failf("line {}: missing end", stack.back().node->line);
    return t;
  }
};

namespace {

Result<const Value*> evaluate(const Node& n, const Pipe& p, const Value& dot, Value& scratch) {
  if (p.literal) {
    scratch = Value(p.text);
    return &scratch;
  }
  const Value* v = &dot;
  for (const auto& name : p.path) {
    if (v->kind != Value::Kind::Record) {
      return failf("line {}: can't read field {} of a {}", n.line, name, kindName(v->kind));
    }
    const Value* f = v->field(name);
    if (!f) return failf("line {}: no field {}", n.line, name);
    v = f;
  }
  return v;
}

Result<void> run(const std::vector<std::unique_ptr<Node>>& nodes, const Value& dot, std::string& out) {
  for (const auto& np : nodes) {
    const Node& n = *np;
    if (n.kind == Node::Kind::Text) {
      out += n.text;
      continue;
    }
    Value scratch;
    auto v = evaluate(n, n.pipe, dot, scratch);
    if (!v) return fail(v.error());
    const Value& val = **v;
    switch (n.kind) {
      case Node::Kind::Output:
        switch (val.kind) {
          case Value::Kind::String: out += val.str; break;
          case Value::Kind::Bool: out += val.boolean ? "true" : "false"; break;
          case Value::Kind::Int: out += std::to_string(val.integer); break;
          default: return failf("line {}: can't print a {}", n.line, kindName(val.kind));
        }
        break;
      case Node::Kind::If: {
        auto r = run(val.truth() ? n.body : n.otherwise, dot, out);
        if (!r) return r;
        break;
      }
      case Node::Kind::Range:
        if (val.kind != Value::Kind::List) return failf("line {}: can't range over a {}", n.line, kindName(val.kind));
        for (const auto& item : val.list) {
          auto r = run(n.body, item, out);
          if (!r) return r;
        }
        break;
      case Node::Kind::Text: break;
    }
  }
  return {};
}

}  // namespace

Template::Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;
Template::~Template() = default;

Result<Template> Template::Parse(std::string_view text) { return Parser::parse(text); }

Result<std::string> Template::Execute(const Value& dot) const {
  std::string out;
  if (auto r = run(nodes_, dot, out); !r) return fail(r.error());
  return out;
}

}  // namespace kep::scaffold::tmpl
