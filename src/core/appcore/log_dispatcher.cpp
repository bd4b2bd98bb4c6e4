#include "core/appcore/log_dispatcher.h"

#include "base/clock.h"

namespace tev::appcore {

void LogDispatcher::AddApp(logger::LogEntry entry) {
  entry.type = logger::NormalizeLevel(entry.type);
  entry.source = "app";
  if (entry.time.empty()) entry.time = FormatLocalClock(SystemClock().Now());
  logger::Buffer().Add(entry);
  if (logger::ShouldShow(appLevel_(), entry.type)) sink_.Emit("log-message", entry);
}

}  // namespace tev::appcore
