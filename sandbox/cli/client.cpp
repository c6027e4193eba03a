#include "sandbox/cli/client.h"

#include <cstdlib>

#include <httplib.h>

#include "kep/base/text.h"

namespace kep::sandbox::cli {

Client::Client(std::string base, std::string control_token)
    : base_(std::move(base)), control_token_(std::move(control_token)) {}

Result<nlohmann::json> Client::finish(const std::string& what, int status, const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (status >= 300) {
    std::string message = !j.is_discarded() && j.is_object() && j.contains("error") && j["error"].is_string()
                              ? j["error"].get<std::string>()
                              : "HTTP " + std::to_string(status);
    return failf("{}: {}", what, message);
  }
  if (j.is_discarded()) return failf("{}: the sandbox's answer is not JSON", what);
  return j;
}

Result<nlohmann::json> Client::Get(const std::string& path) {
  httplib::Client http(base_);
  http.set_connection_timeout(std::chrono::seconds(5));
  http.set_read_timeout(std::chrono::seconds(30));
  httplib::Headers headers;
  if (!control_token_.empty()) headers.emplace("Authorization", "Bearer " + control_token_);
  auto res = http.Get(path.c_str(), headers);
  if (!res) return failf("GET {}: {}", path, httplib::to_string(res.error()));
  return finish("GET " + path, res->status, res->body);
}

Result<nlohmann::json> Client::Post(const std::string& path, const nlohmann::json& body) {
  httplib::Client http(base_);
  http.set_connection_timeout(std::chrono::seconds(5));
  http.set_read_timeout(std::chrono::seconds(30));
  httplib::Headers headers;
  if (!control_token_.empty()) headers.emplace("Authorization", "Bearer " + control_token_);
  auto res = http.Post(path.c_str(), headers, body.dump(), "application/json");
  if (!res) return failf("POST {}: {}", path, httplib::to_string(res.error()));
  return finish("POST " + path, res->status, res->body);
}

Result<nlohmann::json> Client::PostWith(const std::string& path, const std::string& body,
                                        const std::vector<std::pair<std::string, std::string>>& headers) {
  httplib::Client http(base_);
  http.set_connection_timeout(std::chrono::seconds(5));
  http.set_read_timeout(std::chrono::seconds(30));
  httplib::Headers h;
  for (const auto& [k, v] : headers) h.emplace(k, v);
  auto res = http.Post(path.c_str(), h, body, "application/json");
  if (!res) return failf("POST {}: {}", path, httplib::to_string(res.error()));
  return finish("POST " + path, res->status, res->body);
}

Result<std::string> SandboxURL(const std::string& flag) {
  std::string url = flag;
  if (url.empty()) {
    if (const char* env = std::getenv("KEP_SANDBOX_URL")) url = env;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return failf("no sandbox URL: pass --url or set KEP_SANDBOX_URL");
  if (url.rfind("http://", 0) != 0) return failf("the sandbox URL must start with http://");
  return url;
}

std::string PathSegment(const std::string& s) { return text::percentEncode(s); }

}  // namespace kep::sandbox::cli
