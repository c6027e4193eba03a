#pragma once

// The GitHub side of a project's set-up that needs no terminal: the pull-request webhook the
// relay listens to, and the first issue a brand-new project starts with.

#include <string>
#include <utility>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/scaffold/answers.h"

namespace kep::scaffold {

struct GhOptions {
  std::string program = "gh";
};

// Makes sure owner/name has exactly one pull-request webhook for url, signed with secret:
// an existing hook for the same address is updated, otherwise one is created. Returns
// "created" or "updated". The hook's fields travel on gh's standard input, so the secret is
// never on a command line; the owner's token comes from gh's own logins.
Result<std::string> GitHubWebhook(const Context& ctx, const std::string& repo, const std::string& url,
                                  const std::string& secret, const GhOptions& opts = {});

// The title and Markdown body of the issue that asks for a new project's skeleton.
std::pair<std::string, std::string> SkeletonIssue(const Answers& a);

}  // namespace kep::scaffold
