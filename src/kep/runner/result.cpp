#include "kep/runner/result.h"

#include <exception>
#include <optional>

#include "kep/runner/json_text.h"

namespace kep::runner {

namespace {

using json = nlohmann::json;

// Members read leniently the way a typed decoder would: absent and null leave the default,
// a value of another type makes the whole line unusable.
bool getString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

bool getBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool getNumber(const json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

bool getStrings(const json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (v.is_null()) {
      out.emplace_back();
    } else if (v.is_string()) {
      out.push_back(v.get_ref<const std::string&>());
    } else {
      return false;
    }
  }
  return true;
}

bool getSlices(const json& obj, std::vector<Slice>& out) {
  auto it = obj.find("slices");
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    Slice s;
    if (!v.is_null()) {
      if (!v.is_object() || !getString(v, "issue", s.Issue) || !getString(v, "repo", s.Repo)) return false;
    }
    out.push_back(std::move(s));
  }
  return true;
}

// False when structured_output is malformed; absent or null leaves `out` empty.
bool getResult(const json& obj, std::optional<runner::Result>& out) {
  auto it = obj.find("structured_output");
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  runner::Result r;
  const json& so = *it;
  if (!getString(so, "outcome", r.Outcome) || !getString(so, "summary", r.Summary) ||
      !getStrings(so, "questions", r.Questions) || !getStrings(so, "findings", r.Findings) ||
      !getSlices(so, r.Slices) || !getString(so, "prUrl", r.PRURL)) {
    return false;
  }
  out = std::move(r);
  return true;
}

struct ResultEvent {
  std::string session_id;
  bool is_error = false;
  std::string subtype;
  std::string result;
  double cost = 0;
  std::optional<runner::Result> structured;
};

std::optional<ResultEvent> decodeResult(std::string_view line) {
  auto v = parseJSON(line);
  if (!v) return std::nullopt;
  if (!v->is_object()) return std::nullopt;
  ResultEvent ev;
  try {
    if (!getString(*v, "session_id", ev.session_id) || !getBool(*v, "is_error", ev.is_error) ||
        !getString(*v, "subtype", ev.subtype) || !getString(*v, "result", ev.result) ||
        !getNumber(*v, "total_cost_usd", ev.cost) || !getResult(*v, ev.structured)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return ev;
}

}  // namespace

runner::Run parseResultLine(std::string_view line, std::string_view fallback) {
  runner::Run run;
  auto ev = decodeResult(line);
  if (!ev) {
    run.SessionID = fallback;
    run.Err = kNoJSONResult;
    return run;
  }
  run.SessionID = ev->session_id.empty() ? std::string(fallback) : ev->session_id;
  run.CostUSD = ev->cost;
  if (!ev->is_error && ev->structured && !ev->structured->Outcome.empty()) {
    run.Result = std::move(ev->structured);
    return run;
  }
  run.Err = !ev->result.empty() ? ev->result : !ev->subtype.empty() ? ev->subtype : std::string(kNoJSONResult);
  return run;
}

std::string resultSubtype(std::string_view line) {
  auto v = parseJSON(line);
  std::string subtype;
  if (!v || !v->is_object() || !getString(*v, "subtype", subtype)) return "";
  return subtype;
}

double resultCost(std::string_view line) {
  auto v = parseJSON(line);
  double cost = 0;
  if (!v || !v->is_object() || !getNumber(*v, "total_cost_usd", cost)) return 0;
  return cost;
}

bool resultSucceeded(std::string_view line) {
  auto v = parseJSON(line);
  if (!v || !v->is_object()) return false;
  std::string subtype;
  bool is_error = false;
  if (!getString(*v, "subtype", subtype) || !getBool(*v, "is_error", is_error)) return false;
  return subtype == "success" && !is_error;
}

}  // namespace kep::runner
