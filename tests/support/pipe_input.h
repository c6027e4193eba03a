// Standard input for a prompter under test: a pipe whose write end has received `input` and
// is closed, so the input ends after it.
#pragma once

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace kep::testing {

struct PipeInput {
  int fd = -1;
  explicit PipeInput(const std::string& input) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    EXPECT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(p[1]);
    fd = p[0];
  }
  PipeInput(const PipeInput&) = delete;
  PipeInput& operator=(const PipeInput&) = delete;
  ~PipeInput() { ::close(fd); }
};

}  // namespace kep::testing
