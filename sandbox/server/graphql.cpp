/*
 * Answers GraphQL requests by matching the query text against a fixed set of known operations,
 * after stripping whitespace and commas, and running the match on the world. Operations that
 * mutate run under write, which saves state and wakes polls; the rest run under read. Every
 * failure is returned in GraphQL's errors shape, with data set to null.
 */
#include "sandbox/server/graphql.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include <httplib.h>

#include "kep/base/text.h"
#include "sandbox/server/core.h"
#include "sandbox/server/graphql_ops.h"
#include "sandbox/server/http_util.h"
#include "sandbox/server/routes.h"

namespace kep::sandbox::server {
namespace {

// Built on first use, keyed by normalized text; if two operations normalize alike, emplace keeps
// the first.
const std::unordered_map<std::string, const Operation*>& operationIndex() {
  static const auto index = [] {
    std::unordered_map<std::string, const Operation*> m;
    for (const Operation& op : Operations()) m.emplace(normalizeOperation(op.text), &op);
    return m;
  }();
  return index;
}

json errorBody(std::string_view message) {
  return {{"data", nullptr}, {"errors", json::array({json{{"message", message}}})}};
}

// "query teams" / "mutation foo" / "query Named": enough for a person to see what was sent.
std::string describeOperation(std::string_view text) {
  std::string_view t = text::trim(text);
  std::string kind = "query";
  for (std::string_view word : {"mutation", "subscription", "query"}) {
    if (text::startsWith(t, word)) {
      kind = std::string(word);
      t.remove_prefix(word.size());
      break;
    }
  }
  auto name_of = [](std::string_view s) {
    s = text::trim(s);
    std::size_t n = 0;
    while (n < s.size() && (std::isalnum(static_cast<unsigned char>(s[n])) != 0 || s[n] == '_')) ++n;
    return std::string(s.substr(0, n));
  };
  std::string name = name_of(t);
  if (name.empty()) {
    const auto brace = t.find('{');
    if (brace != std::string_view::npos) name = name_of(t.substr(brace + 1));
  }
  return name.empty() ? kind : kind + " " + name;
}

}  // namespace

// Also strips spaces and commas inside string literals, so "query{teams{nodes{id}}}" matches any
// spacing of that query.
std::string normalizeOperation(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (text::isSpace(c) || c == ',') continue;
    out += c;
  }
  return out;
}

GraphQLAnswer answerGraphQL(Core& core, const json& request) {
  const std::string query = str(request, "query");
  if (query.empty()) return {400, errorBody("the request has no query")};
  json variables = json::object();
  // A null "variables" is treated as absent.
  if (auto it = request.find("variables"); it != request.end() && !it->is_null()) {
    if (!it->is_object()) return {400, errorBody("variables must be an object")};
    variables = *it;
  }
  const auto& index = operationIndex();
  auto found = index.find(normalizeOperation(query));
  if (found == index.end()) {
    return {400, errorBody("unknown operation: " + describeOperation(query) +
                           " (the sandbox answers only the operations kep and its agent send)")};
  }
  const Operation& op = *found->second;
  const std::string base = core.baseURL();
  Result<json> data = op.mutates ? core.write([&](World& w) { return op.run(w, variables, base); })
                                 : core.read([&](World& w) { return op.run(w, variables, base); });
  // Messages starting with "Variable " are client errors (400); other operation failures return
  // 200 with errors, as GraphQL reports execution errors.
  if (!data) return {data.error().message().starts_with("Variable ") ? 400 : 200, errorBody(data.error().message())};
  return {200, {{"data", *data}}};
}

}  // namespace kep::sandbox::server
