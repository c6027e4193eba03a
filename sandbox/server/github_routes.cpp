// GitHub's REST subset under /github/: pull requests listed by head and state, read by
// number (with mergeability that may not be computed yet), and opened.

#include <algorithm>

#include <httplib.h>

#include "kep/base/text.h"
#include "sandbox/server/core.h"
#include "sandbox/server/faults.h"
#include "sandbox/server/github.h"
#include "sandbox/server/http_util.h"
#include "sandbox/server/ids.h"
#include "sandbox/server/routes.h"

namespace kep::sandbox::server {
namespace {

// Errors take GitHub's shape, a JSON object with a single "message".
void replyMessage(httplib::Response& res, int status, std::string_view message) {
  replyJSON(res, status, {{"message", message}});
}

// A configured GitHub token, or else any signed-in, unsuspended machine token.
bool authorized(Core& core, const httplib::Request& req) {
  // Accepts "Bearer x" or "token x", with the scheme matched case-insensitively and the token
  // trimmed; for example, "BEARER  abc " yields "abc".
  std::string header = req.get_header_value("Authorization");
  const auto space = header.find(' ');
  if (space == std::string::npos) return false;
  const std::string scheme = text::lower(header.substr(0, space));
  if (scheme != "bearer" && scheme != "token") return false;
  const std::string token(text::trim(std::string_view(header).substr(space + 1)));
  if (token.empty()) return false;
  // Once a GitHub token is configured, only that token is accepted and machine tokens are never
  // consulted.
  if (!core.options().githubToken.empty()) return constantTimeEqual(token, core.options().githubToken);
  return core.machineToken(token);
}

}  // namespace

// mergeable -1 reads as null, 1 as true, and any other value as false. While nullReads > 0, the
// value is forced to null/"unknown" even if computed; for example, nullReads 2 gives two counted
// reads that show "unknown", and the third shows the real value.
json pullJson(const PullRequest& pr, const std::string& base_url, bool count_read, PullRequest* counted) {
  const auto slash = pr.repo.find('/');
  // With no '/', substr(0, npos) yields the whole repo string as the owner.
  const std::string owner = pr.repo.substr(0, slash);
  json mergeable = pr.mergeable < 0 ? json(nullptr) : json(pr.mergeable == 1);
  std::string state = pr.mergeableState;
  if (pr.nullReads > 0 || pr.mergeable < 0) {
    mergeable = nullptr;
    state = "unknown";
    if (count_read && counted != nullptr && counted->nullReads > 0) counted->nullReads--;
  }
  return {{"number", pr.number},
          {"html_url", base_url + "/sandbox/pulls/" + pr.repo + "/" + std::to_string(pr.number)},
          {"state", pr.state},
          {"title", pr.title},
          {"body", pr.body},
          {"merged", !pr.mergedAt.empty()},
          {"merged_at", pr.mergedAt.empty() ? json(nullptr) : json(pr.mergedAt)},
          {"created_at", pr.createdAt},
          {"head", {{"ref", pr.head}, {"label", owner + ":" + pr.head}}},
          {"base", {{"ref", pr.base}}},
          {"mergeable", mergeable},
          {"mergeable_state", state}};
}

void addGitHubRoutes(httplib::Server& http, Core& core) {
  // Lists pull requests, filtered by the optional state and head query parameters.
  http.Get("/github/repos/([^/]+)/([^/]+)/pulls", [&core](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(core, req)) return replyMessage(res, 401, "Bad credentials");
    const std::string repo = std::string(req.matches[1]) + "/" + std::string(req.matches[2]);
    // Defaults to "open"; "all" turns the state filter off.
    const std::string state = req.has_param("state") ? req.get_param_value("state") : "open";
    std::string head = req.get_param_value("head");
    std::string head_owner;
    // "owner:branch" is split, and the head is then compared exactly, case included.
    if (const auto colon = head.find(':'); colon != std::string::npos) {
      head_owner = head.substr(0, colon);
      head = head.substr(colon + 1);
    }
    const std::string base = core.baseURL();
    json list = core.read([&](World& w) {
      json out = json::array();
      for (const PullRequest& pr : w.pulls) {
        // Repo names are compared case-insensitively.
        if (text::lower(pr.repo) != text::lower(repo)) continue;
        if (state != "all" && pr.state != state) continue;
        if (!head.empty() && pr.head != head) continue;
        // Pulls here always belong to the repo's owner, so a different owner prefix yields an
        // empty list.
        if (!head_owner.empty() && text::lower(head_owner) != text::lower(repo.substr(0, repo.find('/')))) continue;
        // Listing never uses up pending null reads.
        out.push_back(pullJson(pr, base, false, nullptr));
      }
      return out;
    });
    replyJSON(res, 200, list);
  });

