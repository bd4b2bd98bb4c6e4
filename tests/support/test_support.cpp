/*
 * Implements the shared test helpers: a temporary folder named with random numbers, whole-file
 * text reads and writes, and an event sink that records events under a mutex and wakes waiters. It
 * also sets environment variables, polls conditions until a deadline, switches a file's immutable
 * attribute through ioctl on POSIX, and finds fixture folders and their cases.
 */
#include "support/test_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace tev::test {

TempDir::TempDir() {
  std::random_device rd;
  // Two random_device draws make a clash between test processes running at the same time unlikely;
  // create_directories throws if the folder cannot be made.
  path_ = std::filesystem::temp_directory_path() /
          ("tevrolan-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
  // left behind.
  std::filesystem::remove_all(path_, ec);
}

void WriteText(const std::filesystem::path& p, const std::string& text) {
  // Missing parent folders are created first, and binary mode keeps newlines untranslated.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened gives an empty string.
  ss << in.rdbuf();
  return ss.str();
}

void RecordingSink::EmitJson(std::string_view name, nlohmann::json args) {
  std::lock_guard lock(mu_);
  events_.push_back(Event{std::string(name), std::move(args)});
  // Waiters are woken after each push so that WaitFor checks again.
  cv_.notify_all();
}

std::vector<RecordingSink::Event> RecordingSink::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> RecordingSink::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& e : events_) names.push_back(e.name);
  return names;
}

bool RecordingSink::WaitFor(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate scans the whole list, so an event recorded before the wait began also counts.
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      if (e.name == name) return true;
    }
    return false;
  });
}

void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check after the deadline, so a zero timeout still evaluates `cond` once.
  return cond();
}

bool SetImmutable(const std::filesystem::path& p, bool on) {
#ifdef _WIN32
  (void)p;
  (void)on;
  return false;
#else
  // Read-only access is enough for both the flag ioctls.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Only the immutable bit changes; every other flag read from the file is written back as it
    // was.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
#endif
}

std::filesystem::path FixtureDir(const std::string& name) {
  const char* root = std::getenv("TEV_FIXTURES");
  // Without TEV_FIXTURES the path is relative, so it depends on the working folder of the test.
  return std::filesystem::path(root ? root : "tests/fixtures") / name;
}

std::vector<std::string> FixtureCases(const std::string& name) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing fixture folder leaves `ec` set and gives an empty list.
  for (const auto& e : std::filesystem::directory_iterator(FixtureDir(name), ec)) {
    if (e.is_directory()) names.push_back(e.path().filename().string());
  }
  // Sorting makes the case order independent of the directory's listing order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tev::test
