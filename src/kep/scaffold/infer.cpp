#include "kep/scaffold/infer.h"

#include <nlohmann/json.hpp>

#include "kep/base/text.h"
#include "kep/shell/shell.h"

namespace kep::scaffold {

namespace {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

constexpr const char* kStackKeys[] = {"language", "backend", "frontend", "database",
                                      "auth",     "testing", "packageManager"};

OJson str(const char* description = nullptr) {
  OJson j = {{"type", "string"}};
  if (description != nullptr) j["description"] = description;
  return j;
}

OJson strings(const char* description) {
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}

OJson nullableList(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return OJson(v);
}

bool blank(const std::string& v) { return text::trim(v).empty(); }

// A member the agent must have sent with the right type; a wrong type makes the whole reply
// unusable, as an absent or null member reads as empty.
std::string readString(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error("type");
  return it->get<std::string>();
}

std::vector<std::string> readStrings(const Json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) throw std::runtime_error("type");
  for (const auto& e : *it) {
    if (!e.is_string()) throw std::runtime_error("type");
    out.push_back(e.get<std::string>());
  }
  return out;
}

Inference readInference(const Json& j) {
  if (!j.is_object()) throw std::runtime_error("type");
  Inference inf;
  inf.Name = readString(j, "name");
  inf.Description = readString(j, "description");
  inf.InScope = readStrings(j, "inScope");
  inf.OutOfScope = readStrings(j, "outOfScope");
  if (auto it = j.find("stack"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw std::runtime_error("type");
    inf.Stack.Language = readString(*it, "language");
    inf.Stack.Backend = readString(*it, "backend");
    inf.Stack.Frontend = readString(*it, "frontend");
    inf.Stack.Database = readString(*it, "database");
    inf.Stack.Auth = readString(*it, "auth");
    inf.Stack.Testing = readString(*it, "testing");
    inf.Stack.PackageManager = readString(*it, "packageManager");
  }
  inf.Conventions = readStrings(j, "conventions");
  inf.Rules = readStrings(j, "rules");
  inf.CheckCmd = readString(j, "checkCmd");
  inf.RunCmds = readStrings(j, "runCmds");
  inf.MigrateCmd = readString(j, "migrateCmd");
  return inf;
}

// The process's failure without the command line in front of it: the prompt and schema are
// long and span lines, and the wizard shows this error on one line.
std::string runCause(const Error& err, const std::string& program, const std::vector<std::string>& args) {
  std::string msg = err.message();
  const std::string prefix = program + " " + text::join(args, " ") + ": ";
  if (msg.starts_with(prefix)) msg.erase(0, prefix.size());
  if (auto nl = msg.find('\n'); nl != std::string::npos) msg.erase(nl);
  std::string_view cause = text::trim(msg);
  while (cause.ends_with(':')) cause = text::trim(cause.substr(0, cause.size() - 1));
  return std::string(cause);
}

const char* const kPrompt =
    "You are reading this repository so an agent pipeline can be set up for it. Read, don't modify anything.\n\n"
    "A manifest scan already found:\n{}\n\n"
    "Read the README, any docs/ folder, CONTRIBUTING, CLAUDE.md or AGENTS.md, the lint and TypeScript/tooling "
    "config, and a sample of the source, then report:\n"
    "- what the product is and who it's for, and its scope as far as the repo shows;\n"
    "- the stack, correcting the scan where it's wrong and naming frameworks and libraries precisely;\n"
    "- the conventions the code actually follows (and any the docs require), as short imperative lines;\n"
    "- domain or safety rules a change must respect, only when the repo states or clearly implies them;\n"
    "- the exact commands for the verification gate, running the app, and migrations, as they exist in "
    "package scripts, Makefile or docs.\n\n"
    "Be concrete and brief. Use \"\" or [] when the repo doesn't say; never invent.";

}  // namespace

std::string inferSchema() {
  OJson stack_props = OJson::object();
  for (const char* k : kStackKeys) stack_props[k] = str();
  OJson stack = {{"type", "object"},
                 {"additionalProperties", false},
                 {"required", kStackKeys},
                 {"properties", stack_props}};
  OJson props = OJson::object();
  props["name"] = str();
  props["description"] = str("Two or three sentences: what the product is and who it's for.");
  props["inScope"] = strings("What it does today or is clearly being built to do.");
  props["outOfScope"] = strings("What the docs say it deliberately doesn't do. Empty if nothing says so.");
  props["stack"] = stack;
  props["conventions"] = strings("Coding conventions the repo enforces or documents, one short imperative line each.");
  props["rules"] = strings("Domain and safety rules any change must respect, one short line each.");
  props["checkCmd"] = str("The command that runs the full verification gate, exactly as it exists in the repo.");
  props["runCmds"] = strings("Commands that start the app locally.");
  props["migrateCmd"] = str("The database migration command, or empty.");
  OJson required = OJson::array();
  for (const auto& [k, _] : props.items()) required.push_back(k);
  OJson schema = {{"type", "object"},
                  {"additionalProperties", false},
                  {"required", required},
                  {"properties", props}};
  return schema.dump();
}

std::string inferPrompt(const Detection& d) {
  OJson scan = OJson::object();
  OJson stack = OJson::object();
  stack["Preset"] = d.Stack.Preset;
  stack["Language"] = d.Stack.Language;
  stack["Backend"] = d.Stack.Backend;
  stack["Frontend"] = d.Stack.Frontend;
  stack["Database"] = d.Stack.Database;
  stack["Auth"] = d.Stack.Auth;
  stack["Testing"] = d.Stack.Testing;
  stack["PackageManager"] = d.Stack.PackageManager;
  stack["Notes"] = nullableList(d.Stack.Notes);
  scan["Stack"] = stack;
  scan["CheckCmd"] = d.CheckCmd;
  scan["RunCmds"] = nullableList(d.RunCmds);
  scan["MigrateCmd"] = d.MigrateCmd;
  scan["Files"] = nullableList(d.Files);
  // A scan reads files of any encoding; a stray byte must not cost the whole draft.
  return fmt::format(fmt::runtime(kPrompt), scan.dump(2, ' ', false, OJson::error_handler_t::replace));
}

Result<Inference> decodeReply(std::string_view out) {
  bool is_error = false;
  std::string result;
  std::optional<Inference> draft;
  try {
    Json env = Json::parse(out);
    if (!env.is_object()) throw std::runtime_error("type");
    if (auto it = env.find("is_error"); it != env.end() && !it->is_null()) {
      if (!it->is_boolean()) throw std::runtime_error("type");
      is_error = it->get<bool>();
    }
    result = readString(env, "result");
    if (auto it = env.find("structured_output"); it != env.end() && !it->is_null()) draft = readInference(*it);
  } catch (const std::exception&) {
    return failf("claude returned no JSON result");
  }
  if (!is_error && draft) return *draft;
  return failf("no draft: {}", text::trim(result));
}

Result<Inference> Infer(const Context& ctx, const std::string& repo, const Detection& d, const InferOptions& opts) {
  auto [limited, cancel] = withTimeout(ctx, opts.limit);
  const std::vector<std::string> args = {
      "-p", inferPrompt(d), "--model", "haiku", "--output-format", "json", "--json-schema", inferSchema(),
      "--tools", "Read,Glob,Grep", "--allowedTools", "Read", "Glob", "Grep", "--permission-mode", "auto",
      "--permission-prompts", "none", "--strict-mcp-config", "--no-session-persistence"};
  shell::Options run;
  run.dir = repo;
  auto res = shell::Run(limited, opts.program, args, run);
  const auto ended = limited.err();  // a run cut by the limit stays recognisable as such
  cancel();
  if (res.error && res.out.empty()) {
    const Error& cause = ended ? *ended : *res.error;
    return fail(cause.withMessage("claude: " + runCause(*res.error, opts.program, args)));
  }
  return decodeReply(res.out);
}

Answers merge(const std::optional<Inference>& draft, Answers prev, const Detection& d) {
  auto first = [](std::initializer_list<const std::string*> sources) {
    for (const auto* s : sources)
      if (!blank(*s)) return *s;
    return std::string();
  };
  static const std::string none;
  const Inference* dr = draft ? &*draft : nullptr;
  if (blank(prev.Name)) prev.Name = first({dr ? &dr->Name : &none, &d.Name});
  if (blank(prev.Description)) prev.Description = first({dr ? &dr->Description : &none, &d.Description});
  if (dr && prev.InScope.empty()) prev.InScope = dr->InScope;
  if (dr && prev.OutOfScope.empty()) prev.OutOfScope = dr->OutOfScope;
  if (prev.Stack.Language.empty()) {
    auto notes = std::move(prev.Stack.Notes);
    prev.Stack = d.Stack;
    if (dr) {
      if (blank(prev.Stack.Language)) prev.Stack.Language = dr->Stack.Language;
      std::pair<std::string Stack::*, const std::string*> layers[] = {
          {&Stack::Backend, &dr->Stack.Backend},   {&Stack::Frontend, &dr->Stack.Frontend},
          {&Stack::Database, &dr->Stack.Database}, {&Stack::Auth, &dr->Stack.Auth},
          {&Stack::Testing, &dr->Stack.Testing},   {&Stack::PackageManager, &dr->Stack.PackageManager}};
      for (auto [field, drafted] : layers) {
        std::string& scanned = prev.Stack.*field;
        if (!drafted->empty() && drafted->size() >= scanned.size()) scanned = *drafted;
      }
    }
    prev.Stack.Preset = "detected";
    prev.Stack.Notes = std::move(notes);
  }
  if (dr && prev.Stack.Notes.empty()) prev.Stack.Notes = dr->Conventions;
  if (dr && prev.Rules.empty()) prev.Rules = dr->Rules;
  if (blank(prev.CheckCmd)) prev.CheckCmd = first({&d.CheckCmd, dr ? &dr->CheckCmd : &none});
  if (prev.RunCmds.empty()) prev.RunCmds = !d.RunCmds.empty() || !dr ? d.RunCmds : dr->RunCmds;
  if (blank(prev.MigrateCmd)) prev.MigrateCmd = first({&d.MigrateCmd, dr ? &dr->MigrateCmd : &none});
  return prev;
}

}  // namespace kep::scaffold
