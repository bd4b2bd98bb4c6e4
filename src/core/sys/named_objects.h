// Named objects shared by the processes of one user session.
//
//   NamedMutex  its creation tells whether another process already holds it
//   NamedEvent  a manual-reset event: setting it wakes every process waiting
//
// Windows has both as kernel objects (CreateMutexW, CreateEventW; names like
// "Global\..." are kept as given). The Linux stand-ins live in the runtime
// folder ($XDG_RUNTIME_DIR, or a private folder under the temporary folder):
// the mutex is an exclusive lock on "<name>.lock", the event a folder
// "<name>.event" in which every open handle binds a datagram socket; setting
// the event sends one datagram to each socket there. As on Windows, a handle
// opened after the event was set, once everyone who saw it has closed theirs,
// does not see it set.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tev::sys {

class NamedMutex {
 public:
  // Creates the mutex, or opens it when it exists, without taking ownership.
  static Result<NamedMutex> Create(std::string_view name);

  NamedMutex(NamedMutex&&) noexcept;
  NamedMutex& operator=(NamedMutex&&) noexcept;
  ~NamedMutex();

  // True when the mutex existed before this process's call (another holder).
  bool AlreadyExisted() const { return alreadyExisted_; }
  // Closes the handle; the mutex goes away with its last handle.
  void Close();

 private:
  struct Impl;
  NamedMutex(std::unique_ptr<Impl> impl, bool existed);
  std::unique_ptr<Impl> impl_;
  bool alreadyExisted_ = false;
};

class NamedEvent {
 public:
  // Creates the event (manual reset, not set) or opens the existing one.
  static Result<NamedEvent> CreateOrOpen(std::string_view name);

  NamedEvent(NamedEvent&&) noexcept;
  NamedEvent& operator=(NamedEvent&&) noexcept;
  ~NamedEvent();

  // Sets the event: every handle open now sees it set from then on.
  Status Set();
  // Blocks until the event is set (true) or `ctx` ends (false). Set and Wait
  // may be called from several threads at once.
  bool Wait(const Context& ctx);

 private:
  struct Impl;
  explicit NamedEvent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tev::sys
