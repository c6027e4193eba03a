#include "kep/shell/shell.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "proc_util.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace kep::shell {
namespace {

using kep::testing::TempDir;

Options allowExit() {
  Options o;
  o.allow_exit = true;
  return o;
}
Options inDir(std::string dir) {
  Options o;
  o.dir = std::move(dir);
  return o;
}
Options withTimeLimit(Duration d, bool allow) {
  Options o;
  o.timeout = d;
  o.allow_exit = allow;
  return o;
}
Options withStdin(std::string text) {
  Options o;
  o.stdin_text = std::move(text);
  return o;
}
Options withEnv(std::vector<std::string> env) {
  Options o;
  o.env = std::move(env);
  return o;
}

Output sh(const std::string& script, Options opts = {}) {
  return shell::Run(Context::background(), "sh", {"-c", script}, opts);
}

TEST(Run, ExitCodesAndErrorText) {
  TempDir tmp;
  std::string plain = tmp.write("plain.txt", "not a program", 0644);
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    Options opts;
    int code;
    std::string out;
    std::string error;  // empty: success
  } cases[] = {
      {"success", "sh", {"-c", "echo hi"}, {}, 0, "hi\n", ""},
      {"failure carries status, args and stderr",
       "sh", {"-c", "echo out; echo '  oops  ' >&2; exit 3"}, {}, 3, "out\n",
       "sh -c echo out; echo '  oops  ' >&2; exit 3: exit status 3: oops"},
      {"allowExit accepts a non-zero status", "sh", {"-c", "exit 4"}, allowExit(), 4, "", ""},
      {"missing program is a start failure, not 127",
       "kep-no-such-program-x", {"a", "b"}, {}, 0, "",
       "kep-no-such-program-x a b: exec: \"kep-no-such-program-x\": executable file not found in $PATH: "},
      {"allowExit does not hide a start failure",
       "kep-no-such-program-x", {}, allowExit(), 0, "",
       "kep-no-such-program-x : exec: \"kep-no-such-program-x\": executable file not found in $PATH: "},
      {"missing path", tmp / "nope", {}, {}, 0, "",
       tmp / "nope" + " : fork/exec " + tmp / "nope" + ": no such file or directory: "},
      {"not executable", plain, {"x"}, {}, 0, "",
       plain + " x: fork/exec " + plain + ": permission denied: "},
      {"missing working folder", "true", {}, inDir(tmp / "gone"), 0, "",
       "true : chdir " + tmp / "gone" + ": no such file or directory: "},
      {"killed by a signal", "sh", {"-c", "kill -KILL $$"}, {}, -1, "", "sh -c kill -KILL $$: signal: killed: "},
      {"signal death with allowExit", "sh", {"-c", "kill -TERM $$"}, allowExit(), -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = shell::Run(Context::background(), c.program, c.args, c.opts);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error->message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->message(), c.error);
    }
  }
}

TEST(Run, ErrorKeepsOnlyTheLast2000BytesOfTrimmedStderr) {
  auto r = sh("{ printf '\\n  HEAD'; head -c 5000 /dev/zero | tr '\\0' x; printf 'TAIL \\n\\n'; } >&2; exit 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.size(), 1 + 6 + 5000 + 7);  // the full stderr is still returned
  std::string want_tail = std::string(1996, 'x') + "TAIL";
  EXPECT_EQ(r.error->message(), "sh -c " + std::string("{ printf '\\n  HEAD'; head -c 5000 /dev/zero | tr '\\0' x; "
                                                      "printf 'TAIL \\n\\n'; } >&2; exit 1") +
                                    ": exit status 1: " + want_tail);
}

TEST(Run, TimeLimitKillsWithMinusOne) {
  auto r = shell::Run(Context::background(), "sleep", {"30"}, withTimeLimit(50ms, false));
  EXPECT_EQ(r.exit_code, -1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "sleep 30: signal: killed: ");
  EXPECT_TRUE(is(*r.error, ErrDeadlineExceeded));

  auto allowed = shell::Run(Context::background(), "sleep", {"30"}, withTimeLimit(50ms, true));
  EXPECT_TRUE(allowed.ok());
  EXPECT_EQ(allowed.exit_code, -1);
}

TEST(Run, CancellationKillsTheWholeGroup) {
  TempDir tmp;
  auto [ctx, cancel] = withCancel(Context::background());
  std::string pid_file = tmp / "grandchild.pid";
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 1000 && !std::filesystem::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto r = shell::Run(ctx, "sh", {"-c", "sleep 1000 & echo $! > " + pid_file + "; wait"});
  canceller.join();
  EXPECT_EQ(r.exit_code, -1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(*r.error, ErrCanceled));
  EXPECT_TRUE(text::endsWith(r.error->message(), ": signal: killed: "));
  auto gpid = text::parseInt(text::trim(*fs::readFile(pid_file)));
  ASSERT_TRUE(gpid);
  EXPECT_TRUE(kep::testing::waitDead(static_cast<pid_t>(*gpid)));
}

TEST(Run, AlreadyCancelledContextRunsNothing) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  auto r = shell::Run(ctx, "sh", {"-c", "echo ran"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "sh -c echo ran: context canceled: ");
}

TEST(Run, StandardInput) {
  std::string big(3 << 20, 'q');
  big += "\nend";
  auto r = shell::Run(Context::background(), "cat", {}, withStdin(big));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, big);

  // A child that never reads its input must neither block nor raise SIGPIPE here.
  auto ignored = shell::Run(Context::background(), "true", {}, withStdin(big));
  EXPECT_TRUE(ignored.ok());

  // Without text the child reads an empty stdin rather than ours.
  auto none = shell::Run(Context::background(), "cat", {});
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.out, "");
}

