#include "sandbox/server/webhooks_out.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>

#include "kep/base/log.h"
#include "kep/base/text.h"
#include "sandbox/server/core.h"
#include "sandbox/server/http_util.h"
#include "sandbox/server/ids.h"
#include "sandbox/server/issues.h"

namespace kep::sandbox::server {
namespace {

// Delivered entries kept for /sandbox/webhooks; older ones are dropped.
constexpr std::size_t kKeptDeliveries = 500;

std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t queue(World& w, Outgoing out) {
  out.id = w.nextOutgoingId++;
  if (out.deliveryId.empty()) out.deliveryId = newUUID();
  w.outbox.push_back(std::move(out));
  std::size_t finished = 0;
  for (const Outgoing& o : w.outbox) finished += o.done ? 1 : 0;
  if (finished > kKeptDeliveries) {
    std::size_t drop = finished - kKeptDeliveries;
    std::erase_if(w.outbox, [&](const Outgoing& o) { return o.done && drop > 0 && drop-- > 0; });
  }
  return w.outbox.back().id;
}

json issueShort(World& w, const Issue& issue, const std::string& base) {
  const Team* team = w.teamOf(issue);
  return {{"id", issue.id},
          {"identifier", issue.identifier},
          {"title", issue.title},
          {"description", issue.description},
          {"url", issueURL(base, issue)},
          {"teamId", issue.teamId},
          {"team",
           {{"id", issue.teamId}, {"key", team != nullptr ? team->key : ""}, {"name", team != nullptr ? team->name : ""}}}};
}

json person(const Identity& id) { return {{"id", id.linearId}, {"name", id.linearName}, {"email", id.email}, {"type", "user"}}; }

// Linear's project statuses; the id is stable per name so updatedFrom can name the old one.
json projectStatus(std::string_view name) {
  const std::string lower = text::lower(name);
  std::string type = "backlog";
  if (lower == "planned") type = "planned";
  if (lower == "in progress") type = "started";
  if (lower == "completed") type = "completed";
  if (lower == "canceled") type = "canceled";
  std::string id = "project-status-" + lower;
  std::replace(id.begin(), id.end(), ' ', '-');
  return {{"id", id}, {"name", name}, {"type", type}};
}

// "http://host:port/path?query" → ("http://host:port", "/path?query").
std::pair<std::string, std::string> splitURL(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  if (slash == std::string::npos) return {url, "/"};
  return {url.substr(0, slash), url.substr(slash)};
}

}  // namespace

json linearEnvelope(const World& w, std::string_view type, std::string_view action) {
  return {{"type", type},
          {"action", action},
          {"createdAt", nowText()},
          {"organizationId", w.identity.orgId},
          {"webhookId", w.linearApp.webhookId}};
}

json agentSessionPayload(World& w, const Issue& issue, const AgentSession& s, const std::string& base) {
  return {{"id", s.id},
          {"status", s.status},
          {"url", issueURL(base, issue) + "#agent-session-" + s.id},
          {"createdAt", s.createdAt},
          {"creatorId", w.identity.linearId},
          {"appUserId", w.identity.appUserId},
          {"commentId", nullptr},
          {"issueId", issue.id},
          {"issue", issueShort(w, issue, base)}};
}

std::int64_t queueLinearWebhook(World& w, json payload) {
  if (w.linearWebhookURL.empty() || !w.linearApp.installed) return 0;
  Outgoing out;
  out.service = "linear";
  out.event = str(payload, "type") + " " + str(payload, "action");
  out.url = w.linearWebhookURL;
  out.secret = w.linearApp.webhookSecret;
  out.signatureOnly = w.linearSignatureOnly;
  out.payload = std::move(payload);
  return queue(w, std::move(out));
}

std::int64_t queueSessionCreated(World& w, const Issue& issue, const AgentSession& s, const std::string& base) {
  json p = linearEnvelope(w, "AgentSessionEvent", "created");
  p["agentSession"] = agentSessionPayload(w, issue, s, base);
  p["appUserId"] = w.identity.appUserId;
  p["oauthClientId"] = w.linearApp.clientId.empty() ? json(nullptr) : json(w.linearApp.clientId);
  p["promptContext"] = "<issue identifier=\"" + issue.identifier + "\">\n<title>" + issue.title + "</title>\n</issue>";
  json previous = json::array();
  for (const Comment& c : w.comments) {
    if (c.issueId == issue.id) previous.push_back({{"id", c.id}, {"body", c.body}, {"createdAt", c.at}});
  }
  p["previousComments"] = previous;
  p["guidance"] = nullptr;
  return queueLinearWebhook(w, std::move(p));
}

std::int64_t queueSessionPrompted(World& w, const Issue& issue, const AgentSession& s, const std::string& body,
                                  const std::string& signal, const std::string& base) {
  json p = linearEnvelope(w, "AgentSessionEvent", "prompted");
  p["agentSession"] = agentSessionPayload(w, issue, s, base);
  json activity = {{"id", newUUID()},
                   {"agentSessionId", s.id},
                   {"createdAt", nowText()},
                   {"userId", w.identity.linearId},
                   {"content", {{"type", "prompt"}, {"body", body}}}};
  if (!signal.empty()) activity["signal"] = signal;
  p["agentActivity"] = activity;
  p["appUserId"] = w.identity.appUserId;
  p["oauthClientId"] = w.linearApp.clientId.empty() ? json(nullptr) : json(w.linearApp.clientId);
  return queueLinearWebhook(w, std::move(p));
}

std::int64_t queueCommentCreated(World& w, const Issue& issue, const Comment& c, const std::string& base) {
  json p = linearEnvelope(w, "Comment", "create");
  p["actor"] = person(w.identity);
  p["url"] = issueURL(base, issue) + "#comment-" + c.id;
  p["data"] = {{"id", c.id},
               {"body", c.body},
               {"createdAt", c.at},
               {"updatedAt", c.at},
               {"issueId", issue.id},
               {"userId", w.identity.linearId},
               {"user", {{"id", w.identity.linearId}, {"name", c.author}}},
               {"issue", issueShort(w, issue, base)}};
  return queueLinearWebhook(w, std::move(p));
}

std::int64_t queueProjectStatus(World& w, const Project& project, const std::string& old_status,
                                const std::string& base) {
  json p = linearEnvelope(w, "Project", "update");
  p["actor"] = person(w.identity);
  p["url"] = projectURL(base, project);
  json team_ids = json::array();
  for (const std::string& key : project.teams) {
    if (const Team* t = w.teamByKey(key)) team_ids.push_back(t->id);
  }
  const json status = projectStatus(project.status);
  p["data"] = {{"id", project.id},           {"name", project.name},   {"description", project.description},
               {"status", status},           {"statusId", status["id"]}, {"teamIds", team_ids},
               {"url", projectURL(base, project)}, {"updatedAt", nowText()}};
  p["updatedFrom"] = {{"statusId", projectStatus(old_status)["id"]}, {"updatedAt", nowText()}};
  return queueLinearWebhook(w, std::move(p));
}

std::int64_t queueGitHubWebhook(World& w, const GitHubHook& hook, const std::string& event, json payload) {
  payload["hook_id"] = hook.id;
  Outgoing out;
  out.service = "github";
  out.event = event;
  out.url = hook.url;
  out.secret = hook.secret;
  out.payload = std::move(payload);
  return queue(w, std::move(out));
}

std::vector<std::int64_t> queueGitHubWebhooks(World& w, const std::string& repo, const std::string& event,
                                              const json& payload) {
  std::vector<std::int64_t> ids;
  for (const GitHubHook& h : w.githubHooks) {
    if (text::lower(h.repo) == text::lower(repo)) ids.push_back(queueGitHubWebhook(w, h, event, payload));
  }
  return ids;
}

json githubPingPayload(const GitHubHook& hook) {
  const auto slash = hook.repo.find('/');
  return {{"zen", "Keep it logically awesome."},
          {"hook_id", hook.id},
          {"hook",
           {{"type", "Repository"},
            {"id", hook.id},
            {"active", true},
            {"events", {"pull_request"}},
            {"config", {{"content_type", "json"}, {"url", hook.url}, {"insecure_ssl", "0"}}}}},
          {"repository",
           {{"full_name", hook.repo},
            {"name", hook.repo.substr(slash + 1)},
            {"owner", {{"login", hook.repo.substr(0, slash)}}}}}};
}

json githubMergedPayload(const PullRequest& pr, const std::string& base) {
  const auto slash = pr.repo.find('/');
  const std::string owner = pr.repo.substr(0, slash);
  return {{"action", "closed"},
          {"number", pr.number},
          {"pull_request",
           {{"number", pr.number},
            {"state", "closed"},
            {"merged", true},
            {"merged_at", pr.mergedAt},
            {"title", pr.title},
            {"html_url", base + "/sandbox/pulls/" + pr.repo + "/" + std::to_string(pr.number)},
            {"head", {{"ref", pr.head}, {"label", owner + ":" + pr.head}}},
            {"base", {{"ref", pr.base}, {"label", owner + ":" + pr.base}}}}},
          {"repository",
           {{"full_name", pr.repo}, {"name", pr.repo.substr(slash + 1)}, {"owner", {{"login", owner}}}}},
          {"sender", {{"login", owner}}}};
}

Result<std::int64_t> queueRedelivery(World& w, std::int64_t id, bool fresh) {
  auto it = std::find_if(w.outbox.begin(), w.outbox.end(), [&](const Outgoing& o) { return o.id == id; });
  if (it == w.outbox.end()) return failf("no webhook {} in the outbox", id);
  if (!it->done) return failf("webhook {} has not been sent yet", id);
  Outgoing again;
  again.service = it->service;
  again.event = it->event;
  again.url = it->url;
  again.secret = it->secret;
  again.signatureOnly = it->signatureOnly;
  again.deliveryId = it->deliveryId;
  again.payload = it->payload;
  if (!fresh) again.body = it->body;
  return queue(w, std::move(again));
}

json outgoingJson(const Outgoing& o) {
  json out = {{"id", o.id},           {"service", o.service}, {"event", o.event},   {"url", o.url},
              {"deliveryId", o.deliveryId}, {"status", o.status},   {"sentAt", o.sentAt}, {"done", o.done}};
  if (!o.error.empty()) out["error"] = o.error;
  return out;
}

json awaitDeliveries(Core& core, const std::vector<std::int64_t>& ids) {
  auto finished = [&](World& w) {
    return std::all_of(ids.begin(), ids.end(), [&](std::int64_t id) {
      auto it = std::find_if(w.outbox.begin(), w.outbox.end(), [&](const Outgoing& o) { return o.id == id; });
      return it == w.outbox.end() || it->done;
    });
  };
  // Longer than a receiver's 5-second answer time plus a queue in front of it.
  core.waitUntil(std::chrono::seconds(30), finished);
  return core.read([&](World& w) {
    json list = json::array();
    for (const Outgoing& o : w.outbox) {
      if (std::find(ids.begin(), ids.end(), o.id) != ids.end()) list.push_back(outgoingJson(o));
    }
    return list;
  });
}

void WebhookSender::Start() {
  thread_ = std::thread([this] { run(); });
}

void WebhookSender::Stop() {
  if (thread_.joinable()) thread_.join();
}

void WebhookSender::run() {
  for (;;) {
    auto pending = [](World& w) {
      return std::any_of(w.outbox.begin(), w.outbox.end(), [](const Outgoing& o) { return !o.done; });
    };
    // Woken by every write; the long limit only bounds a wait nobody ends.
    core_.waitUntil(std::chrono::hours(1), pending);
    if (core_.isStopping()) return;
    std::optional<Outgoing> next = core_.write([&](World& w) -> std::optional<Outgoing> {
      for (Outgoing& o : w.outbox) {
        if (o.done) continue;
        // The timestamp is part of the signed body, taken as it leaves.
        if (o.body.empty()) {
          if (o.service == "linear") o.payload["webhookTimestamp"] = unixMillis();
          o.body = o.payload.dump();
        }
        return o;
      }
      return std::nullopt;
    });
    if (!next) continue;

    httplib::Headers headers;
    std::string event = next->event;
    if (next->service == "linear") {
      headers.emplace("Linear-Signature", hmacSha256Hex(next->secret, next->body));
      headers.emplace("User-Agent", "Linear-Webhook");
      // Not in Linear's documentation, only in secondary sources: a receiver may use them but
      // must not need them, which `signatureOnly` lets a test show.
      if (!next->signatureOnly) {
        headers.emplace("Linear-Delivery", next->deliveryId);
        headers.emplace("Linear-Event", event.substr(0, event.find(' ')));
        headers.emplace("Linear-Timestamp", std::to_string(unixMillis()));
      }
    } else {
      headers.emplace("X-GitHub-Event", event);
      headers.emplace("X-GitHub-Delivery", next->deliveryId);
      headers.emplace("X-GitHub-Hook-ID", std::to_string(next->payload.value("hook_id", 0)));
      headers.emplace("X-Hub-Signature-256", "sha256=" + hmacSha256Hex(next->secret, next->body));
      headers.emplace("User-Agent", "GitHub-Hookshot/sandbox");
    }
    int status = -1;
    std::string error;
    auto [base, path] = splitURL(next->url);
    if (!text::startsWith(base, "http://") && !text::startsWith(base, "https://")) {
      error = "a webhook URL must start with http:// or https://";
    } else {
      httplib::Client client(base);
      client.set_connection_timeout(std::chrono::seconds(5));
      // Linear counts a delivery failed after 5 seconds, GitHub after 10.
      client.set_read_timeout(std::chrono::seconds(next->service == "linear" ? 5 : 10));
      auto res = client.Post(path.c_str(), headers, next->body, "application/json");
      if (res) {
        status = res->status;
      } else {
        error = httplib::to_string(res.error());
      }
    }
    if (core_.options().verbose) {
      log::printf("[sandbox] webhook {} {} to {}: {}", next->service, event, next->url,
                  status > 0 ? std::to_string(status) : error);
    }
    core_.write([&](World& w) {
      for (Outgoing& o : w.outbox) {
        if (o.id != next->id) continue;
        o.status = status;
        o.error = error;
        o.sentAt = nowText();
        o.done = true;
      }
    });
  }
}

}  // namespace kep::sandbox::server
