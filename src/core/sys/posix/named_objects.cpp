#include "core/sys/named_objects.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/format.h"
#include "core/sys/lock_file.h"
#include "core/sys/posix/runtime_dir.h"

namespace tev::sys {
namespace fs = std::filesystem;
using posix::ErrnoText;

// ---- NamedMutex: an exclusive lock on "<name>.lock" in the runtime folder ----

struct NamedMutex::Impl {
  std::optional<FileLock> lock;  // empty when another process holds it
};

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl, bool existed)
    : impl_(std::move(impl)), alreadyExisted_(existed) {}
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&&) noexcept = default;
NamedMutex::~NamedMutex() = default;

// Dropping the Impl releases the lock if this handle held it, so a later Create elsewhere no
// longer sees a holder.
void NamedMutex::Close() { impl_.reset(); }

Result<NamedMutex> NamedMutex::Create(std::string_view name) {
  auto dir = posix::RuntimeDir();
  if (!dir) return Fail(Errorf("mutex %s: %w", name, dir.error()));
  auto lock = FileLock::TryAcquire(*dir / (posix::ObjectFileName(name) + ".lock"));
  auto impl = std::make_unique<Impl>();
  if (lock) {
    impl->lock.emplace(std::move(*lock));
    return NamedMutex(std::move(impl), false);
  }
  // Another holder is not a failure: the mutex comes back without the lock and reports that it
  // already existed.
  if (IsError(lock.error(), ErrFileLocked)) return NamedMutex(std::move(impl), true);
  return Fail(Errorf("mutex %s: %w", name, lock.error()));
}

// ---- NamedEvent: one datagram socket per open handle in "<name>.event" ----

namespace {

// Numbers this process's handles, so several handles of one event get distinct socket names.
std::atomic<unsigned> handleCounter{0};

Result<sockaddr_un> socketAddress(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // sun_path must hold the path plus its terminating null; a longer path fails rather than being
  // cut short.
  if (s.size() >= sizeof(addr.sun_path)) return Fail(Errorf("socket path too long: %s", path));
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Wakes a poll() from another thread when a context ends.
class WakePipe {
 public:
  WakePipe() {
    // When the pipe cannot be made, both ends stay -1, Ok is false, and Wait returns false.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~WakePipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  bool Ok() const { return fds_[0] >= 0; }
  int ReadEnd() const { return fds_[0]; }
  // The pipe is nonblocking, so a write to a full pipe is dropped; the bytes already in it still
  // wake the poll.
  void Wake() const {
    char b = 1;
    (void)!::write(fds_[1], &b, 1);
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace

// Lock order: mu only; no other lock is taken while it is held.
struct NamedEvent::Impl {
  fs::path dir;
  fs::path socketPath;
  int sock = -1;
  std::mutex mu;     // guards set and reads of sock
  bool set = false;  // manual reset: once seen, it stays set for this handle

  ~Impl() {
    if (sock >= 0) ::close(sock);
    std::error_code ec;
    if (!socketPath.empty()) fs::remove(socketPath, ec);
  }

  // Takes every pending wake-up; true once the event has been set.
  bool drain() {
    std::lock_guard lock(mu);
    // Each recv takes one datagram without blocking, and the loop ends when none is left; any
    // datagram received marks this handle set for good.
    char buf[16];
    while (::recv(sock, buf, sizeof buf, MSG_DONTWAIT) >= 0) set = true;
    return set;
  }
};

NamedEvent::NamedEvent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedEvent::NamedEvent(NamedEvent&&) noexcept = default;
NamedEvent& NamedEvent::operator=(NamedEvent&&) noexcept = default;
NamedEvent::~NamedEvent() = default;

Result<NamedEvent> NamedEvent::CreateOrOpen(std::string_view name) {
  auto runtime = posix::RuntimeDir();
  if (!runtime) return Fail(Errorf("event %s: %w", name, runtime.error()));
  auto impl = std::make_unique<Impl>();
  impl->dir = *runtime / (posix::ObjectFileName(name) + ".event");
  // An existing folder is expected, because every handle of the same name shares it.
  if (::mkdir(impl->dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errorf("event %s: mkdir: %s", name, ErrnoText(errno)));
  }
  // The pid plus the per-process counter, e.g. "1234-2.sock" for the second handle of process
  // 1234, keeps names distinct among running processes.
  fs::path path = impl->dir / Sprintf("%d-%d.sock", static_cast<long>(::getpid()),
                                      handleCounter.fetch_add(1) + 1);
  auto addr = socketAddress(path);
  if (!addr) return Fail(Errorf("event %s: %w", name, addr.error()));
  impl->sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->sock < 0) return Fail(Errorf("event %s: socket: %s", name, ErrnoText(errno)));
  ::unlink(path.c_str());  // a leftover of a crashed process with a reused pid
  // socketPath is recorded only after bind succeeds, so ~Impl removes only a socket file this
  // handle created.
  if (::bind(impl->sock, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return Fail(Errorf("event %s: bind: %s", name, ErrnoText(errno)));
  }
  impl->socketPath = path;
  return NamedEvent(std::move(impl));
}

Status NamedEvent::Set() {
  {
    std::lock_guard lock(impl_->mu);
    // This handle is marked before sending, so a Wait on it returns at once without depending on
    // its own datagram.
    impl_->set = true;
  }
  int out = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (out < 0) return Fail(Errorf("event: socket: %s", ErrnoText(errno)));
  std::error_code ec;
  // A directory error ends the loop without being reported, and a socket bound after this scan
  // gets no datagram from this Set.
  for (const auto& entry : fs::directory_iterator(impl_->dir, ec)) {
    if (entry.path().extension() != ".sock") continue;
    auto addr = socketAddress(entry.path());
    if (!addr) continue;
    char b = 1;
    if (::sendto(out, &b, 1, 0, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) < 0 &&
        errno == ECONNREFUSED) {
      // Nobody reads there any more: its process ended without cleaning up.
      fs::remove(entry.path(), ec);
    }
  }
  ::close(out);
  return {};
}

bool NamedEvent::Wait(const Context& ctx) {
  WakePipe wake;
  if (!wake.Ok()) return false;
  // When the context's stop token fires, the callback writes to the pipe so that the poll below
  // returns.
  std::stop_callback onEnd(ctx.Token(), [&wake] { wake.Wake(); });
  // The loop drains, then checks Done, then polls. A datagram or the wake byte ends the poll, and
  // the loop drains again. The wake byte is never read, so once the context ends, Done stops the
  // loop on the next pass.
  while (!impl_->drain()) {
    if (ctx.Done()) return false;
    pollfd fds[2] = {{impl_->sock, POLLIN, 0}, {wake.ReadEnd(), POLLIN, 0}};
    // The timeout is infinite, and EINTR just repeats the loop.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace tev::sys
