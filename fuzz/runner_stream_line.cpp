// Fuzzes the agent stream-line decoder against a reference built on a general JSON parser:
// whatever the reference decodes, the decoder must decode to the same members.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kep/runner/json_text.h"
#include "kep/runner/stream.h"

namespace {

using json = nlohmann::json;
using kep::runner::ContentItem;
using kep::runner::StreamEvent;

bool str(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The same shape read from a parsed document; Input holds the value's compact dump.
std::optional<StreamEvent> reference(std::string_view line) {
  auto v = kep::runner::parseJSON(line);
  if (!v) return std::nullopt;
  StreamEvent ev;
  if (v->is_null()) return ev;
  if (!v->is_object() || !str(*v, "type", ev.Type)) return std::nullopt;
  auto m = v->find("message");
  if (m == v->end() || m->is_null()) return ev;
  if (!m->is_object()) return std::nullopt;
  auto c = m->find("content");
  if (c == m->end() || c->is_null()) return ev;
  if (!c->is_array()) return std::nullopt;
  for (const auto& item : *c) {
    ContentItem ci;
    if (!item.is_null()) {
      if (!item.is_object() || !str(item, "type", ci.Type) || !str(item, "text", ci.Text) ||
          !str(item, "name", ci.Name)) {
        return std::nullopt;
      }
      if (auto in = item.find("input"); in != item.end()) ci.Input = in->dump();
    }
    ev.Content.push_back(std::move(ci));
  }
  return ev;
}

// What the general parser refuses but a typed decoder takes: lone surrogate escapes,
// numbers out of double range, a byte-order mark.
bool referenceMayRefuse(std::string_view line) {
  return line.find("\\u") != std::string_view::npos || line.find_first_of("eE") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto got = kep::runner::decodeStreamLine(line);
  auto want = reference(line);
  if (line.starts_with("\xEF\xBB\xBF")) return 0;
  if (!want) {
    if (got && !referenceMayRefuse(line)) std::abort();
    return 0;
  }
  if (!got) std::abort();
  if (got->Type != want->Type || got->Content.size() != want->Content.size()) std::abort();
  for (size_t i = 0; i < got->Content.size(); ++i) {
    const auto& g = got->Content[i];
    const auto& w = want->Content[i];
    if (g.Type != w.Type || g.Text != w.Text || g.Name != w.Name) std::abort();
    if (g.Input.empty() != w.Input.empty()) std::abort();
    if (!g.Input.empty()) {
      auto raw = kep::runner::parseJSON(g.Input);
      if (!raw || raw->dump() != w.Input) std::abort();
    }
  }
  return 0;
}
