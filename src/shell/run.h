// RunShell: the desktop shell's main loop. It starts the bridge, opens the
// window (or none with `headless`), hands the application a ShellContext
// through the start hook, blocks until the application quits, then runs the
// shutdown hook and closes the bridge.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "shell/assets.h"
#include "shell/bridge_server.h"
#include "shell/window.h"

namespace tev::shell {

// What the application holds of the running shell. It stays valid as long
// as someone holds it, also after RunShell returned (events then go nowhere).
class ShellContext {
 public:
  virtual ~ShellContext() = default;
  // Sends an event to the page; never blocks.
  virtual void Emit(std::string_view name, const nlohmann::json& args) = 0;
  // The same with `argsJson` a JSON array already written out; this default
  // reads it back for Emit.
  virtual void EmitSerialized(std::string_view name, std::string_view argsJson) {
    nlohmann::json args = nlohmann::json::parse(argsJson, nullptr, false);
    if (args.is_array()) Emit(name, args);
  }
  virtual Window& GetWindow() = 0;
  // Ends RunShell (the shutdown hook runs first). Any thread.
  virtual void Quit() = 0;
};

struct ShellOptions {
  WindowOptions window;
  bool headless = false;
  AssetTable assets;
  CallHandler* handler = nullptr;  // the bound facade
  // The start hook: the window exists, still hidden; the page may already load.
  std::function<void(std::shared_ptr<ShellContext>)> onStartup;
  // The shutdown hook: runs once Quit() was asked, before the bridge closes.
  std::function<void()> onShutdown;
  // Told the start URL once the bridge listens (before the start hook).
  std::function<void(const std::string& url)> onListening;
};

// Blocks until Quit(). Fails when the bridge cannot listen or the window
// cannot be opened.
Status RunShell(const ShellOptions& options);

}  // namespace tev::shell
