#include "base/json_nesting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tev {
namespace {

// The depth after the whole text, and the deepest point on the way.
TEST(JsonNesting, CountsBracketsOutsideStringsOnly) {
  struct Case {
    std::string text;
    int end, deepest;
  };
  const std::vector<Case> cases = {
      {R"({"a": [1, {"b": 2}]})", 0, 3},
      {R"({"a": "[{not nested}]"})", 0, 1},
      {R"({"a": "quote \" then [ bracket"})", 0, 1},
      {R"({"a": "backslash \\", "b": [1]})", 0, 2},  // the string ends after \\ .
      {R"([[[)", 3, 3},
      {R"({"open": "}")", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonNesting n;
    int deepest = 0;
    for (char ch : c.text) deepest = std::max(deepest, n.Step(ch));
    EXPECT_EQ(n.Depth(), c.end);
    EXPECT_EQ(deepest, c.deepest);
  }
}

}  // namespace
}  // namespace tev
