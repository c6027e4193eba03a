#pragma once

// The real `kep` program as a child of the test, its standard error in a file.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orch_fixture.h"
#include "support/paths.h"

extern char** environ;

namespace kep::orchestrator::testing {

// A child process whose standard error goes to a file, ended by the test.
class Child {
 public:
  pid_t pid() const { return pid_; }

  Child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, const std::string& err_path)
      : err_path_(err_path) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp, argv;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> all{kep::testing::paths::kKep};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& s : all) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (err_path + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(posix_spawn(&pid_, kep::testing::paths::kKep, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string err() const {
    std::ifstream in(err_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool waitFor(const std::string& part, Duration limit = 20s) {
    return eventually([&] { return err().find(part) != std::string::npos; }, limit);
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit code, or -1 when the child did not exit in time.
  int wait(Duration limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  std::string err_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace kep::orchestrator::testing
