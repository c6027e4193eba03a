#include "support/git_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

extern char** environ;

namespace kep::testing {

namespace {

// Runs git with stdout captured through a temporary file (the outputs are small) and stderr
// passed through, so a failing fixture step shows git's own message.
int runGit(const std::string& where, const std::vector<std::string>& args, std::string* out,
           const std::string& scratch) {
  std::vector<std::string> argv_s = {"git", "-C", where};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string out_path = scratch + "/.git-fixture-out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) {
    std::ifstream in(out_path, std::ios::binary);
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(out_path.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

GitFixture::GitFixture() {
  git(root(), {"init", "--quiet", "--bare", "--initial-branch=main", origin()});
  // init + remote rather than cloning the empty origin, which makes git warn.
  git(root(), {"init", "--quiet", "--initial-branch=main", repo()});
  git(repo(), {"remote", "add", "origin", origin()});
  git(repo(), {"config", "user.name", "kep test"});
  git(repo(), {"config", "user.email", "kep-test@example.invalid"});
  git(repo(), {"config", "commit.gpgsign", "false"});
  commitFile(repo(), "README.md", "# fixture\n", "initial commit");
  git(repo(), {"push", "--quiet", "-u", "origin", "main"});
}

std::string GitFixture::git(const std::string& where, const std::vector<std::string>& args) const {
  std::string out;
  int code = runGit(where, args, &out, root());
  if (code != 0) {
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    ADD_FAILURE() << "git -C " << where << joined << " exited " << code;
  }
  return out;
}

int GitFixture::gitStatus(const std::string& where, const std::vector<std::string>& args, std::string* out) const {
  return runGit(where, args, out, root());
}

std::string GitFixture::commitFile(const std::string& where, const std::string& path, const std::string& content,
                                   const std::string& message) const {
  {
    std::ofstream f(where + "/" + path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  git(where, {"add", "--", path});
  git(where, {"commit", "--quiet", "-m", message});
  std::string id = git(where, {"rev-parse", "HEAD"});
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

std::string GitFixture::clone(const std::string& name) const {
  std::string path = tmp_ / name;
  git(root(), {"clone", "--quiet", origin(), path});
  git(path, {"config", "user.name", "kep test"});
  git(path, {"config", "user.email", "kep-test@example.invalid"});
  git(path, {"config", "commit.gpgsign", "false"});
  return path;
}

}  // namespace kep::testing
