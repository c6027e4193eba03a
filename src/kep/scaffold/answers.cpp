#include "kep/scaffold/answers.h"

#include <nlohmann/json.hpp>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/config/config.h"
#include "kep/store/store.h"

namespace kep::scaffold {

namespace {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

OJson list(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return OJson(v);
}

OJson stackJson(const Stack& s) {
  OJson j = OJson::object();
  j["Preset"] = s.Preset;
  j["Language"] = s.Language;
  j["Backend"] = s.Backend;
  j["Frontend"] = s.Frontend;
  j["Database"] = s.Database;
  j["Auth"] = s.Auth;
  j["Testing"] = s.Testing;
  j["PackageManager"] = s.PackageManager;
  j["Notes"] = list(s.Notes);
  return j;
}

// Strict readers: a present member of the wrong type makes the whole file unreadable, so a
// half-understood init.json never feeds the questions.
void readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) throw std::runtime_error(fmt::format("{}: want a string", key));
  out = it->get<std::string>();
}

void readList(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_array()) throw std::runtime_error(fmt::format("{}: want a list of strings", key));
  out.clear();
  for (const auto& e : *it) {
    if (!e.is_string()) throw std::runtime_error(fmt::format("{}: want a list of strings", key));
    out.push_back(e.get<std::string>());
  }
}

void readInt(const Json& obj, const char* key, int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_number_integer()) throw std::runtime_error(fmt::format("{}: want an integer", key));
  auto v = it->get<long long>();
  if (v < INT32_MIN || v > INT32_MAX) throw std::runtime_error(fmt::format("{}: out of range", key));
  out = static_cast<int>(v);
}

void readBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_boolean()) throw std::runtime_error(fmt::format("{}: want true or false", key));
  out = it->get<bool>();
}

}  // namespace

std::string adaptMarker(std::string_view what) { return fmt::format("<!-- ADAPT: {} -->", what); }

std::string Stack::summary() const {
  const std::pair<const char*, const std::string*> layers[] = {
      {"Language", &Language}, {"Backend", &Backend}, {"Frontend", &Frontend},
      {"Database", &Database}, {"Authentication", &Auth}, {"Testing", &Testing},
      {"Package manager", &PackageManager},
  };
  std::vector<std::string> lines;
  for (const auto& [label, value] : layers) {
    auto v = text::trim(*value);
    if (v.empty() || text::lower(v) == "none") continue;
    lines.push_back(fmt::format("- **{}:** {}", label, *value));
  }
  if (lines.empty()) return adaptMarker("the stack: language, backend, frontend, database, auth, testing");
  return text::join(lines, "\n");
}

std::string encodeAnswers(const Answers& a) {
  OJson j = OJson::object();
  j["Name"] = a.Name;
  j["Description"] = a.Description;
  j["InScope"] = list(a.InScope);
  j["OutOfScope"] = list(a.OutOfScope);
  j["Stack"] = stackJson(a.Stack);
  j["CheckCmd"] = a.CheckCmd;
  j["RunCmds"] = list(a.RunCmds);
  j["MigrateCmd"] = a.MigrateCmd;
  j["Rules"] = list(a.Rules);
  j["PRCap"] = a.PRCap;
  j["NeedsDB"] = a.NeedsDB;
  j["GitHubRepo"] = a.GitHubRepo;
  j["MaxParallel"] = a.MaxParallel;
  j["Teams"] = list(a.Teams);
  j["Alias"] = a.Alias;
  j["RepoDescription"] = a.RepoDescription;
  if (!a.LinearTeamKey.empty()) j["LinearTeamKey"] = a.LinearTeamKey;
  if (!a.FirstIssue.empty()) j["FirstIssue"] = a.FirstIssue;
  // Answers are people's own text: keep invalid UTF-8 visible rather than failing the save.
  return j.dump(2, ' ', false, OJson::error_handler_t::replace);
}

Result<Answers> decodeAnswers(std::string_view text) {
  try {
    Json j = Json::parse(text);
    if (!j.is_object()) return failf("want a JSON object");
    Answers a;
    readString(j, "Name", a.Name);
    readString(j, "Description", a.Description);
    readList(j, "InScope", a.InScope);
    readList(j, "OutOfScope", a.OutOfScope);
    if (auto it = j.find("Stack"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return failf("Stack: want an object");
      Stack& s = a.Stack;
      readString(*it, "Preset", s.Preset);
      readString(*it, "Language", s.Language);
      readString(*it, "Backend", s.Backend);
      readString(*it, "Frontend", s.Frontend);
      readString(*it, "Database", s.Database);
      readString(*it, "Auth", s.Auth);
      readString(*it, "Testing", s.Testing);
      readString(*it, "PackageManager", s.PackageManager);
      readList(*it, "Notes", s.Notes);
    }
    readString(j, "CheckCmd", a.CheckCmd);
    readList(j, "RunCmds", a.RunCmds);
    readString(j, "MigrateCmd", a.MigrateCmd);
    readList(j, "Rules", a.Rules);
    readInt(j, "PRCap", a.PRCap);
    readBool(j, "NeedsDB", a.NeedsDB);
    readString(j, "GitHubRepo", a.GitHubRepo);
    readInt(j, "MaxParallel", a.MaxParallel);
    readList(j, "Teams", a.Teams);
    readString(j, "Alias", a.Alias);
    readString(j, "RepoDescription", a.RepoDescription);
    readString(j, "LinearTeamKey", a.LinearTeamKey);
    readString(j, "FirstIssue", a.FirstIssue);
    return a;
  } catch (...) {
    return fail(currentException());
  }
}

Answers Previous(const std::string& repo) {
  Answers a;
  if (auto data = fs::readFile(fs::join(repo, kAnswersFile))) {
    if (auto decoded = decodeAnswers(*data)) a = std::move(*decoded);
  }
  // A kep.env that cannot be read (a line too long, say) contributes nothing; it is rewritten
  // from the answers anyway.
  auto env = config::ReadEnvFile(fs::join(repo, ".kep/local/kep.env"));
  if (!env) return a;
  auto get = [&](const char* key) -> std::string {
    auto it = env->find(key);
    return it == env->end() ? std::string() : it->second;
  };
  if (auto v = get("LINEAR_TEAM_KEY"); !v.empty()) a.LinearTeamKey = v;
  if (auto v = get("GITHUB_REPO"); !v.empty()) a.GitHubRepo = v;
  if (auto n = text::parseInt(get("MAX_PARALLEL")); n && *n >= INT32_MIN && *n <= INT32_MAX) {
    a.MaxParallel = static_cast<int>(*n);
  }
  return a;
}

Result<void> SaveAnswers(const std::string& repo, const Answers& a) {
  std::string path = fs::join(repo, kAnswersFile);
  if (auto r = fs::mkdirAll(fs::join(repo, ".kep/local"), 0700); !r) return r;
  return fs::writeFileAtomic(path, encodeAnswers(a), 0600);
}

namespace {

std::string storedEntry(const std::string& repo, std::string_view key) {
  auto st = store::Store::Open(fs::join(repo, ".kep/local/state"));
  if (!st) return {};
  return st->Get(key);
}

}  // namespace

std::string previousToken(const std::string& repo) { return storedEntry(repo, "relay.token"); }

std::string previousRelayURL(const std::string& repo) { return storedEntry(repo, "relay.url"); }

}  // namespace kep::scaffold
