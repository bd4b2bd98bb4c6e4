// WindowEventSink: the application's EventSink, which forwards every event to
// the page through the running shell.
//
// Until the start hook hands it the shell's context, events are dropped (no
// page could receive them). Its lock is held only to read or replace the
// context, never while an event is sent, so a slow page never blocks the
// emitting thread beyond the bridge's own bounded queue.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/event_sink.h"
#include "base/shared_mutex.h"
#include "shell/run.h"

namespace tev::app {

class WindowEventSink final : public EventSink {
 public:
  // Nothing (an empty pointer) makes the sink drop events again.
  void SetContext(std::shared_ptr<shell::ShellContext> ctx);
  void EmitJson(std::string_view name, nlohmann::json args) override;
  void EmitSerialized(std::string_view name, std::string argsJson) override;

 private:
  template <typename Send>
  void send(std::string_view name, Send&& deliver);

  SharedMutex mu_;  // guards ctx_; a leaf lock
  std::shared_ptr<shell::ShellContext> ctx_;
};

}  // namespace tev::app
