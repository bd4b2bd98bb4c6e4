// The binding table's typed adapters: arguments decoded into the parameter
// types, results and errors encoded back, and every mismatch an error
// instead of a crash.
#include <regex>

#include <gtest/gtest.h>

#include "app/bindings.h"
#include "app/events.h"
#include "support/test_support.h"

namespace tev::app {
namespace {

using json = nlohmann::json;

// One method for each kind of result the adapters handle: a plain value, Status, Result, void and
// a const method.
struct Target {
  int sum(int a, int b) { return a + b; }
  Status check(std::string_view s) {
    if (s == "bad") return Fail("плохо");
    return {};
  }
  Result<std::vector<std::string>> split(const std::string& s) {
    if (s.empty()) return Fail("empty");
    return std::vector<std::string>{s.substr(0, 1), s.substr(1)};
  }
  void touch() { ++touched; }
  bool flag() const { return touched > 0; }
  int touched = 0;
};

TEST(BindingTable, AdaptersDecodeArgumentsAndEncodeResults) {
  Target target;
  BindingTable table;
  table.Bind("Sum", &target, &Target::sum);
  table.Bind("Check", &target, &Target::check);
  table.Bind("Split", &target, &Target::split);
  table.Bind("Touch", &target, &Target::touch);
  // The cast to a const pointer binds the const member function through its own overload.
  table.Bind("Flag", static_cast<const Target*>(&target), &Target::flag);

  struct Case {
    std::string method;
    json args;
    json result;        // when no error
    std::string error;  // expected error text, empty for success
  };
  // The cases run in order against one shared target: Flag before Touch gives false, after it
  // true.
  const std::vector<Case> cases = {
      {"Sum", json::array({2, 3}), 5, ""},
      {"Sum", json::array({2}), nullptr, "Sum: expects 2 arguments, got 1"},
      {"Sum", json::array({2, 3, 4}), nullptr, "Sum: expects 2 arguments, got 3"},
      {"Sum", json::array({2, "3"}), nullptr,
       "Sum: argument 2: [json.exception.type_error.302] type must be number, but is string"},
      {"Check", json::array({"ok"}), nullptr, ""},
      {"Check", json::array({"bad"}), nullptr, "плохо"},
      {"Check", json::array({nullptr}), nullptr,
       "Check: argument 1: [json.exception.type_error.302] type must be string, but is null"},
      {"Split", json::array({"abc"}), json::array({"a", "bc"}), ""},
      {"Split", json::array({""}), nullptr, "empty"},
      {"Flag", json::array(), false, ""},
      {"Touch", json::array(), nullptr, ""},
      {"Flag", json::array(), true, ""},
      {"Missing", json::array(), nullptr, "unknown method: Missing"},
  };
  for (const Case& c : cases) {
    Result<json> got = table.Call(c.method, c.args);
    if (c.error.empty()) {
      // On an unexpected failure the message shows the error's text.
      ASSERT_TRUE(got) << c.method << ": " << got.error().Text();
      EXPECT_EQ(*got, c.result) << c.method;
    } else {
      ASSERT_FALSE(got) << c.method;
      EXPECT_EQ(got.error().Text(), c.error) << c.method;
    }
  }
  // The one Touch case ran exactly once.
  EXPECT_EQ(target.touched, 1);
  // Names come back sorted, not in the order they were bound.
  EXPECT_EQ(table.Names(), (std::vector<std::string>{"Check", "Flag", "Split", "Sum", "Touch"}));
}

TEST(BindingTable, AnExceptionInAMethodBecomesItsError) {
  BindingTable table;
  // A thrown exception becomes the error, prefixed with the method's name: "Boom: сломалось".
  table.Bind("Boom", std::function<int()>([]() -> int { throw std::runtime_error("сломалось"); }));
  Result<json> got = table.Call("Boom", json::array());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "Boom: сломалось");
}

TEST(Events, TableAndFamilies) {
  struct Case {
    std::string name;
    bool known;
  };
  // Family names are built from parts: geoip and asn are known geo kinds but mmdb and city are
  // not, and subs-update-start is known while subs-update-busy is not.
  const Case cases[] = {
      {"app-state-sync", true},
      {"log-message", true},
      {"subs-update-start", true},
      {"core-update-check-error", true},
      {"app-update-flow-cancelled", true},
      {"geo-update-geoip-busy", true},
      {"geo-update-asn-error", true},
      {"geo-update-all-start", true},
      {"geo-update-mmdb-done", false},
      {"subs-update-busy", false},
      {"geo-update-city-start", false},
      {"app-state", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsKnownEvent(c.name), c.known) << c.name;
  // kEventNames must stay sorted.
  EXPECT_TRUE(std::ranges::is_sorted(kEventNames));
}

}  // namespace
}  // namespace tev::app

namespace tev::app {
namespace {

// The page listens by the names of its own table; a name missing there (or
// misspelt) would be an event nobody receives.
TEST(Events, ThePageHasTheSameTable) {
  std::string ts = test::ReadText(TEV_PAGE_EVENTS_TS);
  std::vector<std::string> page;
  // Each single-quoted lowercase name followed by a comma counts as one entry of the page's table.
  std::regex quoted("'([a-z0-9-]+)',");
  for (auto it = std::sregex_iterator(ts.begin(), ts.end(), quoted); it != std::sregex_iterator();
       ++it) {
    page.push_back((*it)[1]);
  }
  std::vector<std::string> backend(kEventNames.begin(), kEventNames.end());
  // The vectors are compared element by element, so the page's order must match the backend's
  // sorted order too.
  EXPECT_EQ(page, backend);
}

}  // namespace
}  // namespace tev::app