TEST(Run, EnvironmentAndFolder) {
  TempDir tmp;
  ::setenv("KEP_SHELL_TEST_INHERITED", "from-parent", 1);
  auto inherit = sh("echo \"$KEP_SHELL_TEST_INHERITED\"");
  EXPECT_EQ(inherit.out, "from-parent\n");

  // Explicit entries replace the environment; a later duplicate wins.
  auto explicit_env = sh("echo \"$FOO|$KEP_SHELL_TEST_INHERITED\"",
                         withEnv({"PATH=/usr/bin:/bin", "FOO=1", "FOO=2"}));
  EXPECT_EQ(explicit_env.out, "2|\n");

  auto real = std::filesystem::canonical(tmp.path()).string();
  auto dir = shell::Run(Context::background(), "pwd", {"-P"}, inDir(tmp.path()));
  EXPECT_EQ(dir.out, real + "\n");
}

TEST(Run, ChildStartsWithCleanSignals) {
  // Blocked or ignored here, SIGTERM must still reach the child with its default action.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto prev = std::signal(SIGPIPE, SIG_IGN);
  auto r = sh("kill -TERM $$; echo survived");
  auto pipe = sh("yes | head -c 10 >/dev/null; exit 0");
  std::signal(SIGPIPE, prev);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(pipe.ok());
}

TEST(Run, ReturnsWhenAGrandchildStillHoldsThePipes) {
  auto r = sh("sleep 1000 & echo $!; echo done >&2");
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.err, "done\n");
  auto gpid = text::parseInt(text::trim(r.out));
  ASSERT_TRUE(gpid);
  // The holder of the pipes was still running when Run came back.
  EXPECT_TRUE(kep::testing::alive(static_cast<pid_t>(*gpid)));
  ::kill(static_cast<pid_t>(*gpid), SIGKILL);
}

TEST(Run, CapturesLargeOutputsCompletely) {
  auto r = sh("head -c 5000000 /dev/zero | tr '\\0' o; head -c 3000000 /dev/zero | tr '\\0' e >&2");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 5000000u);
  EXPECT_EQ(r.err.size(), 3000000u);
}

TEST(Run, AnOutputPastItsCapKillsTheChildAndFails) {
  struct Case {
    std::string name;
    std::string script;
    std::string stream;
  } cases[] = {
      {"endless stdout", "yes PORT=1", "standard output"},
      {"endless stderr", "yes boom >&2", "standard error"},
  };
  for (const auto& c : cases) {
    Options o = allowExit();  // a flood is a failure even where exit codes are not
    o.output_limit = 64 * 1024;
    o.timeout = 60s;  // a guard only: the cap ends the child long before
    auto r = sh(c.script, o);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.exit_code, -1) << c.name;
    EXPECT_FALSE(is(*r.error, ErrDeadlineExceeded)) << c.name << ": " << r.error->message();
    EXPECT_TRUE(text::contains(r.error->message(), c.stream + " larger than 65536 bytes"))
        << c.name << ": " << r.error->message();
    EXPECT_LE(r.out.size(), 64u * 1024) << c.name;
    EXPECT_LE(r.err.size(), 64u * 1024) << c.name;
  }
  // Exactly at the cap is still fine.
  Options o;
  o.output_limit = 1000;
  auto at = sh("head -c 1000 /dev/zero", o);
  ASSERT_TRUE(at.ok()) << at.error->message();
  EXPECT_EQ(at.out.size(), 1000u);
}

}  // namespace
}  // namespace kep::shell
