#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/base/http.h"
#include "kep/base/json_read.h"
#include "kep/config/config.h"

namespace kep::github {

// An open pull request as the pipeline sees it.
struct PR {
  std::int64_t Number = 0;
  std::string URL;     // html_url
  std::string Branch;  // head.ref
  // None while GitHub has not computed mergeability yet.
  std::optional<bool> Conflicting;
};

// What Conflicting found: the branch's open pull request (none when there is none) and
// whether it conflicts with its base.
struct Conflict {
  std::optional<github::PR> PR;
  bool Conflicting = false;
};

// The REST root used when KEP_GITHUB_API_URL is not set.
inline constexpr std::string_view kDefaultAPIURL = "https://api.github.com/";

// The small read-only GitHub REST client: open pull requests of a branch and their
// mergeability. Shared by every job; only the token cache is locked.
class Client {
 public:
  explicit Client(const config::Config& cfg, Duration http_timeout = std::chrono::seconds(30));

  // GITHUB_TOKEN, else `gh auth token --user <owner>`; resolved once and cached (a failure
  // is not cached, so a later call tries gh again).
  Result<std::string> Token(const Context& ctx);

  // The first open pull request whose head is the branch, or none.
  Result<std::optional<github::PR>> OpenPR(const Context& ctx, std::string_view branch);
  // One pull request by number, mergeability included.
  Result<github::PR> PR(const Context& ctx, std::int64_t number);
  // The branch's open pull request and whether it conflicts, waiting (up to
  // max_rechecks re-reads, recheck_interval apart) for GitHub to compute mergeability.
  Result<Conflict> Conflicting(const Context& ctx, std::string_view branch);

  // How long Conflicting waits between re-reads, and how many it makes.
  Duration recheck_interval = std::chrono::seconds(5);
  int max_rechecks = 12;

  // The REST root in use, ending in "/".
  const std::string& apiURL() const { return api_url_; }

 private:
  // GET <root><path> with the token; the decoded body of a 200 answer.
  Result<jsonread::Json> get(const Context& ctx, const std::string& path);

  std::string repo_;
  std::string owner_;
  std::string configured_token_;
  std::string api_url_;
  http::Client http_;

  std::mutex mu_;  // guards token_ for the whole resolution, gh call included
  std::string token_;
};

}  // namespace kep::github
