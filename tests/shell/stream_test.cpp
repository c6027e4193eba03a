#include "kep/shell/shell.h"

#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/shell/line_splitter.h"
#include "proc_util.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace kep::shell {
namespace {

using kep::testing::TempDir;

StreamOptions withGrace(Duration d) {
  StreamOptions o;
  o.grace = d;
  return o;
}

struct Collected {
  StreamResult result;
  std::vector<std::string> lines;
};

Collected stream(const Context& ctx, const std::string& script, StreamOptions opts = {},
                 std::function<void(std::string_view)> also = nullptr) {
  Collected c;
  opts.on_line = [&](std::string_view line) {
    c.lines.emplace_back(line);
    if (also) also(line);
  };
  c.result = Stream(ctx, "sh", {"-c", script}, opts);
  return c;
}

TEST(LineSplitter, JoinsLinesAcrossChunks) {
  LineSplitter s;
  std::vector<std::string> got;
  auto emit = [&](std::string_view l) { got.emplace_back(l); };
  for (std::string_view chunk : {"ab", "c\nd", "\n\nef\ng", "h"}) s.feed(chunk, emit);
  s.finish(emit);
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "d", "", "ef", "gh"}));
}

TEST(Stream, HandsOverEveryLineIncludingAnUnterminatedLast) {
  auto c = stream(Context::background(), "printf 'one\\ntwo\\r\\n\\nlast'");
  EXPECT_TRUE(c.result.started);
  EXPECT_FALSE(c.result.error);
  EXPECT_EQ(c.lines, (std::vector<std::string>{"one", "two\r", "", "last"}));
}

TEST(Stream, LinesLongerThanTheReadBuffer) {
  auto c = stream(Context::background(),
                  "head -c 3000000 /dev/zero | tr '\\0' a; echo; echo short; head -c 1048577 /dev/zero | tr '\\0' b");
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[0], std::string(3000000, 'a'));
  EXPECT_EQ(c.lines[1], "short");
  EXPECT_EQ(c.lines[2], std::string(1048577, 'b'));
}

TEST(Stream, LinesArriveWhileTheChildRuns) {
  // The child waits for a file that only the callback creates, after seeing the first line.
  TempDir tmp;
  std::string flag = tmp / "seen";
  auto c = stream(Context::background(),
                  "echo first; i=0; while [ ! -e '" + flag + "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done;"
                  " if [ -e '" + flag + "' ]; then echo released; else echo stuck; fi",
                  {}, [&](std::string_view line) {
                    if (line == "first") tmp.write("seen", "");
                  });
  EXPECT_EQ(c.lines, (std::vector<std::string>{"first", "released"}));
}

TEST(Stream, StderrIsAppendedToAPrivateFile) {
  TempDir tmp;
  std::string log = tmp / "logs-run.stderr.log";
  StreamOptions opts;
  opts.stderr_path = log;
  auto first = stream(Context::background(), "echo out; echo err1 >&2", opts);
  auto second = stream(Context::background(), "echo err2 >&2; exit 3", opts);
  EXPECT_EQ(first.lines, (std::vector<std::string>{"out"}));
  EXPECT_EQ(*fs::readFile(log), "err1\nerr2\n");
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(second.result.exit_code, 3);
  ASSERT_TRUE(second.result.error);
  EXPECT_EQ(second.result.error->message(), "exit status 3");
}

TEST(Stream, KeepsTheEndOfStandardErrorAndLogsAllOfIt) {
  TempDir tmp;
  std::string log = tmp / "run.stderr.log";
  StreamOptions opts;
  opts.stderr_path = log;
  // Ten thousand bytes of noise, then the words that say why.
  auto c = stream(Context::background(),
                  "i=0; while [ $i -lt 100 ]; do printf '%099d\\n' $i >&2; i=$((i+1)); done; "
                  "echo 'Error: not signed in' >&2; exit 1",
                  opts);
  EXPECT_EQ(c.result.exit_code, 1);
  EXPECT_FALSE(c.result.cut);
  EXPECT_EQ(c.result.stderr_tail.size(), kStderrTailBytes);
  EXPECT_TRUE(c.result.stderr_tail.ends_with("00099\nError: not signed in\n")) << c.result.stderr_tail;
  auto logged = fs::readFile(log);
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->size(), 100u * 100u + std::string("Error: not signed in\n").size());
  EXPECT_TRUE(logged->ends_with(c.result.stderr_tail));
}

TEST(Stream, StartFailureIsReported) {
  StreamOptions opts;
  opts.on_line = [](std::string_view) {};
  auto r = Stream(Context::background(), "kep-no-such-agent", {"-p", "x"}, opts);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "exec: \"kep-no-such-agent\": executable file not found in $PATH");
}

TEST(Stream, CancellationSendsSigtermFirst) {
  auto [ctx, cancel] = withCancel(Context::background());
  auto c = stream(ctx, "trap 'echo got-term; exit 0' TERM; echo ready; while :; do sleep 0.05; done",
                  withGrace(60s), [&, cancel = cancel](std::string_view line) {
                    if (line == "ready") cancel();
                  });
  EXPECT_EQ(c.lines, (std::vector<std::string>{"ready", "got-term"}));
  EXPECT_EQ(c.result.exit_code, 0);
  // It exited on its own, but only because the context ended.
  EXPECT_TRUE(c.result.cut);
}

TEST(Stream, ChildIgnoringSigtermIsKilledAfterTheGrace) {
  auto [ctx, cancel] = withCancel(Context::background());
  auto c = stream(ctx, "trap '' TERM; echo ready; while :; do sleep 0.05; done", withGrace(200ms),
                  [&, cancel = cancel](std::string_view line) {
                    if (line == "ready") cancel();
                  });
  EXPECT_EQ(c.lines, (std::vector<std::string>{"ready"}));
  EXPECT_EQ(c.result.exit_code, -1);
  ASSERT_TRUE(c.result.error);
  EXPECT_EQ(c.result.error->message(), "signal: killed");
  EXPECT_TRUE(is(*c.result.error, ErrCanceled));
}

TEST(Stream, DeadlineEndsTheRun) {
  auto [ctx, cancel] = withTimeout(Context::background(), 100ms);
  auto c = stream(ctx, "echo started; exec sleep 1000", withGrace(5s));
  cancel();
  EXPECT_EQ(c.lines, (std::vector<std::string>{"started"}));
  EXPECT_EQ(c.result.exit_code, -1);
  EXPECT_TRUE(c.result.cut);
  ASSERT_TRUE(c.result.error);
  EXPECT_EQ(c.result.error->message(), "signal: terminated");
  EXPECT_TRUE(is(*c.result.error, ErrDeadlineExceeded));
}

TEST(Stream, StopsWhenTheChildExitsEvenIfAGrandchildHoldsThePipe) {
  // A stray server started by the agent keeps stdout open; the run must still end.
  auto c = stream(Context::background(), "sleep 1000 & echo $!; echo bye; printf tail");
  EXPECT_FALSE(c.result.error);
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[1], "bye");
  EXPECT_EQ(c.lines[2], "tail");
  auto gpid = text::parseInt(c.lines[0]);
  ASSERT_TRUE(gpid);
  EXPECT_TRUE(kep::testing::alive(static_cast<pid_t>(*gpid)));
  ::kill(static_cast<pid_t>(*gpid), SIGKILL);
}

}  // namespace
}  // namespace kep::shell
