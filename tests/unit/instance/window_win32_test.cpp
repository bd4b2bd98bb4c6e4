// The window signals against a real window (Wine's null display driver
// provides one without a screen).
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/instance/instance.h"
#include "support/process.h"
#include "support/test_support.h"

namespace tev::instance {
namespace {

// A minimised top-level window titled like the main window, owned by a
// thread that pumps its messages (raising it from another process sends it
// messages and waits for them to be handled).
class FakeMainWindow {
 public:
  FakeMainWindow() {
    test::Latch ready(1);
    thread_ = std::jthread([this, &ready] { run(ready); });
    ready.wait();
  }
  ~FakeMainWindow() {
    ::PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  FakeMainWindow(const FakeMainWindow&) = delete;
  FakeMainWindow& operator=(const FakeMainWindow&) = delete;

  HWND hwnd() const { return hwnd_; }

 private:
  void run(test::Latch& ready) {
    threadId_ = ::GetCurrentThreadId();
    WNDCLASSW wc{};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TevrolanTestWindow";
    ::RegisterClassW(&wc);
    hwnd_ = ::CreateWindowExW(0, wc.lpszClassName, L"Tevrolan", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300,
                              nullptr, nullptr, wc.hInstance, nullptr);
    if (hwnd_) ::ShowWindow(hwnd_, SW_SHOWMINIMIZED);
    MSG msg;
    ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists from here
    ready.count_down();
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    if (hwnd_) ::DestroyWindow(hwnd_);
  }

  std::jthread thread_;
  DWORD threadId_ = 0;
  HWND hwnd_ = nullptr;
};

TEST(MainWindow, IsFoundByItsTitle) {
  FakeMainWindow window;
  ASSERT_NE(window.hwnd(), nullptr);
  EXPECT_EQ(FindMainWindow(), reinterpret_cast<WindowHandle>(window.hwnd()));
  EXPECT_EQ(WaitMainWindowHandle(), reinterpret_cast<WindowHandle>(window.hwnd()));
}

TEST(MainWindow, SecondCopyRestoresTheFirstCopysWindow) {
  FakeMainWindow window;
  ASSERT_NE(window.hwnd(), nullptr);
  ASSERT_TRUE(::IsIconic(window.hwnd()));
  auto child = test::ChildProcess::Start({test::HelperPath("instance_child").string(), "focus"});
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ((*child)->Wait(std::chrono::seconds(60)), 0)
      << "the second copy did not find the window";
  EXPECT_TRUE(test::Eventually([&] { return !::IsIconic(window.hwnd()); }));
}

TEST(MainWindow, FlashingAndFocusingInThisProcessAreHarmless) {
  FakeMainWindow window;
  auto handle = reinterpret_cast<WindowHandle>(window.hwnd());
  FocusWindow(handle);
  EXPECT_FALSE(::IsIconic(window.hwnd()));
  FlashWindowTwice(handle);
  StopTaskbarFlash(handle);
}

}  // namespace
}  // namespace tev::instance
