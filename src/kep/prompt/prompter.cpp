#include "kep/prompt/prompter.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>

#include "kep/base/text.h"

namespace kep::prompt {

bool LineReader::readLine(std::string& line) {
  line.clear();
  while (true) {
    if (pos_ == len_) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const char* start = buf_ + pos_;
    size_t avail = len_ - pos_;
    if (const void* nl = std::memchr(start, '\n', avail)) {
      size_t take = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
      line.append(start, take);
      pos_ += take;
      return true;
    }
    line.append(start, avail);
    pos_ = len_;
  }
}

Prompter::Prompter(int in_fd, std::ostream& out, SecretReader secret)
    : in_(in_fd), out_(&out), secret_(std::move(secret)) {}

bool Prompter::IsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

Prompter Prompter::Terminal() {
  return Prompter(STDIN_FILENO, std::cout, IsTerminal() ? SecretReader(readSecretFromTerminal) : nullptr);
}

void Prompter::write(std::string_view s) {
  // Write errors are ignored on purpose: the conversation goes on, and the answers matter.
  out_->write(s.data(), static_cast<std::streamsize>(s.size()));
  out_->flush();
  out_->clear();
}

std::string Prompter::readLine() {
  std::string line;
  // A terminal does not stay at its end: after Ctrl-D the next read waits for the person
  // again, so one Ctrl-D answers one question. A file or a closed pipe ends every later read
  // at once.
  if (!in_.readLine(line)) eof_ = true;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

void Prompter::say(std::string_view text) { write(fmt::format("  {}\n", text)); }

void Prompter::Section(std::string_view title) { write(fmt::format("\n\33[1m{}\33[0m\n", title)); }

std::string Prompter::Ask(std::string_view label, std::string_view def, bool required) {
  begin();
  while (true) {
    write(def.empty() ? fmt::format("? {}: ", label) : fmt::format("? {} [{}]: ", label, def));
    std::string answer(text::trim(readLine()));
    if (answer.empty()) answer = def;
    if (!answer.empty() || !required || eof_) return answer;
    write("  (required)\n");
  }
}

std::string Prompter::Secret(std::string_view label, std::string_view current, bool required) {
  begin();
  std::string hint;
  if (!current.empty()) {
    std::string shown = current.size() <= 6 ? std::string("••••")
                                            : fmt::format("{}…{}", current.substr(0, 3), current.substr(current.size() - 3));
    hint = fmt::format(" [keep {}]", shown);
  }
  while (true) {
    write(fmt::format("? {}{}: ", label, hint));
    std::string raw;
    if (secret_) {
      if (!secret_(in_, *out_, raw)) eof_ = true;
      while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
    } else {
      raw = readLine();
    }
    std::string answer(text::trim(raw));
    if (answer.empty()) answer = current;
    if (!answer.empty() || !required || eof_) return answer;
    write("  (required)\n");
  }
}

bool Prompter::confirm(std::string_view question, bool def, bool default_at_end) {
  begin();
  while (true) {
    write(fmt::format("? {} ({}): ", question, def ? "Y/n" : "y/N"));
    std::string a = text::lower(text::trim(readLine()));
    if (a == "y" || a == "yes") return true;
    if (a == "n" || a == "no") return false;
    if (eof_) {
      if (default_at_end) return def;
      // Nobody said yes: a step outside the repository is not taken on an ended input.
      write("\n  (no answer, so no)\n");
      return false;
    }
    if (a.empty()) return def;
    write("  (answer y or n)\n");
  }
}

bool Prompter::Confirm(std::string_view question, bool def) { return confirm(question, def, true); }

bool Prompter::ConfirmAction(std::string_view question, bool def) { return confirm(question, def, false); }

namespace {

// n when the text is a decimal number from 1 to max, else 0.
size_t numberIn(std::string_view a, size_t max) {
  if (a.empty() || a.size() > 9 || a.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  size_t n = std::stoul(std::string(a));
  return n >= 1 && n <= max ? n : 0;
}

}  // namespace

size_t Prompter::Choose(std::string_view title, const std::vector<std::string>& options, size_t def) {
  begin();
  write(fmt::format("? {}\n", title));
  for (size_t i = 0; i < options.size(); ++i) {
    write(fmt::format("  {} {}) {}\n", i == def ? "›" : " ", i + 1, options[i]));
  }
  while (true) {
    write(fmt::format("  choose [{}]: ", def + 1));
    std::string a(text::trim(readLine()));
    if (a.empty()) return def;
    if (size_t n = numberIn(a, options.size())) return n - 1;
    if (eof_) return def;
    write(fmt::format("  (a number from 1 to {})\n", options.size()));
  }
}

std::vector<size_t> Prompter::ChooseMany(std::string_view title, const std::vector<std::string>& options,
                                         const std::vector<size_t>& defs) {
  begin();
  std::set<size_t> marked(defs.begin(), defs.end());
  write(fmt::format("? {}\n", title));
  for (size_t i = 0; i < options.size(); ++i) {
    write(fmt::format("  {} {}) {}\n", marked.count(i) ? "›" : " ", i + 1, options[i]));
  }
  std::vector<std::string> shown;
  for (size_t d : defs) shown.push_back(std::to_string(d + 1));
  while (true) {
    write(fmt::format("  choose one or more, e.g. 1,3 [{}]: ", text::join(shown, ",")));
    std::string a(text::trim(readLine()));
    if (a.empty()) {
      if (!defs.empty() || eof_) return defs;
      write("  (choose at least one)\n");
      continue;
    }
    std::vector<size_t> chosen;
    std::set<size_t> seen;
    bool ok = true;
    size_t i = 0;
    while (i < a.size()) {
      if (a[i] == ',' || text::isSpace(a[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < a.size() && a[j] != ',' && !text::isSpace(a[j])) ++j;
      size_t n = numberIn(std::string_view(a).substr(i, j - i), options.size());
      i = j;
      if (n == 0) {
        ok = false;
        break;
      }
      if (seen.insert(n - 1).second) chosen.push_back(n - 1);
    }
    if (ok) return chosen;
    if (eof_) return defs;
    write(fmt::format("  (numbers from 1 to {}, separated by commas or blanks)\n", options.size()));
  }
}

std::string Prompter::ChooseOrOther(std::string_view title, const std::vector<std::string>& options,
                                    std::string_view current) {
  std::vector<std::string> list = options;
  list.emplace_back("Other (type it)");
  size_t def = options.size();
  for (size_t i = 0; i < options.size(); ++i) {
    if (options[i] == current) def = i;
  }
  size_t choice = Choose(title, list, def);
  if (choice < options.size()) return options[choice];
  // One question: the end of input that took the default choice keeps the current text too.
  if (eof_) return std::string(current);
  return Ask("  which", current, true);
}

std::vector<std::string> Prompter::Lines(std::string_view title, const std::vector<std::string>& current) {
  begin();
  write(fmt::format("? {}\n", title));
  if (!current.empty()) {
    write(fmt::format("  (empty line keeps the current {})\n", current.size()));
    // What Enter keeps, so nobody has to remember it.
    for (const auto& item : current) write(fmt::format("    - {}\n", item));
  } else {
    write("  (one per line; empty line to finish)\n");
  }
  std::vector<std::string> got;
  while (true) {
    write("  › ");
    std::string line(text::trim(readLine()));
    if (line.empty()) break;
    if (text::startsWith(line, "- ")) line.erase(0, 2);
    got.push_back(std::move(line));
  }
  return got.empty() ? current : got;
}

int Prompter::Count(std::string_view label, int def, std::string_view expected) {
  constexpr size_t kMost = 1'000'000'000;
  begin();
  while (true) {
    write(fmt::format("? {} [{}]: ", label, def));
    std::string a(text::trim(readLine()));
    if (a.empty()) return def;
    if (size_t n = numberIn(a, kMost)) return static_cast<int>(n);
    if (eof_) return def;
    write(fmt::format("  ({})\n", expected));
  }
}

namespace {

// The terminal settings to put back if a signal ends the program while echo is off, and the
// handlers that were there before, which then get the signal as they would have.
struct termios g_saved;
volatile sig_atomic_t g_saved_fd = -1;
constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_prev[3];

void restoreAndReraise(int sig) {
  if (g_saved_fd >= 0) ::tcsetattr(g_saved_fd, TCSANOW, &g_saved);
  for (int i = 0; i < 3; ++i) {
    if (kSignals[i] == sig) ::sigaction(sig, &g_prev[i], nullptr);
  }
  ::raise(sig);
}

}  // namespace

void restoreTerminal() {
  if (g_saved_fd >= 0) ::tcsetattr(g_saved_fd, TCSANOW, &g_saved);
}

bool readSecretFromTerminal(LineReader& in, std::ostream& out, std::string& line) {
  int fd = in.fd();
  struct termios old {};
  bool quiet = ::tcgetattr(fd, &old) == 0;
  if (quiet) {
    g_saved = old;
    g_saved_fd = fd;
    struct sigaction sa {};
    sa.sa_handler = restoreAndReraise;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &sa, &g_prev[i]);
    struct termios noecho = old;
    noecho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSANOW, not TCSAFLUSH: input typed ahead of the question is the answer, not noise.
    ::tcsetattr(fd, TCSANOW, &noecho);
  }
  bool ok = in.readLine(line);
  if (quiet) {
    ::tcsetattr(fd, TCSANOW, &old);
    g_saved_fd = -1;
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &g_prev[i], nullptr);
  }
  // The user's Enter was not echoed.
  out << '\n';
  out.flush();
  return ok;
}

}  // namespace kep::prompt
