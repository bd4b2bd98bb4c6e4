/*
 * Runs the shell. It makes a window (headless or the platform's), starts the bridge, wraps both in
 * a RunningShell the application can keep, and blocks in the window's Run. The hooks come in
 * order: onListening with the start URL, onStartup once the window is ready, and onShutdown after
 * Run returns. Only after that is the bridge stopped.
 */
#include "shell/run.h"

#include "base/format.h"

namespace tev::shell {
namespace {

// Owns both the bridge and the window. It forwards events to the bridge and Quit to the window.
class RunningShell final : public ShellContext {
 public:
  RunningShell(std::unique_ptr<BridgeServer> bridge, std::unique_ptr<Window> window)
      : bridge_(std::move(bridge)), window_(std::move(window)) {}

  void Emit(std::string_view name, const nlohmann::json& args) override {
    bridge_->Emit(name, args);
  }
  void EmitSerialized(std::string_view name, std::string_view argsJson) override {
    bridge_->EmitSerialized(name, argsJson);
  }
  Window& GetWindow() override { return *window_; }
  void Quit() override { window_->Quit(); }

  BridgeServer& bridge() { return *bridge_; }

 private:
  std::unique_ptr<BridgeServer> bridge_;
  std::unique_ptr<Window> window_;
};

}  // namespace

Status RunShell(const ShellOptions& options) {
  std::unique_ptr<Window> window;
  // The window is made first, so a window failure returns before any bridge is started.
  if (options.headless) {
    window = NewHeadlessWindow(options.window);
  } else {
    Result<std::unique_ptr<Window>> platform = NewPlatformWindow(options.window);
    if (!platform) return Fail(Errorf("window: %w", platform.error()));
    window = std::move(*platform);
  }
  BridgeOptions bridgeOptions;
  bridgeOptions.handler = options.handler;
  bridgeOptions.assets = options.assets;
  Result<std::unique_ptr<BridgeServer>> bridge = BridgeServer::Start(std::move(bridgeOptions));
  if (!bridge) return Fail(bridge.error());
  std::string url = (*bridge)->StartURL();
  // Shared so the application may keep the context after RunShell returns. Emit then reaches a
  // stopped bridge whose hub has no streams.
  auto shell = std::make_shared<RunningShell>(std::move(*bridge), std::move(window));
  if (options.onListening) options.onListening(url);

  // ready runs on the window's thread. Its capture by reference holds because Run returns before
  // this function does.
  Status ran = shell->GetWindow().Run(url, [&] {
    if (options.onStartup) options.onStartup(shell);
  });
  if (options.onShutdown) options.onShutdown();
  // Stopped after the shutdown hook, so the hook can still send events to open streams.
  shell->bridge().Stop();
  return ran;
}

}  // namespace tev::shell
