#pragma once

// Runs a program on a pseudo-terminal and answers its questions, the way a person at a
// terminal would: every read has a deadline, every loop a bound.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kep::testing {

class Pty {
 public:
  // Starts program with args and exactly the environment env (NAME=VALUE), in dir.
  Pty(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
      const std::string& dir);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Reads until the output (since the start) holds `text` or the deadline passes.
  bool expect(const std::string& text, std::chrono::milliseconds within = std::chrono::seconds(20));
  // Waits until the program sits at a question: its output ends in a prompt and stays quiet.
  // False when it exited or the deadline passed first.
  bool atPrompt(std::chrono::milliseconds within = std::chrono::seconds(30));
  void send(const std::string& text);
  // Waits (bounded) until the terminal has echo switched off.
  bool echoOff(std::chrono::milliseconds within = std::chrono::seconds(5));
  bool echoOn();
  // The exit status as waitpid gives it; the program is killed after the deadline.
  int wait(std::chrono::milliseconds within = std::chrono::seconds(60));

  // Everything the program wrote, and the part since the last answer.
  const std::string& output() const { return out_; }
  std::string sinceLastAnswer() const { return out_.substr(answered_at_); }

  // Answers every question until the program ends: the first rule whose key occurs in the
  // output since the last answer gives the reply (each rule used once), Enter otherwise.
  // A rule with secret=true waits for echo to be off before typing. At most max_questions.
  struct Rule {
    std::string key;
    std::string reply;
    bool secret = false;
    bool used = false;
  };
  int converse(std::vector<Rule> rules, int max_questions = 200);

 private:
  void pump(std::chrono::milliseconds wait);
  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string out_;
  size_t answered_at_ = 0;
};

}  // namespace kep::testing
