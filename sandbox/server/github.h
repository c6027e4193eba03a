#pragma once

// Pull requests as GitHub's REST API shows them, shared by the GitHub routes and the
// control endpoints.

#include <string>

#include "kep/base/error.h"
#include "sandbox/server/model.h"

namespace kep::sandbox::server {

class Core;

// The REST object; mergeability reads as null (state "unknown") while it isn't computed.
// With count_read, one of the pull request's pending null reads is used up on `counted`.
json pullJson(const PullRequest& pr, const std::string& base_url, bool count_read, PullRequest* counted);

// Opens a pull request from `head` ("branch" or "owner:branch"); a second open one for the
// same head is refused, as GitHub does.
Result<json> openPull(Core& core, const std::string& repo, std::string head, std::string base_ref,
                      const std::string& title, const std::string& body);

}  // namespace kep::sandbox::server
