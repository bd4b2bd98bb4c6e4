/*
 * Checks how Error values keep their identity. A copy of an Error and an Error wrapped with %w
 * still match the original under IsError, while a separate Error with the same text does not
 * match. The tests also cover the text that Errorf builds, how JoinErrors joins a list, and how
 * Result carries either a value or an Error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace tev {
namespace {

// A single sentinel shared by the tests, so that IsError is compared against one instance.
const Error kSentinel{"no active config selected"};

TEST(Error, SentinelSurvivesAnyDepthOfWrapping) {
  Error err = kSentinel;
  // Each pass wraps the previous result, so after five passes the sentinel lies five %w layers
  // deep.
  for (int i = 0; i < 5; ++i) err = Errorf("layer %d: %w", i, err);
  EXPECT_TRUE(IsError(err, kSentinel));
  // The last wrap is outermost, so "layer 4" leads and the sentinel's own text ends the string.
  EXPECT_EQ(err.Text(), "layer 4: layer 3: layer 2: layer 1: layer 0: no active config selected");
}

TEST(Error, SameTextIsNotTheSameError) {
  Error other{"no active config selected"};
  // Only the text matches here, and IsError does not count that as the same error.
  EXPECT_FALSE(IsError(other, kSentinel));
  EXPECT_FALSE(IsError(Errorf("x: %w", other), kSentinel));
  // %v prints the text but does not keep the error.
  EXPECT_FALSE(IsError(Errorf("x: %v", kSentinel), kSentinel));
}

TEST(Error, CopiesAreTheSameError) {
  Error copy = kSentinel;
  EXPECT_TRUE(IsError(copy, kSentinel));
  EXPECT_TRUE(IsError(kSentinel, copy));
}

TEST(Error, WrappingTwoErrorsKeepsBoth) {
  Error a{"a"}, b{"b"};
  // Both %w verbs keep their arguments, so either error can be found later, not only the first.
  Error both = Errorf("apply: %w; restore: %w", a, b);
  EXPECT_EQ(both.Text(), "apply: a; restore: b");
  EXPECT_TRUE(IsError(both, a));
  EXPECT_TRUE(IsError(both, b));
}

TEST(Error, JoinErrors) {
  // An empty list counts as success, so the result holds a value.
  EXPECT_TRUE(JoinErrors({}).has_value());
  Error a{"geoip: timeout"}, b{""}, c{"mmdb: 404"};
  auto joined = JoinErrors({a, b, c});
  ASSERT_FALSE(joined.has_value());
  // The empty error still takes its slot, which shows up as nothing between two "; " separators.
  EXPECT_EQ(joined.error().Text(), "geoip: timeout; ; mmdb: 404");
  EXPECT_TRUE(IsError(joined.error(), c));
  // With one error no separator appears, so the "\n" passed in never shows in the text.
  EXPECT_EQ(JoinErrors({a}, "\n").error().Text(), "geoip: timeout");
}

TEST(Error, ResultCarriesValueOrError) {
  auto parse = [](int x) -> Result<int> {
    // Fail turns the Error into the failed Result, while the plain int return on the next line
    // becomes the value.
    if (x < 0) return Fail(Errorf("negative: %d", x));
    return x * 2;
  };
  EXPECT_EQ(parse(4).value(), 8);
  EXPECT_EQ(parse(-1).error().Text(), "negative: -1");
}

}  // namespace
}  // namespace tev
