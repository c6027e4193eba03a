#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/pipe_input.h"

#include "kep/prompt/prompter.h"

namespace kep::prompt {
namespace {

using Input = kep::testing::PipeInput;

TEST(Prompter, AskKeepsTheDefaultAndInsistsOnlyWhileInputLasts) {
  struct Case {
    const char* input;
    const char* def;
    bool required;
    const char* want;
    const char* shown;
  };
  const Case cases[] = {
      {"   \n", "shop", false, "shop", "? Name [shop]: "},
      {"\n", "", false, "", "? Name: "},
      {"\n  bakery \n", "", true, "bakery", "? Name:   (required)\n? Name: "},
      // At the end of input even a required question takes its empty default.
      {"", "", true, "", "? Name: "},
      {"mid\r\n", "x", true, "mid", "? Name [x]: "},
  };
  for (const auto& c : cases) {
    Input in(c.input);
    std::ostringstream out;
    Prompter p(in.fd, out);
    EXPECT_EQ(p.Ask("Name", c.def, c.required), c.want) << c.input;
    EXPECT_EQ(out.str(), c.shown) << c.input;
  }
}

TEST(Prompter, SecretHintsAndKeeps) {
  struct Case {
    const char* current;
    const char* input;
    const char* want;
    const char* shown;
  };
  const Case cases[] = {
      {"abcdefghij", "\n", "abcdefghij", "? Key [keep abc…hij]: "},
      {"abc", "new\n", "new", "? Key [keep ••••]: "},
      {"", "", "", "? Key: "},
  };
  for (const auto& c : cases) {
    Input in(c.input);
    std::ostringstream out;
    Prompter p(in.fd, out);
    EXPECT_EQ(p.Secret("Key", c.current, true), c.want);
    EXPECT_EQ(out.str(), c.shown);
  }
}

TEST(Prompter, ConfirmAndChoose) {
  // ConfirmAction is a Confirm whose yes acts outside the repository: its default comes only
  // from Enter, and the end of input says no.
  struct ConfirmCase {
    const char* input;
    bool def;
    bool want;
    bool action = false;
  };
  for (const auto& c : {ConfirmCase{"Y\n", false, true}, ConfirmCase{"yes\n", false, true},
                        ConfirmCase{"No\n", true, false}, ConfirmCase{"n\n", true, false},
                        ConfirmCase{"sure\nn\n", true, false}, ConfirmCase{"sure\n", false, false},
                        ConfirmCase{"", true, true}, ConfirmCase{"\n", true, true, true},
                        ConfirmCase{"", true, false, true}, ConfirmCase{"y", true, true, true},
                        ConfirmCase{"", false, false, true}, ConfirmCase{"maybe\n", true, false, true},
                        ConfirmCase{"yes\n", false, true, true}}) {
    Input in(c.input);
    std::ostringstream out;
    Prompter p(in.fd, out);
    EXPECT_EQ(c.action ? p.ConfirmAction("Go on?", c.def) : p.Confirm("Go on?", c.def), c.want)
        << c.input << (c.action ? " (action)" : "");
  }
  {
    Input in("4\nx\n3\n");
    std::ostringstream out;
    Prompter p(in.fd, out);
    EXPECT_EQ(p.Choose("Pick", {"a", "b", "c"}, 1), 2u);
    EXPECT_EQ(out.str(),
              "? Pick\n    1) a\n  › 2) b\n    3) c\n  choose [2]:   (a number from 1 to 3)\n"
              "  choose [2]:   (a number from 1 to 3)\n  choose [2]: ");
  }
  {
    Input in("9\n");
    std::ostringstream out;
    Prompter p(in.fd, out);
    EXPECT_EQ(p.Choose("", {"a", "b"}, 0), 0u);
    EXPECT_TRUE(p.eof());
  }
}

// A refused answer is never silent: one line says what would be taken.
TEST(Prompter, RefusedAnswersSayWhatIsExpected) {
  {
    Input in("sure\nn\n");
    std::ostringstream out;
    Prompter p(in.fd, out);
    EXPECT_FALSE(p.Confirm("Go on?", true));
    EXPECT_EQ(out.str(), "? Go on? (Y/n):   (answer y or n)\n? Go on? (Y/n): ");
  }
  {
    Input in("0\n1,4\n\n2\n");
    std::ostringstream out;
    Prompter p(in.fd, out);
    EXPECT_EQ(p.ChooseMany("Teams", {"a", "b", "c"}, {}), std::vector<size_t>{1});
    EXPECT_EQ(out.str(),
              "? Teams\n    1) a\n    2) b\n    3) c\n"
              "  choose one or more, e.g. 1,3 []:   (numbers from 1 to 3, separated by commas or blanks)\n"
              "  choose one or more, e.g. 1,3 []:   (numbers from 1 to 3, separated by commas or blanks)\n"
              "  choose one or more, e.g. 1,3 []:   (choose at least one)\n"
              "  choose one or more, e.g. 1,3 []: ");
  }
}

TEST(Prompter, CountTakesOnlyAWholeNumberFromOne) {
  struct Case {
    const char* input;
    int want;
    int refusals;
  };
  const Case cases[] = {
      {"250\n", 250, 0},          {"\n", 400, 0},       {"lots\n300\n", 300, 1}, {"0\n-3\n2.5\n7\n", 7, 3},
      {"lots\n", 400, 1},         {"", 400, 0},          {" 12 \n", 12, 0},        {"99999999999\n5\n", 5, 1},
  };
  for (const auto& c : cases) {
    Input in(c.input);
    std::ostringstream out;
    Prompter p(in.fd, out);
    EXPECT_EQ(p.Count("Largest PR", 400, "a number of changed lines, such as 400"), c.want) << c.input;
    const std::string shown = out.str();
    int refusals = 0;
    for (size_t at = shown.find("  (a number of changed lines, such as 400)\n"); at != std::string::npos;
         at = shown.find("  (a number of changed lines, such as 400)\n", at + 1)) {
      ++refusals;
    }
    EXPECT_EQ(refusals, c.refusals) << c.input << "\n" << shown;
    EXPECT_TRUE(shown.starts_with("? Largest PR [400]: ")) << shown;
  }
}

// At the end of input a question whose yes acts outside the repository says why it did not.
TEST(Prompter, ConfirmActionSaysNoAtTheEndOfInput) {
  Input in("");
  std::ostringstream out;
  Prompter p(in.fd, out);
  EXPECT_FALSE(p.ConfirmAction("Create the webhook?", true));
  EXPECT_EQ(out.str(), "? Create the webhook? (Y/n): \n  (no answer, so no)\n");
}

TEST(Prompter, ChooseManyOrderDuplicatesAndEndOfInput) {
  struct Case {
    const char* input;
    std::vector<size_t> defs;
    std::vector<size_t> want;
    const char* prompt;
  };
  const Case cases[] = {
      {"3, 1 3\n", {0, 2}, {2, 0}, "  choose one or more, e.g. 1,3 [1,3]: "},
      {"1,9\n2\n", {}, {1}, "  choose one or more, e.g. 1,3 []: "},
      {"\n", {1}, {1}, "  choose one or more, e.g. 1,3 [2]: "},
      {" , \n", {1}, {}, "  choose one or more, e.g. 1,3 [2]: "},
      {"", {}, {}, "  choose one or more, e.g. 1,3 []: "},
  };
  for (const auto& c : cases) {
    Input in(c.input);
    std::ostringstream out;
    Prompter p(in.fd, out);
    EXPECT_EQ(p.ChooseMany("Teams", {"a", "b", "c"}, c.defs), c.want) << c.input;
    EXPECT_NE(out.str().find(c.prompt), std::string::npos) << out.str();
  }
}

TEST(Prompter, ChooseOrOtherAndLines) {
  {
    Input in("\n\n");
    std::ostringstream out;
    Prompter p(in.fd, out);
    EXPECT_EQ(p.ChooseOrOther("Backend", {"Fastify", "Hono"}, "Koa"), "Koa");
    EXPECT_EQ(out.str(),
              "? Backend\n    1) Fastify\n    2) Hono\n  › 3) Other (type it)\n  choose [3]: ?   which [Koa]: ");
  }
  {
    Input in("2\n");
    std::ostringstream out;
    Prompter p(in.fd, out);
    EXPECT_EQ(p.ChooseOrOther("Backend", {"Fastify", "Hono"}, "Fastify"), "Hono");
  }
  {
    Input in("- one\ntwo\n\n");
    std::ostringstream out;
    Prompter p(in.fd, out);
    EXPECT_EQ(p.Lines("Rules", {"old"}), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(out.str(), "? Rules\n  (empty line keeps the current 1)\n    - old\n  ›   ›   › ");
  }
  {
    Input in("");
    std::ostringstream out;
    Prompter p(in.fd, out);
    EXPECT_EQ(p.Lines("Rules", {"old"}), std::vector<std::string>{"old"});
    EXPECT_TRUE(p.eof());
  }
}

TEST(Prompter, SayAndSection) {
  Input in("");
  std::ostringstream out;
  Prompter p(in.fd, out);
  p.Say("Found: {}", "go.mod");
  p.Section("1/9  The project");
  EXPECT_EQ(out.str(), "  Found: go.mod\n\n\33[1m1/9  The project\33[0m\n");
}

// Reads what the child wrote to the terminal until `want` appears (bounded in time).
std::string readUntil(int master, const std::string& want, std::string& seen) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[512];
  while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{master, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

// The child's exit status, waiting at most 5 s before killing it (a stuck child must not hang
// the test run).
// Whether the program on the other side switches the terminal's echo off within 5 seconds.
bool waitEchoOff(int master) {
  for (int i = 0; i < 500; ++i) {
    termios t{};
    if (::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int reap(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return status;
}

// A child on a pseudo-terminal runs `questions` with a terminal prompter and prints what each
// returned on one line "GOT[...]"; the parent types `typed` in order, each once the child sits
// at the next prompt. The text the child wrote.
std::string onTerminal(const std::function<std::string(Prompter&)>& questions, const std::vector<std::string>& prompts,
                       const std::vector<std::string>& typed) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return "forkpty failed";
  if (pid == 0) {
    Prompter p = Prompter::Terminal();
    std::string got = questions(p);
    std::printf("\nGOT[%s]\n", got.c_str());
    std::fflush(stdout);
    std::_Exit(0);
  }
  std::string seen;
  size_t from = 0;
  for (size_t i = 0; i < typed.size(); ++i) {
    // Each prompt is waited for after the previous answer, so text typed ahead never answers
    // a question it was not meant for.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[512];
    while (seen.find(prompts[i], from) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{master, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    from = seen.find(prompts[i], from);
    if (from == std::string::npos) break;
    from += prompts[i].size();
    if (::write(master, typed[i].data(), typed[i].size()) != static_cast<ssize_t>(typed[i].size())) break;
  }
  readUntil(master, "]\r\n", seen);
  reap(pid);
  ::close(master);
  return seen;
}

// Ctrl-D on a terminal answers the question being asked with its default (or, for a step
// outside the repository, with no); the next question waits for the person again.
TEST(Prompter, CtrlDOnATerminalAnswersOnlyTheQuestionAsked) {
  auto questions = [](Prompter& p) {
    std::string a = p.Ask("Name", "shop", true);
    std::string b = p.Ask("Team", "VEL", true);
    bool c = p.ConfirmAction("Create the webhook?", true);
    bool d = p.Confirm("Own Postgres?", false);
    int e = p.Count("Largest PR", 400, "a number");
    size_t f = p.Choose("Stack", {"x", "y"}, 0);
    return fmt::format("{}|{}|{}|{}|{}|{}", a, b, c, d, e, f);
  };
  const std::string seen = onTerminal(
      questions, {"? Name [shop]: ", "? Team [VEL]: ", "(Y/n): ", "(y/N): ", "? Largest PR [400]: ", "choose [1]: "},
      {"\x04", "OPS\n", "\x04", "y\n", "\x04", "2\n"});
  EXPECT_NE(seen.find("GOT[shop|OPS|false|true|400|1]"), std::string::npos) << seen;
}

// The secret reader on a real terminal: no echo while typing, the user's Enter replaced by a
// line feed, echo back on afterwards, and an ordinary question after it still echoes.
TEST(Prompter, SecretOnAPseudoTerminalIsNotEchoed) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Prompter p = Prompter::Terminal();
    std::string secret = p.Secret("Token", "", true);
    std::string name = p.Ask("Name", "", false);
    std::printf("\nGOT[%s|%s|%d]\n", secret.c_str(), name.c_str(), Prompter::IsTerminal() ? 1 : 0);
    std::fflush(stdout);
    std::_Exit(0);
  }
  std::string seen;
  readUntil(master, "? Token: ", seen);
  ASSERT_NE(seen.find("? Token: "), std::string::npos) << seen;
  // Type only once the reader has switched echo off, as a person would.
  ASSERT_TRUE(waitEchoOff(master)) << "echo never switched off";
  ASSERT_EQ(::write(master, "hunter2\n", 8), 8);
  readUntil(master, "? Name: ", seen);
  ASSERT_EQ(::write(master, "shop\n", 5), 5);
  readUntil(master, "]\r\n", seen);
  reap(pid);
  ::close(master);
  EXPECT_NE(seen.find("GOT[hunter2|shop|1]"), std::string::npos) << seen;
  size_t answer_at = seen.find("GOT[");
  EXPECT_EQ(seen.substr(0, answer_at).find("hunter2"), std::string::npos) << "secret echoed: " << seen;
  EXPECT_NE(seen.substr(0, answer_at).find("shop"), std::string::npos) << "echo not restored: " << seen;
}

// An interrupt while a secret is being typed ends the program as usual, and the terminal is
// left echoing again rather than silent for whatever runs next in it.
TEST(Prompter, InterruptDuringSecretRestoresEcho) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Prompter p = Prompter::Terminal();
    p.Secret("Token", "", true);
    std::_Exit(0);
  }
  std::string seen;
  readUntil(master, "? Token: ", seen);
  ASSERT_TRUE(waitEchoOff(master)) << "echo never switched off";
  ASSERT_EQ(::write(master, "\x03", 1), 1);  // Ctrl-C
  int status = reap(pid);
  termios after{};
  ASSERT_EQ(::tcgetattr(master, &after), 0);
  ::close(master);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_NE(after.c_lflag & ECHO, 0u);
}

}  // namespace
}  // namespace kep::prompt
