/*
 * Hands events to the shell context set by SetContext. send copies the shared pointer under a
 * shared lock and delivers after releasing it, so a context replaced or cleared meanwhile stays
 * alive for a send already under way.
 */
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

template <typename Send>
void WindowEventSink::send(std::string_view name, Send&& deliver) {
  std::shared_ptr<shell::ShellContext> ctx;
  {
    std::shared_lock lock(mu_);
    ctx = ctx_;
  }
  if (!ctx) return;
  try {
    deliver(*ctx);
  } catch (const std::exception& e) {
    // Logged without emitting: emitting the failure could fail the same way.
    logger::Errorf("не удалось отправить событие %s: %v", name, e.what());
  }
}

void WindowEventSink::EmitJson(std::string_view name, nlohmann::json args) {
  // Capturing by reference holds because deliver runs before send returns.
  send(name, [&](shell::ShellContext& ctx) { ctx.Emit(name, args); });
}

void WindowEventSink::EmitSerialized(std::string_view name, std::string argsJson) {
  send(name, [&](shell::ShellContext& ctx) { ctx.EmitSerialized(name, argsJson); });
}

}  // namespace tev::app
