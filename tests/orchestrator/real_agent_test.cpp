// One stage with the real agent command line, when it is installed
// (`npm install -g @anthropic-ai/claude-code`). With no account on this machine it answers
// that it is not logged in: the job must fail after exactly one retry, with the program's
// own words in the note.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kep/base/text.h"
#include "kep/runner/result.h"
#include "kep/shell/shell.h"
#include "world.h"

namespace kep::orchestrator::testing {
namespace {

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  for (const auto& dir : text::split(path, ":")) {
    std::filesystem::path p = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (!dir.empty() && std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

class RealAgent : public World {};

TEST_F(RealAgent, NotLoggedInFailsAfterOneRetryWithItsOwnMessage) {
  const std::string claude = findOnPath("claude");
  if (claude.empty()) GTEST_SKIP() << "claude is not installed (npm install -g @anthropic-ai/claude-code)";

  // A home of its own, so no account of whoever runs the tests is ever used.
  const std::string home = git_->dir() / "claude-home";
  std::filesystem::create_directories(home);
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home != nullptr ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("ANTHROPIC_API_KEY");
  cfg_.ClaudeBin = claude;

  const std::string id = newIssue("Plan with the real agent");
  const int64_t job_id = queue(id);
  auto done = runJob(job_id, std::chrono::seconds(240));
  if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_TRUE(done.has_value()) << done.error().message();

  store::Job j = job(job_id);
  EXPECT_EQ(j.Status, store::kFailed);
  const std::string prefix = "architect produced no result twice: ";
  ASSERT_TRUE(text::startsWith(j.Note, prefix)) << j.Note;
  EXPECT_NE(j.Note, prefix + std::string(runner::kNoJSONResult)) << "the program's own message is lost";
  EXPECT_EQ(j.History, (std::vector<std::string>{"architect:error", "architect:error"}));
  EXPECT_EQ(requests().size(), 2u);
  std::printf("the real agent said: %s\n", j.Note.substr(prefix.size()).c_str());
}

}  // namespace
}  // namespace kep::orchestrator::testing
