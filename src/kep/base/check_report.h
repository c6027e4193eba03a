#pragma once

// The one-line-per-check report `kep check` and `kep-relay check` print. Lines go out as they
// are known, so someone waiting on a slow endpoint sees how far it got. Each line that reports
// a problem is counted: a check with any makes the command fail.

#include <ostream>
#include <string_view>

namespace kep {

class CheckReport {
 public:
  explicit CheckReport(std::ostream& out) : out_(out) {}
  void ok(std::string_view text) { write(text); }
  void problem(std::string_view text) {
    ++problems_;
    write(text);
  }
  int problems() const { return problems_; }

 private:
  void write(std::string_view text) {
    out_ << text << '\n';
    out_.flush();
  }
  std::ostream& out_;
  int problems_ = 0;
};

}  // namespace kep
