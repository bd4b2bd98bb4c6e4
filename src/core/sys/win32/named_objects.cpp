/*
 * Wraps Windows named mutexes and named manual-reset events behind Impl structs that own a
 * UniqueHandle. A mutex is created unowned and records whether the name already existed, which
 * lets a caller detect another holder of the name; an event is created or opened by name, set, and
 * waited on under a context whose end cuts the wait short.
 */
#include "core/sys/named_objects.h"

#include <windows.h>

#include <stop_token>
#include <utility>

#include "base/format.h"
#include "core/sys/win32/wide.h"

namespace tev::sys {
using win32::SystemErrorText;
using win32::UniqueHandle;

struct NamedMutex::Impl {
  UniqueHandle handle;
};

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl, bool existed)
    : impl_(std::move(impl)), alreadyExisted_(existed) {}
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&&) noexcept = default;
NamedMutex::~NamedMutex() = default;

void NamedMutex::Close() { impl_.reset(); }

Result<NamedMutex> NamedMutex::Create(std::string_view name) {
  std::wstring wname = win32::Widen(name);
  HANDLE h = ::CreateMutexW(nullptr, FALSE, wname.c_str());
  // GetLastError is read right away because a successful CreateMutexW reports an existing mutex
  // only through ERROR_ALREADY_EXISTS.
  DWORD err = ::GetLastError();
  if (!h) return Fail(Errorf("mutex %s: %s", name, SystemErrorText(err)));
  auto impl = std::make_unique<Impl>();
  impl->handle.reset(h);
  return NamedMutex(std::move(impl), err == ERROR_ALREADY_EXISTS);
}

struct NamedEvent::Impl {
  UniqueHandle handle;
};

NamedEvent::NamedEvent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedEvent::NamedEvent(NamedEvent&&) noexcept = default;
NamedEvent& NamedEvent::operator=(NamedEvent&&) noexcept = default;
NamedEvent::~NamedEvent() = default;

Result<NamedEvent> NamedEvent::CreateOrOpen(std::string_view name) {
  std::wstring wname = win32::Widen(name);
  // Manual-reset and initially unset: once Set, it releases every waiter and stays set.
  HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, wname.c_str());
  if (!h) return Fail(Errorf("event %s: %s", name, SystemErrorText(::GetLastError())));
  auto impl = std::make_unique<Impl>();
  impl->handle.reset(h);
  return NamedEvent(std::move(impl));
}

Status NamedEvent::Set() {
  if (!::SetEvent(impl_->handle.get())) {
    return Fail(Errorf("event: %s", SystemErrorText(::GetLastError())));
  }
  return {};
}

bool NamedEvent::Wait(const Context& ctx) {
  // A private event that the context's end sets, so the wait can be cut short.
  UniqueHandle ended(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ended) return false;
  // onEnd is declared after ended, so it is destroyed first and the callback cannot set an already
  // closed handle.
  std::stop_callback onEnd(ctx.Token(), [h = ended.get()] { ::SetEvent(h); });
  HANDLE handles[2] = {impl_->handle.get(), ended.get()};
  DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  // True only when the named event was signalled; the context's end, a failed wait or a failure to
  // create the private event give false.
  return r == WAIT_OBJECT_0;
}

}  // namespace tev::sys
