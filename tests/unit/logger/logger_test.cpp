/*
 * These tests cover the log ring buffer, level normalization and filtering, and the printf-style
 * logging calls that record into the shared Buffer(). The buffer tests check eviction at capacity,
 * case-insensitive search including Cyrillic, and concurrent use. The JSON form of an entry is
 * checked as well.
 */
#include "core/logger/logger.h"

#include <gtest/gtest.h>

#include <thread>

namespace tev::logger {
namespace {

// The source is always "app" and the time is fixed, so entries differ only by type and payload.
LogEntry entry(std::string type, std::string payload) {
  return LogEntry{std::move(type), "app", std::move(payload), "12:00:00"};
}

TEST(RingBuffer, The501stEntryPushesOutTheFirst) {
  RingBuffer rb(500);
  // The 501st Add evicts the oldest entry, and GetAll returns entries oldest first.
  for (int i = 1; i <= 501; ++i) rb.Add(entry("info", "m" + std::to_string(i)));
  auto all = rb.GetAll();
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().payload, "m2");
  EXPECT_EQ(all.back().payload, "m501");
}

TEST(RingBuffer, SearchMatchesPayloadOrTypeIgnoringCase) {
  RingBuffer rb;
  rb.Add(entry("error", "core failed"));
  rb.Add(entry("info", "Unexpected ERRor in parser"));
  rb.Add(entry("info", "all good"));
  rb.Add(entry("warn", "terrain"));
  rb.Add(entry("warning", "ЯДРО аварийно завершилось"));
  rb.Add(entry("info", "Ёлка: соединение через Узел-1"));
  // "core failed" matches through its type "error", and the other two match through their
  // payloads. The type "warning" contains no "err", so its entry is not returned.
  auto hits = rb.Search("ERR");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].payload, "core failed");
  EXPECT_EQ(hits[1].payload, "Unexpected ERRor in parser");
  EXPECT_EQ(hits[2].payload, "terrain");
  EXPECT_EQ(rb.Search("").size(), 6u);
  // Russian texts in another case than the query.
  struct Case {
    std::string_view query;
    std::size_t hits;
  };
  // Cyrillic letters fold across case, but ё and е stay distinct, so "елка" finds nothing.
  const Case russian[] = {{"ядро", 1}, {"АВАРИЙНО", 1}, {"ёлка", 1}, {"узел-1", 1}, {"елка", 0}};
  for (const Case& c : russian) EXPECT_EQ(rb.Search(c.query).size(), c.hits) << c.query;
  EXPECT_TRUE(rb.Search("nothing like this").empty());
  rb.Clear();
  EXPECT_TRUE(rb.GetAll().empty());
}

TEST(RingBuffer, ConcurrentWritersAndReaders) {
  RingBuffer rb(50);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&rb, t] {
      for (int i = 0; i < 1000; ++i) {
        rb.Add(entry("info", std::to_string(t)));
        if (i % 10 == 0) {
          EXPECT_LE(rb.GetAll().size(), 50u);
        }
      }
    });
  }
  // Clearing the vector joins every jthread, so the final count is read after all 4000 adds; a
  // full buffer holds exactly its capacity.
  threads.clear();
  EXPECT_EQ(rb.GetAll().size(), 50u);
}

TEST(Levels, Normalize) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"debug", "debug"}, {"TRACE", "debug"},  {"info", "info"},   {"  WaRnInG \t", "warn"},
      {"warn", "warn"},   {"error", "error"},  {"Fatal", "error"}, {"panic", "error"},
      {"", "info"},       {"verbose", "info"}, {"silent", "info"},
  };
  // Input is trimmed and case-folded. Aliases map trace to debug, warning to warn, and fatal and
  // panic to error. Anything else, empty included, becomes info.
  for (const auto& c : cases) EXPECT_EQ(NormalizeLevel(c.in), c.want) << c.in;
}

// The first argument is the minimum level. "bogus" normalizes to info, so only a debug minimum
// shows it.
TEST(Levels, ShouldShow) {
  EXPECT_FALSE(ShouldShow("warn", "info"));
  EXPECT_TRUE(ShouldShow("warn", "warning"));
  EXPECT_TRUE(ShouldShow("warn", "error"));
  EXPECT_TRUE(ShouldShow("error", "PANIC"));
  for (const char* level : {"debug", "info", "warn", "error", "bogus"}) {
    EXPECT_TRUE(ShouldShow("debug", level)) << level;
  }
  EXPECT_FALSE(ShouldShow("error", "warn"));
}

TEST(Logging, FormatsAndRecordsAppEntries) {
  // Buffer() is process-wide, so it is cleared first to keep entries from other tests out of the
  // count.
  Buffer().Clear();
  Infof("запуск %s попытка=%d", "ядра", 2);
  Warnf("Reconcile(%s) failed: %v", "watchdog", Error("timeout"));
  Errorf("%q", "x");
  auto all = Buffer().GetAll();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].type, "info");
  EXPECT_EQ(all[0].payload, "запуск ядра попытка=2");
  EXPECT_EQ(all[0].source, "app");
  EXPECT_EQ(all[1].type, "warn");
  EXPECT_EQ(all[1].payload, "Reconcile(watchdog) failed: timeout");
  EXPECT_EQ(all[2].type, "error");
  // The time is stamped at recording, and eight characters fits the HH:MM:SS shape.
  EXPECT_EQ(all[2].time.size(), 8u);
}

TEST(LogEntry, JsonKeys) {
  nlohmann::json j = entry("warn", "p");
  EXPECT_EQ(j, nlohmann::json::parse(
                   R"({"type":"warn","source":"app","payload":"p","time":"12:00:00"})"));
}

}  // namespace
}  // namespace tev::logger
