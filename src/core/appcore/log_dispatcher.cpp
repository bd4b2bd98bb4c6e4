/*
 * Every entry is normalised, stamped and recorded in the process buffer before it is emitted. Only
 * the application's own entries are filtered, by the level appLevel_ returns at that moment.
 */
#include "core/appcore/log_dispatcher.h"

#include "base/clock.h"

namespace tev::appcore {

logger::LogEntry LogDispatcher::record(logger::LogEntry entry, const char* source) {
  entry.type = logger::NormalizeLevel(entry.type);
  entry.source = source;
  // A time set by the caller is kept; only an empty one is stamped.
  if (entry.time.empty()) entry.time = FormatLocalClock(SystemClock().Now());
  logger::Buffer().Add(entry);
  return entry;
}

void LogDispatcher::AddApp(logger::LogEntry entry) {
  entry = record(std::move(entry), "app");
  if (logger::ShouldShow(appLevel_(), entry.type)) sink_.Emit("log-message", entry);
}

void LogDispatcher::AddCore(logger::LogEntry entry) {
  sink_.Emit("log-message", record(std::move(entry), "core"));
}

}  // namespace tev::appcore
