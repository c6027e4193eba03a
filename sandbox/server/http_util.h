#pragma once

// Small helpers shared by the route files: JSON answers, bodies, bearer tokens.

#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace kep::sandbox::server {

void replyJSON(httplib::Response& res, int status, const nlohmann::json& body);
// {"error": message}: the shape the relay client reads from a failure.
void replyError(httplib::Response& res, int status, std::string_view message);
// The body as a JSON object (an empty body counts as {}); on failure a 400 is written.
std::optional<nlohmann::json> bodyObject(const httplib::Request& req, httplib::Response& res);
// The token of "Authorization: Bearer <token>" (the scheme word in any case), or empty.
std::string bearerToken(const httplib::Request& req);
// A string member, or empty when absent or not a string.
std::string str(const nlohmann::json& j, std::string_view key);
// A list of strings, or empty; non-string entries are skipped.
std::vector<std::string> strList(const nlohmann::json& j, std::string_view key);

}  // namespace kep::sandbox::server
