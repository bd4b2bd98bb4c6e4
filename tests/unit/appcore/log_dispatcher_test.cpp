// The log on its way to the page: levels normalised, sources marked, the
// application's lines filtered by the user's level, the core's never.
#include <gtest/gtest.h>

#include <regex>

#include "core/appcore/log_dispatcher.h"
#include "support/test_support.h"

namespace tev::appcore {
namespace {

TEST(LogDispatcher, RecordsEverythingAndEmitsWhatTheLevelsAllow) {
  test::RecordingSink sink;
  std::string appLevel = "info";
  LogDispatcher log(sink, [&] { return appLevel; });
  logger::Buffer().Clear();
  struct Case {
    bool core;
    std::string level;
    std::string stored;
    bool emitted;
  } cases[] = {
      {true, "warning", "warn", true},    {true, "debug", "debug", true},
      {true, "FATAL", "error", true},     {false, "debug", "debug", false},
      {false, " Warning ", "warn", true}, {false, "trace", "debug", false},
      {false, "odd", "info", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    std::size_t before = sink.Events().size();
    logger::LogEntry e{c.level, "", "line " + c.level, ""};
    c.core ? log.AddCore(e) : log.AddApp(e);
    logger::LogEntry stored = logger::Buffer().GetAll().back();
    EXPECT_EQ(stored.type, c.stored);
    EXPECT_EQ(stored.source, c.core ? "core" : "app");
    EXPECT_TRUE(std::regex_match(stored.time, std::regex(R"(\d\d:\d\d:\d\d)"))) << stored.time;
    ASSERT_EQ(sink.Events().size(), before + (c.emitted ? 1 : 0));
    if (c.emitted) {
      EXPECT_EQ(sink.Events().back().args.at(0)["type"], c.stored);
    }
  }
  // A time that came with the entry is kept.
  log.AddCore({"info", "", "stamped", "01:02:03"});
  EXPECT_EQ(logger::Buffer().GetAll().back().time, "01:02:03");
  // The level is asked on every line.
  appLevel = "error";
  std::size_t before = sink.Events().size();
  log.AddApp({"warn", "", "quiet now", ""});
  EXPECT_EQ(sink.Events().size(), before);
}

}  // namespace
}  // namespace tev::appcore
