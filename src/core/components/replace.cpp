// Swapping a staged file in with a backup, waiting for a file that another
// process holds, and the writable-folder test.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "core/components/components.h"
#include "internal.h"

namespace tev::components {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kReleasePoll = 250ms;
constexpr int kRenameAttempts = 10;
// With 10 attempts and a 300 ms pause between them, a failing rename sleeps up to 9 × 300 = 2700
// ms.
constexpr auto kRenamePause = 300ms;

// Default release wait of 5000 ms. It is atomic so a test can change it while other threads read
// it.
std::atomic<std::int64_t> gReleaseWaitMs{5000};

// Renames `from` to `to`, retrying while something holds either.
Status renameRetrying(const fs::path& from, const fs::path& to, Clock& clock) {
  std::error_code ec;
  for (int attempt = 1;; ++attempt) {
    fs::rename(from, to, ec);
    if (!ec) return {};
    if (attempt == kRenameAttempts) break;
    // Sleeps on the Background context, so cancelling the caller does not cut the retries short.
    clock.Sleep(kRenamePause, Context::Background());
  }
  // ec holds the error from the last attempt.
  return Fail(Errorf("rename %s %s: %s", PathToUtf8(from), PathToUtf8(to), ec.message()));
}

}  // namespace

std::chrono::milliseconds detail::ReleaseWait() {
  return std::chrono::milliseconds(gReleaseWaitMs.load());
}

void detail::SetReleaseWaitForTests(std::chrono::milliseconds limit) {
  gReleaseWaitMs.store(limit.count());
}

Status WaitFileReleased(const fs::path& path, std::chrono::milliseconds limit, Clock& clock) {
  WallTime deadline = clock.Now() + limit;
  std::optional<Error> last;
  for (;;) {
    std::error_code ec;
    // An absent file counts as released. An error from exists() falls through to the open attempt.
    if (!fs::exists(path, ec) && !ec) return {};
    // errno is reset so that an older value is not reported as this open's cause.
    errno = 0;
    // An open for reading and writing succeeds only if no other process holds the file that way;
    // the stream closes when it goes out of scope.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    if (f.is_open()) return {};
    int code = errno;
    last = Errorf("open %s: %s", PathToUtf8(path),
                  code != 0 ? std::generic_category().message(code) : "cannot open");
    // Checked after each try, so even a zero limit makes one attempt.
    if (clock.Now() >= deadline) break;
    clock.Sleep(kReleasePoll, Context::Background());
  }
  if (last) return Fail(*last);
  return Fail("тайм-аут ожидания освобождения файла");
}

Status ReplaceFileWithBackup(const fs::path& staged, const fs::path& target, Clock& clock) {
  if (Status st = WaitFileReleased(target, detail::ReleaseWait(), clock); !st) {
    return Fail(Errorf("не удалось дождаться освобождения целевого файла: %w", st.error()));
  }
  fs::path backup = target;
  backup += ".bak";
  std::error_code ec;
  // The old backup is removed first so the rename to .bak does not collide with it.
  fs::remove(backup, ec);
  // hadOld decides whether the backup is renamed back when the swap fails.
  bool hadOld = fs::exists(target, ec);
  if (hadOld) {
    if (Status st = renameRetrying(target, backup, clock); !st) {
      return Fail(Errorf("не удалось создать резервную копию старого файла: %w", st.error()));
    }
  }
  Status swapped = renameRetrying(staged, target, clock);
  if (swapped) {
    fs::remove(backup, ec);  // a backup left behind is harmless and replaced next time
    return {};
  }
  if (hadOld) {
    // Back into place; should that fail too, the old file stays as .bak.
    (void)renameRetrying(backup, target, clock);
  }
  return Fail(Errorf("не удалось заменить файл новым: %w", swapped.error()));
}

bool DirWritable(const fs::path& dir) {
  fs::path probe = dir / ".write_test";
  bool ok = false;
  {
    std::ofstream f(probe, std::ios::binary | std::ios::trunc);
    // Both the write and the flush must succeed. The stream closes at the end of the block, before
    // the probe is removed.
    ok = static_cast<bool>(f << "test") && static_cast<bool>(f.flush());
  }
  std::error_code ec;
  fs::remove(probe, ec);
  return ok;
}

}  // namespace tev::components
