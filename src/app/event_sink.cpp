#include "app/event_sink.h"

#include <exception>
#include <mutex>
#include <shared_mutex>

#include "core/logger/logger.h"

namespace tev::app {

void WindowEventSink::SetContext(std::shared_ptr<shell::ShellContext> ctx) {
  std::unique_lock lock(mu_);
  ctx_ = std::move(ctx);
}

void WindowEventSink::EmitJson(std::string_view name, nlohmann::json args) {
  std::shared_ptr<shell::ShellContext> ctx;
  {
    std::shared_lock lock(mu_);
    ctx = ctx_;
  }
  if (!ctx) return;
  try {
    ctx->Emit(name, args);
  } catch (const std::exception& e) {
    // Logged without emitting: emitting the failure could fail the same way.
    logger::Errorf("не удалось отправить событие %s: %v", name, e.what());
  }
}

}  // namespace tev::app
