// UTF-8 <-> UTF-16 for the Win32 calls, and the text and error of a system
// error code.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tev::sys::win32 {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// "<description> (code <n>)": the description alone is often ambiguous.
std::string SystemErrorText(DWORD code);
// "<op>: <SystemErrorText(code)>", the error of a failed Win32 call.
Error WinError(std::string_view op, DWORD code);

// Closes a HANDLE when it goes out of scope.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace tev::sys::win32
