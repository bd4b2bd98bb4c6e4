/*
 * A window backend with no screen. Run calls the ready callback and then waits on a condition
 * variable until Quit. The window operations only record size, minimum size, maximised state and
 * colour under one mutex, so the page reads back what it set.
 */
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "shell/window.h"

namespace tev::shell {
namespace {

class HeadlessWindow final : public Window {
 public:
  explicit HeadlessWindow(const WindowOptions& options)
      : size_(options.size), minSize_(options.minSize), background_(options.background) {}

  // The URL is ignored, and ready runs on the calling thread before the wait.
  Status Run(const std::string&, const std::function<void()>& ready) override {
    if (ready) ready();
    std::unique_lock lock(mu_);
    // A Quit that came before Run has already set quit_, so the wait returns at once.
    cv_.wait(lock, [&] { return quit_; });
    return {};
  }

  void Quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }

  // These operations do nothing, and neither do Hide, Minimise, Centre and SetDarkTheme.
  void Show() override {}
  void Hide() override {}
  void Minimise() override {}
  void ToggleMaximise() override {
    std::lock_guard lock(mu_);
    maximised_ = !maximised_;
  }
  void Unmaximise() override {
    std::lock_guard lock(mu_);
    maximised_ = false;
  }
  bool IsMaximised() override {
    std::lock_guard lock(mu_);
    return maximised_;
  }
  Size GetSize() override {
    std::lock_guard lock(mu_);
    return size_;
  }
  void SetSize(Size size) override {
    std::lock_guard lock(mu_);
    // Clamps to the current minimum: with minSize 900x600, SetSize{800, 700} stores 900x700.
    size_ = {std::max(size.width, minSize_.width), std::max(size.height, minSize_.height)};
  }
  void SetMinSize(Size size) override {
    std::lock_guard lock(mu_);
    // The new minimum is only stored; the current size is not clamped again until the next
    // SetSize.
    minSize_ = size;
  }
  void Centre() override {}
  void SetBackgroundColour(Rgba colour) override {
    std::lock_guard lock(mu_);
    background_ = colour;
  }
  void SetDarkTheme(bool) override {}

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool quit_ = false;
  bool maximised_ = false;
  Size size_;
  Size minSize_;
  Rgba background_;
};

}  // namespace

std::unique_ptr<Window> NewHeadlessWindow(const WindowOptions& options) {
  return std::make_unique<HeadlessWindow>(options);
}

}  // namespace tev::shell
