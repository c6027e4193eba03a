#include "sandbox/agent/draft.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "kep/base/text.h"

namespace kep::sandbox::agent {

namespace {

using nlohmann::json;

constexpr const char* kScanHead = "A manifest scan already found:\n";

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str().substr(0, 1 << 20);
}

std::string folderName(const std::string& dir) {
  auto slash = dir.find_last_of('/');
  return slash == std::string::npos ? dir : dir.substr(slash + 1);
}

// The scan the prompt carries: the JSON after "A manifest scan already found:".
json scanOf(const std::string& prompt) {
  auto at = prompt.find(kScanHead);
  if (at == std::string::npos) return json::object();
  std::string rest = prompt.substr(at + std::string(kScanHead).size());
  auto end = rest.find("\n\n");
  json scan = json::parse(rest.substr(0, end), nullptr, false);
  return scan.is_object() ? scan : json::object();
}

std::string textOf(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

json listOf(const json& o, const char* key) {
  json out = json::array();
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v);
  }
  return out;
}

// A markdown file as headings with the paragraphs and bullets under them.
struct Section {
  std::string heading;
  std::vector<std::string> paragraphs;
  std::vector<std::string> bullets;
};

std::vector<Section> sections(const std::string& markdown) {
  std::vector<Section> out(1);
  std::string paragraph;
  auto endParagraph = [&] {
    if (!paragraph.empty()) out.back().paragraphs.push_back(paragraph);
    paragraph.clear();
  };
  for (const auto& raw : text::split(markdown, "\n")) {
    std::string_view line = text::trim(raw);
    if (line.starts_with("#")) {
      endParagraph();
      out.push_back(Section{std::string(text::trim(line.substr(line.find_first_not_of('#')))), {}, {}});
    } else if (line.starts_with("- ") || line.starts_with("* ")) {
      endParagraph();
      out.back().bullets.emplace_back(text::trim(line.substr(2)));
    } else if (line.empty()) {
      endParagraph();
    } else if (!line.starts_with("[![") && !line.starts_with("<")) {  // badges, HTML
      if (!paragraph.empty()) paragraph += ' ';
      paragraph += line;
    }
  }
  endParagraph();
  return out;
}

bool headingSays(const Section& s, std::initializer_list<const char*> words) {
  std::string h = text::lower(s.heading);
  for (const char* w : words) {
    if (text::contains(h, w)) return true;
  }
  return false;
}

// At most three sentences: what the draft's description asks for.
std::string sentences(const std::string& paragraph, int most) {
  size_t end = 0;
  for (int n = 0; n < most; ++n) {
    auto dot = paragraph.find(". ", end);
    if (dot == std::string::npos) return paragraph;
    end = dot + 1;
  }
  return paragraph.substr(0, end);
}

}  // namespace

bool isDraftCall(const std::vector<std::string>& argv) {
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--output-format" && argv[i + 1] == "json") return true;
  }
  return false;
}

Result<DraftArgs> parseDraftArgs(const std::vector<std::string>& argv) {
  DraftArgs a;
  std::string output_format, permission_mode, permission_prompts;
  const std::map<std::string, std::string*> single = {
      {"-p", &a.prompt},
      {"--model", &a.model},
      {"--output-format", &output_format},
      {"--json-schema", &a.json_schema},
      {"--tools", &a.tools},
      {"--permission-mode", &permission_mode},
      {"--permission-prompts", &permission_prompts},
  };
  std::map<std::string, bool> seen;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') return failf("unexpected argument {}", text::quote(arg));
    if (seen[arg]) return failf("option {} given twice", arg);
    seen[arg] = true;
    if (auto it = single.find(arg); it != single.end()) {
      if (i + 1 >= argv.size()) return failf("option {} needs a value", arg);
      *it->second = argv[++i];
    } else if (arg == "--allowedTools") {
      while (i + 1 < argv.size() && argv[i + 1].rfind("-", 0) != 0) a.allowed_tools.push_back(argv[++i]);
      if (a.allowed_tools.empty()) return failf("option --allowedTools needs at least one pattern");
    } else if (arg != "--strict-mcp-config" && arg != "--no-session-persistence") {
      return failf("unknown option '{}'", arg);
    }
  }
  if (a.prompt.empty()) return failf("input must be provided through -p");
  if (output_format != "json") return failf("--output-format {} is not a draft", text::quote(output_format));
  if (a.model.empty()) return failf("--model needs a model name");
  auto schema = json::parse(a.json_schema, nullptr, false);
  if (schema.is_discarded() || !schema.is_object()) return failf("--json-schema is not a JSON schema object");
  return a;
}

json draftFor(const std::string& dir, const std::string& prompt) {
  const json scan = scanOf(prompt);
  const json stack = scan.value("Stack", json::object());
  const auto readme = sections(readText(dir + "/README.md"));

  std::string name = folderName(dir);
  std::string description;
  json in_scope = json::array(), out_of_scope = json::array();
  for (const auto& s : readme) {
    if (&s != &readme.front() && name == folderName(dir) && !s.heading.empty()) name = s.heading;
    if (description.empty() && !s.paragraphs.empty() && !headingSays(s, {"install", "usage", "licen"})) {
      description = sentences(s.paragraphs.front(), 3);
    }
    if (headingSays(s, {"out of scope", "non-goal", "not do"})) {
      for (const auto& b : s.bullets) out_of_scope.push_back(b);
    } else if (headingSays(s, {"feature", "scope", "what it does"})) {
      for (const auto& b : s.bullets) in_scope.push_back(b);
    }
  }
  json conventions = json::array();
  for (const auto& s : sections(readText(dir + "/CONTRIBUTING.md"))) {
    for (const auto& b : s.bullets) {
      if (conventions.size() < 8) conventions.push_back(b);
    }
  }
  json run_cmds = listOf(scan, "RunCmds");
  return json{{"name", name},
              {"description", description},
              {"inScope", in_scope},
              {"outOfScope", out_of_scope},
              {"stack",
               {{"language", textOf(stack, "Language")},
                {"backend", textOf(stack, "Backend")},
                {"frontend", textOf(stack, "Frontend")},
                {"database", textOf(stack, "Database")},
                {"auth", textOf(stack, "Auth")},
                {"testing", textOf(stack, "Testing")},
                {"packageManager", textOf(stack, "PackageManager")}}},
              {"conventions", conventions},
              {"rules", json::array()},
              {"checkCmd", textOf(scan, "CheckCmd")},
              {"runCmds", run_cmds},
              {"migrateCmd", textOf(scan, "MigrateCmd")}};
}

int DraftMain(const std::vector<std::string>& argv) {
  auto args = parseDraftArgs(argv);
  if (!args) {
    std::fprintf(stderr, "error: %s\n", args.error().message().c_str());
    return 2;
  }
  std::vector<char> cwd(4096);
  const std::string dir = getcwd(cwd.data(), cwd.size()) != nullptr ? cwd.data() : ".";
  json draft = draftFor(dir, args->prompt);
  // Only what the schema allows: a schema naming fewer properties gets fewer.
  auto schema = json::parse(args->json_schema, nullptr, false);
  if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
    for (auto it = draft.begin(); it != draft.end();) {
      it = props->contains(it.key()) ? std::next(it) : draft.erase(it);
    }
  }
  json reply = {{"type", "result"},
                {"subtype", "success"},
                {"is_error", false},
                {"num_turns", 3},
                {"total_cost_usd", 0.0021},
                {"result", "Drafted " + draft.value("name", std::string("the project")) + " from its README and manifests."},
                {"structured_output", draft}};
  std::string out = reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace kep::sandbox::agent
