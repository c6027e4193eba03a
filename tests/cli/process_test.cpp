// How the kep process itself behaves around its children and failures: the built binary run
// as a child, with a real repository and hook.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/cli/main.h"
#include "run_kep.h"
#include "shell/proc_util.h"
#include "support/git_fixture.h"
#include "support/paths.h"

using namespace std::chrono_literals;

namespace kep::cli {
namespace {

using kep::testing::GitFixture;

// Guarded passes the body's return value through, but turns any escaped exception, even a
// non-exception throw, into exit 1 and one stderr line. A message holding control characters is
// quoted with them escaped, so "a\nb\x1b]0;x\a" cannot break the line or reach the terminal raw.
TEST(Guarded, AnEscapedExceptionIsOneLineAndExitOne) {
  struct Case {
    std::string name;
    std::function<int()> body;
    int code;
    std::string err;
  } cases[] = {
      {"returns", [] { return 3; }, 3, ""},
      {"out of memory", []() -> int { throw std::bad_alloc(); }, 1, "kep: unexpected failure: out of memory\n"},
      {"plain", []() -> int { throw std::runtime_error("boom"); }, 1, "kep: unexpected failure: boom\n"},
      {"control characters escaped", []() -> int { throw std::runtime_error("a\nb\x1b]0;x\a"); }, 1,
       "kep: unexpected failure: \"a\\nb\\x1b]0;x\\a\"\n"},
      {"not an exception", []() -> int { throw 7; }, 1, "kep: unexpected failure: unknown exception\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    EXPECT_EQ(Guarded(c.body, err), c.code) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
  }
}

// A project whose set-up hook is given: a real clone with a bare origin and a kep home.
class ProcessTest : public ::testing::Test {
 protected:
  // The kep home names the fixture's clone as repository and puts worktrees under the fixture
  // root; writing user/.keep creates the directory later given to kep as HOME.
  void SetUp() override {
    home_ = g_.root() + "/kephome";
    g_.dir().write("kephome/kep.env", "KEP_REPO=" + g_.repo() + "\nKEP_WORKTREES_DIR=" + g_.root() +
                                          "/worktrees\nGITHUB_REPO=acme/app\n");
    g_.dir().write("user/.keep", "");
  }
  // The hook is written executable (0755) at repo/.kep/setup, the place "env up" runs it from in
  // these tests.
  void hook(const std::string& body) { g_.dir().write("repo/.kep/setup", "#!/bin/bash\n" + body, 0755); }
  // KEP_HOME is set last, so it always points at this fixture's home even if extra names another.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    extra["KEP_HOME"] = home_;
    return extra;
  }
  std::string file(const std::string& name) const { return g_.root() + "/" + name; }

  GitFixture g_;
  std::string home_;
};

TEST_F(ProcessTest, ChildrenRunGitWithoutATerminalPrompt) {
  // The hook records the three git variables it inherits, joined by "|", so each case shows what
  // kep passed to its children.
  hook("printf '%s|%s|%s' \"$GIT_TERMINAL_PROMPT\" \"$GIT_SSH_COMMAND\" \"$GIT_SSH\" > '" + file("git-env") + "'\n");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"nothing set: batch-mode ssh", {}, "0|ssh -o BatchMode=yes|"},
      {"a prompt asked for is still refused", {{"GIT_TERMINAL_PROMPT", "1"}}, "0|ssh -o BatchMode=yes|"},
      {"the user's ssh command is kept", {{"GIT_SSH_COMMAND", "ssh -i /k"}}, "0|ssh -i /k|"},
      {"the user's ssh program is kept", {{"GIT_SSH", "/usr/bin/my-ssh"}}, "0||/usr/bin/my-ssh"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "VEL-" + std::to_string(++n);
    auto ran = kep::testing::runKep({"env", "up", id}, g_.repo(), g_.root() + "/user", env(c.env));
    ASSERT_EQ(ran.code, 0) << c.name << ": " << ran.err;
    auto got = fs::readFile(file("git-env"));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Starts kep without waiting for it; the caller signals and reaps it.
pid_t startKep(const std::vector<std::string>& args, const std::string& cwd, const std::vector<std::string>& env_in) {
  std::vector<std::string> argv_s{kep::testing::paths::kKep};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env_in;
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Standard input reads /dev/null and both outputs are discarded, so the child never touches the
  // test's terminal.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be the binary's full path; the child sees
  // only the variables in env_in.
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The pid written to path, once it is there (at most about twenty seconds).
pid_t waitForPid(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    // The trailing newline shows that echo has finished writing, so a half-written pid is not
    // parsed; 2000 tries of 10ms give the twenty seconds.
    if (auto text = fs::readFile(path); text && text::endsWith(*text, "\n")) {
      if (auto n = text::parseInt(text::trim(*text))) return static_cast<pid_t>(*n);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// The wait status of pid, or nullopt when it has not ended within about twenty seconds.
std::optional<int> reap(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // EINTR is retried; any other waitpid error gives up at once.
    if (r < 0 && errno != EINTR) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// For SIGINT and then SIGTERM, the hook backgrounds a sleep, records both pids and waits. Once
// both are known, kep is signalled; it must end by that same signal, and neither the hook nor its
// sleep may outlive it.
TEST_F(ProcessTest, ASignalEndsTheChildrenBeforeKep) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    std::string hook_pid = file("hook.pid"), sleeper_pid = file("sleeper.pid");
    // Old pid files from the previous signal's run are removed so waitForPid cannot return stale
    // pids.
    std::filesystem::remove(hook_pid);
    std::filesystem::remove(sleeper_pid);
    hook("sleep 1000 &\necho $! > '" + sleeper_pid + "'\necho $$ > '" + hook_pid + "'\nwait\n");
    const char* path = std::getenv("PATH");
    // The environment is built by hand, with only PATH, HOME and KEP_HOME.
    pid_t kep = startKep({"env", "up", "VEL-" + std::to_string(sig)}, g_.repo(),
                         {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "HOME=" + g_.root() + "/user",
                          "KEP_HOME=" + home_});
    ASSERT_GT(kep, 0);
    pid_t hook_proc = waitForPid(hook_pid);
    pid_t sleeper = waitForPid(sleeper_pid);
    // kep is killed and reaped before failing so the test leaves no process running.
    if (hook_proc <= 0 || sleeper <= 0) {
      ::kill(kep, SIGKILL);
      reap(kep);
      FAIL() << "the hook did not start";
    }
    ASSERT_EQ(::kill(kep, sig), 0);
    auto status = reap(kep);
    ASSERT_TRUE(status.has_value()) << "kep did not end after the signal";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << "wait status " << *status;
    bool hook_gone = kep::testing::waitDead(hook_proc), sleeper_gone = kep::testing::waitDead(sleeper);
    // Survivors are killed before the expectations, so a failing check still leaves no stray
    // processes.
    if (!sleeper_gone) ::kill(sleeper, SIGKILL);
    if (!hook_gone) ::kill(hook_proc, SIGKILL);
    EXPECT_TRUE(hook_gone) << "the hook outlived kep";
    EXPECT_TRUE(sleeper_gone) << "the hook's child outlived kep";
  }
}

}  // namespace
}  // namespace kep::cli
