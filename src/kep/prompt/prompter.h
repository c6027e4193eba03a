#pragma once

// The terminal conversation of `kep init`: every question and remark goes through one
// Prompter, which owns the input, the output and the question formats. Every question has a
// default that Enter keeps. The end of input (Ctrl-D on a terminal) answers the question being
// asked with its default and never makes it ask again; the next question reads again, which at
// the end of a file or a closed pipe ends at once, and on a terminal waits for the person.

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kep::prompt {

// Reads lines from a file descriptor through a 4096-byte buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its line feed; false when the read ended in an error or at the end
  // of input (the text read so far is still in *line).
  bool readLine(std::string& line);
  int fd() const { return fd_; }

 private:
  int fd_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

class Prompter {
 public:
  // Reads one secret line with echo switched off into *line; given the reader so no buffered
  // input is lost. False when the input ended or failed.
  using SecretReader = std::function<bool(LineReader&, std::ostream&, std::string&)>;

  // A prompter over any input descriptor and output stream (tests drive it through pipes and
  // pseudo-terminals). Without a secret reader, secrets are read as ordinary lines.
  Prompter(int in_fd, std::ostream& out, SecretReader secret = nullptr);

  // Standard input and output; the echo-free secret reader when standard input is a terminal.
  static Prompter Terminal();
  static bool IsTerminal();

  // "  <text>\n".
  template <class... Args>
  void Say(fmt::format_string<Args...> f, Args&&... args) {
    say(fmt::format(f, std::forward<Args>(args)...));
  }
  void say(std::string_view text);
  // A bold heading after a blank line.
  void Section(std::string_view title);

  std::string Ask(std::string_view label, std::string_view def, bool required);
  std::string Secret(std::string_view label, std::string_view current, bool required);
  bool Confirm(std::string_view question, bool def);
  // A Confirm whose yes acts outside the repository (creates something on GitHub or Linear,
  // spends money): Enter takes the default, but the end of input never does; it answers no.
  bool ConfirmAction(std::string_view question, bool def);
  // Indexes are 0-based here and shown 1-based.
  size_t Choose(std::string_view title, const std::vector<std::string>& options, size_t def);
  std::vector<size_t> ChooseMany(std::string_view title, const std::vector<std::string>& options,
                                 const std::vector<size_t>& defs);
  std::string ChooseOrOther(std::string_view title, const std::vector<std::string>& options,
                            std::string_view current);
  std::vector<std::string> Lines(std::string_view title, const std::vector<std::string>& current);
  // A whole number from 1 up; another answer is refused with "  (<expected>)" and asked again.
  int Count(std::string_view label, int def, std::string_view expected);

  // Whether the question asked last met the end of input (or a read error).
  bool eof() const { return eof_; }

 private:
  std::string readLine();
  void write(std::string_view s);
  // Starts a question: whether the input ended is decided per question.
  void begin() { eof_ = false; }
  bool confirm(std::string_view question, bool def, bool default_at_end);

  LineReader in_;
  std::ostream* out_;
  SecretReader secret_;
  bool eof_ = false;
};

// The echo-free reader of a terminal on the reader's descriptor: echo off for one line, the
// terminal restored afterwards (also when an interrupt ends the program meanwhile).
bool readSecretFromTerminal(LineReader& in, std::ostream& out, std::string& line);

// Puts the terminal's settings back when a secret is being read right now (echo on again);
// nothing otherwise. Safe in a signal handler or a signal-waiting thread that is about to end
// the process.
void restoreTerminal();

}  // namespace kep::prompt
