#pragma once

// A small JSON client for a running sandbox's control endpoints.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kep/base/error.h"

namespace kep::sandbox::cli {

class Client {
 public:
  // base: "http://127.0.0.1:PORT"; control_token may be empty.
  Client(std::string base, std::string control_token);

  Result<nlohmann::json> Get(const std::string& path);
  Result<nlohmann::json> Post(const std::string& path, const nlohmann::json& body);
  // POSTs `body` as JSON to `path` with exactly the given headers (no control token), as an
  // outside service would.
  Result<nlohmann::json> PostWith(const std::string& path, const std::string& body,
                                  const std::vector<std::pair<std::string, std::string>>& headers);

 private:
  Result<nlohmann::json> finish(const std::string& what, int status, const std::string& body);
  std::string base_;
  std::string control_token_;
};

// The sandbox URL from --url or KEP_SANDBOX_URL, without a trailing slash.
Result<std::string> SandboxURL(const std::string& flag);

// Percent-encodes one path segment.
std::string PathSegment(const std::string& s);

}  // namespace kep::sandbox::cli
