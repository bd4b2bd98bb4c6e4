// Window: what the shell's window backends offer, and the operations the
// page asks of its window (through the facade's window methods).
//
// Backends: headless (no window; prints the start URL for a browser or a
// test), and the platform windows of window_<platform>.cpp. Every
// operation may be called from any thread once Run has started; a backend
// that has no such thing (headless has no screen) keeps the values it was
// given so that the page reads back what it set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace tev::shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct WindowOptions {
  std::string title = "Tevrolan";
  Size size{1024, 768};
  Size minSize{900, 600};
  bool frameless = true;
  bool startHidden = true;
  bool hideOnClose = true;  // the close button only hides; quitting is the page's
  Rgba background{17, 17, 17, 255};
  bool disableGpu = false;
  std::string profileDir;  // a browser backend's private profile folder
};

class Window {
 public:
  virtual ~Window() = default;

  // Opens `url` and runs until Quit(); `ready` is called once, on the
  // backend's thread, as soon as the window exists (still hidden).
  virtual Status Run(const std::string& url, const std::function<void()>& ready) = 0;
  // Ends Run; safe from any thread, also before Run started.
  virtual void Quit() = 0;

  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Minimise() = 0;
  virtual void ToggleMaximise() = 0;
  virtual void Unmaximise() = 0;
  virtual bool IsMaximised() = 0;
  virtual Size GetSize() = 0;
  virtual void SetSize(Size size) = 0;
  virtual void SetMinSize(Size size) = 0;
  virtual void Centre() = 0;
  virtual void SetBackgroundColour(Rgba colour) = 0;
  virtual void SetDarkTheme(bool dark) = 0;
};

// No window at all: Run prints nothing itself and waits for Quit(); the
// operations only remember their values.
std::unique_ptr<Window> NewHeadlessWindow(const WindowOptions& options);

// The platform's window; nothing when this platform or machine has none
// (no display, no web view), with the reason.
Result<std::unique_ptr<Window>> NewPlatformWindow(const WindowOptions& options);

}  // namespace tev::shell
