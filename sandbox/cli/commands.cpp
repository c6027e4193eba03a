// The client commands: argument parsing and one request each.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kep/base/text.h"
#include "sandbox/cli/cli.h"
#include "sandbox/cli/client.h"
#include "sandbox/server/ids.h"

namespace kep::sandbox::cli {
namespace {

using nlohmann::json;

constexpr const char* kUsage =
    "usage: kep-sandbox <command> [args]\n"
    "\n"
    "  serve [--port N] [--state FILE] ...   run the sandbox (relay, Linear, GitHub) on 127.0.0.1\n"
    "  agent [agent args]                     the agent stand-in kep runs in place of claude\n"
    "\n"
    "Client commands (sandbox URL from --url URL or KEP_SANDBOX_URL):\n"
    "  team create KEY [--name N] [--omit-state S]... [--no-labels] [--no-state-create]\n"
    "  issue create --title T [--team KEY] [--description D] [--state S] [--label L]...\n"
    "               [--project ID] [--blocked-by ID]...\n"
    "  issues                                 list the issues\n"
    "  delegate VEL-1                         delegate the issue to kep (new agent session)\n"
    "  prompt VEL-1 \"text\"                    write in the issue's agent session\n"
    "  stop VEL-1                             stop the issue's agent session\n"
    "  comment VEL-1 \"text\"                   comment on the issue as its owner\n"
    "  merge VEL-1 [--repo owner/name]        merge the issue's open pull request\n"
    "  show VEL-1                             state, labels, description, comments, agent activity\n"
    "  state VEL-1 \"In Progress\"              move the issue to another workflow state by hand\n"
    "  pulls                                  list the pull requests and their addresses\n"
    "  jobs                                   the last dashboard report kep sent\n"
    "  project create NAME [--team KEY]...    create a Linear project\n"
    "  project plan ID                        mark the project planned (kep plans its slices)\n"
    "  project status ID STATUS               move the project to a status (Linear's Project webhook)\n"
    "  repo register owner/name [--alias A] [--description D] [--team KEY]... [--default KEY]...\n"
    "  github ping owner/name                 send the repo's webhook GitHub's ping (marks it verified)\n"
    "  github hook owner/name --secret S [--url U]   add a repository webhook (pinged at once);\n"
    "                                         the URL defaults to this sandbox's relay\n"
    "  linear app                             the Linear app's settings for a relay (secrets included)\n"
    "  linear webhook URL                     send Linear's webhooks to URL (\"\" stops them)\n"
    "  linear uninstall                       remove the app from the workspace (OAuthApp revoked)\n"
    "  webhooks                               the webhooks sent as Linear and GitHub, with their answers\n"
    "  token [--machine NAME] [--repo owner/name]   print a new signed-in machine token\n"
    "  approve [CODE]                         approve a waiting device sign-in\n"
    "  events [--after N]                     list the relay's events\n";

struct Args {
  std::vector<std::string> words;                           // positional arguments
  std::map<std::string, std::vector<std::string>> values;   // --flag value (repeatable)
  std::vector<std::string> switches;                        // --flag without a value
  std::string error;

  std::string one(const std::string& flag) const {
    auto it = values.find(flag);
    return it == values.end() || it->second.empty() ? "" : it->second.back();
  }
  std::vector<std::string> all(const std::string& flag) const {
    auto it = values.find(flag);
    return it == values.end() ? std::vector<std::string>{} : it->second;
  }
  bool has(const std::string& flag) const {
    return std::find(switches.begin(), switches.end(), flag) != switches.end();
  }
};

Args parse(int argc, char** argv, const std::vector<std::string>& switch_flags) {
  Args a;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() > 2 && arg.rfind("--", 0) == 0) {
      if (std::find(switch_flags.begin(), switch_flags.end(), arg) != switch_flags.end()) {
        a.switches.push_back(arg);
        continue;
      }
      if (i + 1 >= argc) {
        a.error = arg + " needs a value";
        return a;
      }
      a.values[arg].push_back(argv[++i]);
      continue;
    }
    a.words.push_back(arg);
  }
  return a;
}