  http.Get("/github/repos/([^/]+)/([^/]+)/pulls/([0-9]+)", [&core](const httplib::Request& req,
                                                                     httplib::Response& res) {
    if (!authorized(core, req)) return replyMessage(res, 401, "Bad credentials");
    const std::string repo = std::string(req.matches[1]) + "/" + std::string(req.matches[2]);
    auto number = text::parseInt(std::string(req.matches[3]));
    // Called before taking the world lock, so a held read does not block other routes.
    if (number) waitWhileHeld(core, static_cast<int>(*number));
    const std::string base = core.baseURL();
    // Uses write rather than read because pullJson may decrement nullReads, and that change must
    // be saved and waiters woken.
    std::optional<json> pr = core.write([&](World& w) -> std::optional<json> {
      PullRequest* p = number ? w.pull(repo, static_cast<int>(*number)) : nullptr;
      if (p == nullptr) return std::nullopt;
      return pullJson(*p, base, true, p);
    });
    if (!pr) return replyMessage(res, 404, "Not Found");
    replyJSON(res, 200, *pr);
  });

  http.Post("/github/repos/([^/]+)/([^/]+)/pulls", [&core](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(core, req)) return replyMessage(res, 401, "Bad credentials");
    auto body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return replyMessage(res, 400, "Problems parsing JSON");
    const std::string repo = std::string(req.matches[1]) + "/" + std::string(req.matches[2]);
    auto created = openPull(core, repo, str(body, "head"), str(body, "base"), str(body, "title"), str(body, "body"));
    // Every openPull failure, whether validation or a duplicate, becomes a 422.
    if (!created) return replyMessage(res, 422, created.error().message());
    replyJSON(res, 201, *created);
  });
}

Result<json> openPull(Core& core, const std::string& repo, std::string head, std::string base_ref,
                      const std::string& title, const std::string& body) {
  // The owner part of "owner:branch" is dropped unchecked.
  if (const auto colon = head.find(':'); colon != std::string::npos) head = head.substr(colon + 1);
  if (head.empty()) return failf("Validation Failed: head is required");
  if (title.empty()) return failf("Validation Failed: title is required");
  // An empty base defaults to "main".
  if (base_ref.empty()) base_ref = "main";
  const std::string base_url = core.baseURL();
  return core.write([&](World& w) -> Result<json> {
    // Only open pulls block a new one; a closed pull with the same head does not.
    for (const PullRequest& pr : w.pulls) {
      if (pr.state == "open" && pr.head == head && text::lower(pr.repo) == text::lower(repo)) {
        return failf("Validation Failed: A pull request already exists for {}:{}.", repo.substr(0, repo.find('/')),
                     head);
      }
    }
    PullRequest pr;
    // A single counter numbers pulls across all repos.
    pr.number = w.nextPullNumber++;
    pr.repo = repo;
    pr.head = head;
    pr.base = base_ref;
    pr.title = title;
    pr.body = body;
    pr.state = "open";
    pr.createdAt = nowText();
    w.pulls.push_back(pr);
    return pullJson(pr, base_url, false, nullptr);
  });
}

}  // namespace kep::sandbox::server
