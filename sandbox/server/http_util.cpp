#include "sandbox/server/http_util.h"

#include "kep/base/text.h"

namespace kep::sandbox::server {

void replyJSON(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void replyError(httplib::Response& res, int status, std::string_view message) {
  replyJSON(res, status, nlohmann::json{{"error", message}});
}

std::optional<nlohmann::json> bodyObject(const httplib::Request& req, httplib::Response& res) {
  if (text::trim(req.body).empty()) return nlohmann::json::object();
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    replyError(res, 400, "the body must be a JSON object");
    return std::nullopt;
  }
  return j;
}

std::string bearerToken(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  const auto space = header.find(' ');
  if (space == std::string::npos) return "";
  if (text::lower(header.substr(0, space)) != "bearer") return "";
  return std::string(text::trim(std::string_view(header).substr(space + 1)));
}

std::string str(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::vector<std::string> strList(const nlohmann::json& j, std::string_view key) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace kep::sandbox::server
