#pragma once

#include <string>

#include "kep/base/context.h"
#include "kep/base/error.h"

namespace kep::sandbox::agent {

// Where pull requests go: the repository (owner/name) and the token, found the way kep
// finds them (GITHUB_REPO and GITHUB_TOKEN in the environment, else the project's
// .kep/local/kep.env under KEP_REPO; the repository also from a GitHub `origin` URL).
// The REST root is KEP_GITHUB_API_URL, else GitHub's own.
struct GitHubTarget {
  std::string repo;
  std::string token;
};

Result<GitHubTarget> findGitHubTarget(const Context& ctx, const std::string& worktree);

// The URL of the branch's open pull request, opening one against main when there is none.
Result<std::string> ensurePullRequest(const Context& ctx, const GitHubTarget& target, const std::string& branch,
                                      const std::string& title, const std::string& body);

}  // namespace kep::sandbox::agent
