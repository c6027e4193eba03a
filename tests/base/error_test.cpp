#include "kep/base/error.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace kep {
namespace {

const Error ErrSample = Error::sentinel("sample failure");

TEST(Error, WrapAddsContextAndKeepsIdentity) {
  Error once = wrap(ErrSample, "reading {}", "/x/kep.env");
  Error twice = wrap(once, "loading");
  EXPECT_EQ(once.message(), "reading /x/kep.env: sample failure");
  EXPECT_EQ(twice.message(), "loading: reading /x/kep.env: sample failure");
  EXPECT_TRUE(is(once, ErrSample));
  EXPECT_TRUE(is(twice, ErrSample));
}

TEST(Error, IdentityIsNotTheText) {
  const Error look_alike = Error::sentinel("sample failure");
  struct Case {
    const char* name;
    Error err;
    const Error& target;
    bool want;
  } cases[] = {
      {"sentinel itself", ErrSample, ErrSample, true},
      {"same text, other sentinel", look_alike, ErrSample, false},
      {"plain error with the same text", Error("sample failure"), ErrSample, false},
      {"fresh errorf mentioning it", errorf("x: {}", ErrSample), ErrSample, false},
      {"plain target never matches", ErrSample, Error("sample failure"), false},
      {"withMessage keeps identity", ErrSample.withMessage("other words"), ErrSample, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is(c.err, c.target), c.want) << c.name;
}

TEST(Error, ResultCarriesFailures) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return failf("bad {}", 7);
    return 3;
  };
  EXPECT_EQ(f(true).value(), 3);
  ASSERT_FALSE(f(false));
  EXPECT_EQ(f(false).error().message(), "bad 7");
  Result<void> v = fail(wrap(ErrSample, "step"));
  ASSERT_FALSE(v);
  EXPECT_TRUE(is(v.error(), ErrSample));
}

TEST(Error, CurrentExceptionTurnsThrowsIntoErrors) {
  Error e;
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    e = currentException();
  }
  EXPECT_EQ(e.message(), "boom");
  try {
    throw 42;
  } catch (...) {
    e = currentException();
  }
  EXPECT_EQ(e.message(), "unknown exception");
}

}  // namespace
}  // namespace kep
