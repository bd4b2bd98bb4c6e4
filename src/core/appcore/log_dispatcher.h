// The log on its way to the page: every entry goes into the process log
// buffer and out as "log-message": the application's own when its level
// passes the user's application log level, the core's always (the core
// already filters by the level it was started with).
#pragma once

#include <functional>
#include <string>

#include "base/event_sink.h"
#include "core/logger/logger.h"

namespace tev::appcore {

class LogDispatcher {
 public:
  // `appLevel` is asked for the current application log level on every entry.
  LogDispatcher(EventSink& sink, std::function<std::string()> appLevel)
      : sink_(sink), appLevel_(std::move(appLevel)) {}

  // Normalises the level, marks the entry as the application's, stamps an
  // empty time with the local "15:04:05", records it and emits it if shown.
  void AddApp(logger::LogEntry entry);
  // The same for a line of the core's log, which is always emitted.
  void AddCore(logger::LogEntry entry);

 private:
  // Normalised, stamped and recorded; the entry as recorded.
  logger::LogEntry record(logger::LogEntry entry, const char* source);

  EventSink& sink_;
  std::function<std::string()> appLevel_;
};

}  // namespace tev::appcore
