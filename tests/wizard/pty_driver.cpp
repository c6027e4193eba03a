/*
 * Runs a program on a pseudo-terminal made by forkpty and collects everything it writes into out_
 * through pump, which makes one bounded poll and then one read of up to 4096 bytes. The methods
 * expect, atPrompt and wait each loop on pump against a steady-clock deadline, reaping the child
 * with a non-blocking waitpid and setting exited_ so that it is reaped only once. send records
 * answered_at_, so atPrompt accepts only a prompt written after the last answer, and
 * sinceLastAnswer shows just the new question. converse repeats the cycle of atPrompt, matching a
 * rule and send, then finishes with wait.
 */
#include "pty_driver.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kep::testing {

namespace {
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Only the last line counts: "? Name [shop]: " is a prompt, while output ending in "\n" leaves an
// empty tail and is not.
bool endsWithPrompt(const std::string& out) {
  size_t nl = out.rfind('\n');
  std::string tail = nl == std::string::npos ? out : out.substr(nl + 1);
  if (tail.empty()) return false;
  return tail.ends_with(": ") || tail.ends_with("› ");
}
}  // namespace

Pty::Pty(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
         const std::string& dir) {
  struct winsize ws {};
  ws.ws_col = 200;
  ws.ws_row = 50;
  // In the child, pid_ is 0; the parent keeps the controller side in master_ for every later read
  // and write.
  pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ == 0) {
    // Exit codes 126 (directory not entered) and 127 (execve failed) let wait's status tell these
    // apart from the program's own exits.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // envp holds only env, so nothing from this process's environment reaches the child.
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

Pty::~Pty() {
  // A child already reaped by expect, atPrompt or wait is not killed or waited for again.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  if (master_ >= 0) ::close(master_);
}

void Pty::pump(milliseconds wait) {
  struct pollfd p {master_, POLLIN, 0};
  // On a timeout or error out_ stays the same size, and callers read that as quiet.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  char buf[4096];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n > 0) out_.append(buf, static_cast<size_t>(n));
}

bool Pty::expect(const std::string& text, milliseconds within) {
  const auto end = Clock::now() + within;
  while (out_.find(text) == std::string::npos) {
    if (Clock::now() >= end) return false;
    if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    size_t before = out_.size();
    pump(milliseconds(50));
    // Once the child has exited, a pump that adds nothing means the output is final, so the answer
    // is settled without waiting for the deadline.
    if (exited_ && out_.size() == before) return out_.find(text) != std::string::npos;
  }
  return true;
}

bool Pty::atPrompt(milliseconds within) {
  const auto end = Clock::now() + within;
  while (Clock::now() < end) {
    if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    size_t before = out_.size();
    pump(milliseconds(40));
    // Any new output restarts the quiet check.
    if (out_.size() != before) continue;
    if (exited_) return false;
    // After send at out_ size 500, an unchanged out_ still ending in the old "…: " is not taken as
    // a new question.
    if (out_.size() > answered_at_ && endsWithPrompt(out_)) {
      // Quiet for a moment more: a prompt is the last thing written before a read.
      pump(milliseconds(60));
      // Both pumps added nothing, so the program is waiting for input.
      if (out_.size() == before) return true;
    }
  }
  return false;
}

void Pty::send(const std::string& text) {
  // Set before writing, so the echo of the reply falls after answered_at_.
  answered_at_ = out_.size();
  size_t off = 0;
  // Partial writes move off forward; at most 100 tries, and any error other than EINTR or EAGAIN
  // drops the rest.
  for (int i = 0; i < 100 && off < text.size(); ++i) {
    ssize_t n = ::write(master_, text.data() + off, text.size() - off);
    if (n > 0) off += static_cast<size_t>(n);
    else if (errno != EINTR && errno != EAGAIN) break;
  }
}

bool Pty::echoOff(milliseconds within) {
  const auto end = Clock::now() + within;
  while (Clock::now() < end) {
    termios t{};
    // The child's terminal settings can be read through master_; this checks again every 10 ms.
    if (::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) == 0) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

bool Pty::echoOn() {
  termios t{};
  return ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

int Pty::wait(milliseconds within) {
  const auto end = Clock::now() + within;
  while (!exited_ && Clock::now() < end) {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      exited_ = true;
      break;
    }
    pump(milliseconds(50));
  }
  // After the deadline the child is killed, so status_ then reports SIGKILL.
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    exited_ = true;
  }
  // Whatever is still buffered on the terminal.
  for (int i = 0; i < 100; ++i) {
    size_t before = out_.size();
    pump(milliseconds(20));
    if (out_.size() == before) break;
  }
  return status_;
}

int Pty::converse(std::vector<Rule> rules, int max_questions) {
  for (int q = 0; q < max_questions; ++q) {
    if (!atPrompt()) break;
    const std::string pending = sinceLastAnswer();
    // With no matching rule the answer is Enter, which takes the default.
    std::string reply = "\n";
    bool secret = false;
    for (auto& r : rules) {
      // Used rules are skipped, so two rules with the same key answer two askings in order.
      if (r.used || pending.find(r.key) == std::string::npos) continue;
      r.used = true;
      reply = r.reply;
      secret = r.secret;
      break;
    }
    // Waiting for echo to be off keeps the secret reply out of out_; a timeout still sends it.
    if (secret) echoOff();
    send(reply);
  }
  return wait();
}

}  // namespace kep::testing
