// The application log on its way to the page: every entry goes into the
// process log buffer, and is emitted as "log-message" when its level passes
// the user's application log level.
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

 private:
  EventSink& sink_;
  std::function<std::string()> appLevel_;
};

}  // namespace tev::appcore