int failed(const Error& err) {
  std::fprintf(stderr, "kep-sandbox: %s\n", err.message().c_str());
  return 1;
}

int usage(const std::string& message) {
  std::fprintf(stderr, "kep-sandbox: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

std::string issuePath(const std::string& id, const std::string& tail = "") {
  return "/sandbox/issues/" + PathSegment(text::upper(id)) + tail;
}

using Command = std::function<int(Client&, const Args&)>;

// Posts and prints one line from the answer.
int postAndSay(Client& c, const std::string& path, const json& body,
               const std::function<std::string(const json&)>& say) {
  auto answer = c.Post(path, body);
  if (!answer) return failed(answer.error());
  std::printf("%s\n", say(*answer).c_str());
  return 0;
}

// What became of the webhooks the change made Linear or GitHub send to the relay.
std::string deliverySummary(const json& answer) {
  std::vector<std::string> sent;
  for (const json& w : answer.value("webhooks", json::array())) {
    const int status = w.value("status", 0);
    sent.push_back(w.value("event", std::string()) + " → " +
                   (status > 0 ? std::to_string(status) : w.value("error", std::string("not delivered"))));
  }
  return sent.empty() ? "done (no webhook went out)" : "sent " + text::join(sent, ", ");
}

// What GitHub does once a webhook is created: a signed `ping` delivery to its URL. The
// registration gives the URL and the secret, as the relay gave them to `kep init`.
int githubPing(Client& c, const std::string& repo) {
  if (repo.find('/') == std::string::npos) return usage("github ping needs owner/name");
  auto slash = repo.find('/');
  auto hook = c.Get("/sandbox/repos/" + PathSegment(repo.substr(0, slash)) + "/" + PathSegment(repo.substr(slash + 1)));
  if (!hook) return failed(hook.error());
  const std::string url = hook->value("url", std::string());
  const std::string secret = hook->value("secret", std::string());
  if (url.empty() || secret.empty()) return failed(Error("the registration of " + repo + " has no webhook"));
  // The hook lives on this sandbox, whatever host name the registration wrote into its URL.
  const auto scheme = url.find("://");
  const auto path_at = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  if (path_at == std::string::npos) return failed(Error("the webhook URL " + url + " has no path"));
  const json payload = {{"zen", "Keep it logically awesome."},
                        {"hook_id", 1},
                        {"hook", {{"type", "Repository"}, {"active", true}, {"events", {"pull_request"}}}},
                        {"repository", {{"full_name", hook->value("repo", repo)}}}};
  auto answer = c.PostWith(url.substr(path_at), payload.dump(), {{"X-GitHub-Event", "ping"},
                                                   {"X-GitHub-Delivery", server::newUUID()},
                                                   {"X-Hub-Signature-256",
                                                    "sha256=" + server::hmacSha256Hex(secret, payload.dump())}});
  if (!answer) return failed(answer.error());
  // The relay notes the ping in the registration: read it back.
  auto after = c.Get("/sandbox/repos/" + PathSegment(repo.substr(0, slash)) + "/" + PathSegment(repo.substr(slash + 1)));
  if (!after) return failed(after.error());
  std::printf("pinged %s's webhook: %s\n", hook->value("repo", repo).c_str(),
              after->value("verified", false) ? "verified" : "delivered");
  return 0;
}

const std::map<std::string, std::pair<int, Command>>& commands() {
  // Each entry: the number of positional words it needs after the command word, and its body.
  static const std::map<std::string, std::pair<int, Command>> table = {
      {"issues", {0, [](Client& c, const Args&) {
         auto answer = c.Get("/sandbox/issues");
         if (!answer) return failed(answer.error());
         for (const auto& i : answer->value("issues", json::array())) {
           std::printf("%-10s %-12s %s\n", i.value("identifier", "").c_str(), i.value("state", "").c_str(),
                       i.value("title", "").c_str());
         }
         return 0;
       }}},
      {"delegate", {1, [](Client& c, const Args& a) {
         return postAndSay(c, issuePath(a.words[0], "/delegate"), json::object(), [&](const json& r) {
           return "delegated " + text::upper(a.words[0]) + " (agent session " + r.value("agentSessionId", "") + ")";
         });
       }}},
      {"prompt", {2, [](Client& c, const Args& a) {
         return postAndSay(c, issuePath(a.words[0], "/prompt"), {{"text", a.words[1]}}, deliverySummary);
       }}},
      {"stop", {1, [](Client& c, const Args& a) {
         return postAndSay(c, issuePath(a.words[0], "/stop"), json::object(), deliverySummary);
       }}},
      {"comment", {2, [](Client& c, const Args& a) {
         return postAndSay(c, issuePath(a.words[0], "/comments"), {{"body", a.words[1]}}, deliverySummary);
       }}},
      {"merge", {1, [](Client& c, const Args& a) {
         json body = {{"issue", text::upper(a.words[0])}};
         if (!a.one("--repo").empty()) body["repo"] = a.one("--repo");
         return postAndSay(c, "/sandbox/pulls/merge", body, [](const json& r) {
           return "merged #" + std::to_string(r.value("number", 0)) + " (" + r.value("branch", std::string()) + ") in " +
                  r.value("repo", std::string()) + "; " + deliverySummary(r);
         });
       }}},
      {"show", {1, [](Client& c, const Args& a) {
         auto answer = c.Get(issuePath(a.words[0]));
         if (!answer) return failed(answer.error());
         std::fputs(FormatIssue(*answer).c_str(), stdout);
         return 0;
       }}},
      {"state", {2, [](Client& c, const Args& a) {
         return postAndSay(c, issuePath(a.words[0], "/state"), {{"state", a.words[1]}}, [](const json& r) {
           return r.value("identifier", std::string()) + "  " + r.value("state", std::string()) + "  " +
                  r.value("title", std::string());
         });
       }}},
      {"pulls", {0, [](Client& c, const Args&) {
         auto answer = c.Get("/sandbox/pulls");
         if (!answer) return failed(answer.error());
         const json list = answer->value("pulls", json::array());
         if (list.empty()) std::printf("No pull requests.\n");
         for (const auto& p : list) {
           std::printf("%s#%d  %s  %s  %s  %s\n", p.value("repo", "").c_str(), p.value("number", 0),
                       p.value("state", "").c_str(), p.value("head", json::object()).value("ref", "").c_str(),
                       p.value("html_url", "").c_str(), p.value("title", "").c_str());
         }
         return 0;
       }}},
      {"jobs", {0, [](Client& c, const Args&) {
         auto answer = c.Get("/sandbox/status");
         if (!answer) return failed(answer.error());
         std::fputs(FormatJobs(*answer).c_str(), stdout);
         return 0;
       }}},
      {"token", {0, [](Client& c, const Args& a) {
         return postAndSay(c, "/sandbox/tokens", {{"machine", a.one("--machine")}, {"repo", a.one("--repo")}},
                           [](const json& r) { return r.value("token", std::string()); });
       }}},
      {"approve", {0, [](Client& c, const Args& a) {
         json body = json::object();
         if (!a.words.empty()) body["userCode"] = a.words[0];
         return postAndSay(c, "/sandbox/device/approve", body,
                           [](const json& r) { return "approved " + r.value("userCode", std::string()); });
       }}},
      {"webhooks", {0, [](Client& c, const Args&) {
         auto answer = c.Get("/sandbox/webhooks");
         if (!answer) return failed(answer.error());
         const json list = answer->value("webhooks", json::array());
         if (list.empty()) std::printf("No webhooks sent.\n");
         for (const auto& w : list) {
           const int status = w.value("status", 0);
           std::printf("%lld  %-6s  %-28s  %s  %s\n", static_cast<long long>(w.value("id", 0LL)),
                       w.value("service", "").c_str(), w.value("event", "").c_str(), w.value("url", "").c_str(),
                       !w.value("done", false) ? "waiting"
                       : status > 0             ? std::to_string(status).c_str()
                                                : w.value("error", std::string("unreachable")).c_str());
         }
         return 0;
       }}},
      {"events", {0, [](Client& c, const Args& a) {
         const std::string after = a.one("--after").empty() ? "0" : a.one("--after");
         if (!text::parseInt(after)) return usage("--after needs a number");
         auto answer = c.Get("/sandbox/events?after=" + after);
         if (!answer) return failed(answer.error());
         for (const auto& e : answer->value("events", json::array())) std::printf("%s\n", e.dump().c_str());
         return 0;
       }}},
  };
  return table;
}

int groupCommand(Client& c, const std::string& group, const Args& a) {
  const std::string sub = a.words.empty() ? "" : a.words[0];
  if (group == "team" && sub == "create" && a.words.size() == 2) {
    json body = {{"key", a.words[1]}, {"omitStates", a.all("--omit-state")}};
    if (!a.one("--name").empty()) body["name"] = a.one("--name");
    if (a.has("--no-labels")) body["labels"] = false;
    if (a.has("--no-state-create")) body["canCreateStates"] = false;
    return postAndSay(c, "/sandbox/teams", body, [](const json& r) {
      return "team " + r.value("key", std::string()) + " (" + r.value("id", std::string()) + ")";
    });
  }
  if (group == "issue" && sub == "create" && a.words.size() == 1) {
    if (a.one("--title").empty()) return usage("issue create needs --title");
    json body = {{"title", a.one("--title")},         {"team", a.one("--team")},
                 {"description", a.one("--description")}, {"state", a.one("--state")},
                 {"labels", a.all("--label")},        {"project", a.one("--project")},
                 {"blockedBy", a.all("--blocked-by")}};
    return postAndSay(c, "/sandbox/issues", body, [](const json& r) {
      return r.value("identifier", std::string()) + "  " + r.value("state", std::string()) + "  " +
             r.value("title", std::string());
    });
  }
  if (group == "project" && sub == "create" && a.words.size() == 2) {
    return postAndSay(c, "/sandbox/projects", {{"name", a.words[1]}, {"teams", a.all("--team")}},
                      [](const json& r) { return r.value("id", std::string()) + "  " + r.value("name", std::string()); });
  }
  if (group == "project" && sub == "plan" && a.words.size() == 2) {
    return postAndSay(c, "/sandbox/projects/" + PathSegment(a.words[1]) + "/plan", json::object(), deliverySummary);
  }
  if (group == "repo" && sub == "register" && a.words.size() == 2) {
    json body = {{"repo", a.words[1]},        {"alias", a.one("--alias")},  {"description", a.one("--description")},
                 {"teams", a.all("--team")}, {"defaultFor", a.all("--default")}};
    return postAndSay(c, "/sandbox/repos", body, [](const json& r) {
      return "registered " + r.value("repo", std::string()) + " as " + r.value("alias", std::string());
    });
  }
  if (group == "project" && sub == "status" && a.words.size() == 3) {
    return postAndSay(c, "/sandbox/projects/" + PathSegment(a.words[1]) + "/status", {{"status", a.words[2]}},
                      [](const json& r) { return "project " + r.value("id", std::string()) + " is " + r.value("status", std::string()); });
  }
  if (group == "github" && sub == "ping" && a.words.size() == 2) return githubPing(c, a.words[1]);
  if (group == "github" && sub == "hook" && a.words.size() == 2) {
    if (a.one("--secret").empty()) return usage("github hook needs --secret (the secret the relay gave the repository)");
    json body = {{"repo", a.words[1]}, {"secret", a.one("--secret")}};
    if (!a.one("--url").empty()) body["url"] = a.one("--url");
    return postAndSay(c, "/sandbox/github/hooks", body, [](const json& r) {
      const json sent = r.value("webhooks", json::array());
      const int status = sent.empty() ? 0 : sent[0].value("status", 0);
      return "hook " + std::to_string(r.value("id", 0)) + " of " + r.value("repo", std::string()) + " -> " +
             r.value("url", std::string()) + " (ping answered " + (status > 0 ? std::to_string(status) : "nothing") + ")";
    });
  }
  if (group == "linear" && sub == "app" && a.words.size() == 1) {
    auto answer = c.Get("/sandbox/linear/app");
    if (!answer) return failed(answer.error());
    // Lines a relay's --config file takes as they are.
    std::printf("KEP_RELAY_LINEAR_URL=%s\nKEP_RELAY_LINEAR_API_URL=%s\nLINEAR_CLIENT_ID=%s\nLINEAR_CLIENT_SECRET=%s\n"
                "LINEAR_WEBHOOK_SECRET=%s\n",
                answer->value("linearURL", "").c_str(), answer->value("apiURL", "").c_str(),
                answer->value("clientId", "").c_str(), answer->value("clientSecret", "").c_str(),
                answer->value("webhookSecret", "").c_str());
    return 0;
  }
  if (group == "linear" && sub == "webhook" && a.words.size() == 2) {
    return postAndSay(c, "/sandbox/linear/webhook", {{"url", a.words[1]}}, [](const json& r) {
      const std::string url = r.value("webhookURL", std::string());
      return url.empty() ? std::string("Linear's webhooks are not sent") : "Linear's webhooks go to " + url;
    });
  }
  if (group == "linear" && sub == "uninstall" && a.words.size() == 1) {
    return postAndSay(c, "/sandbox/linear/uninstall", json::object(),
                      [](const json&) { return std::string("the app was removed from the workspace"); });
  }
  return usage("unknown or incomplete command: " + group + (sub.empty() ? "" : " " + sub));
}

}  // namespace

void PrintUsage(std::FILE* out) { std::fputs(kUsage, out); }

int Main(int argc, char** argv) {
  // Flags may come before or after the command word: `--url U show VEL-1` or `show VEL-1 --url U`.
  Args args = parse(argc, argv, {"--no-labels", "--no-state-create", "--help", "-h"});
  if (!args.error.empty()) return usage(args.error);
  if (args.has("--help") || (!args.words.empty() && (args.words[0] == "help" || args.words[0] == "-h"))) {
    PrintUsage(stdout);
    return 0;
  }
  if (args.words.empty()) return usage("no command");
  const std::string command = args.words.front();
  args.words.erase(args.words.begin());
  auto url = SandboxURL(args.one("--url"));
  const char* control = std::getenv("KEP_SANDBOX_CONTROL_TOKEN");

  const auto& table = commands();
  if (auto it = table.find(command); it != table.end()) {
    const int need = it->second.first;
    const bool optional_word = command == "approve";
    if (static_cast<int>(args.words.size()) != need && !(optional_word && args.words.size() <= 1)) {
      return usage(command + " takes " + std::to_string(need) + " argument(s)");
    }
    if (!url) return failed(url.error());
    Client client(*url, control != nullptr ? control : "");
    return it->second.second(client, args);
  }
  if (command == "team" || command == "issue" || command == "project" || command == "repo" || command == "github" ||
      command == "linear") {
    if (!url) return failed(url.error());
    Client client(*url, control != nullptr ? control : "");
    return groupCommand(client, command, args);
  }
  return usage("unknown command " + command);
}

}  // namespace kep::sandbox::cli
